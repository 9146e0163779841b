"""Keyword scoring through the real proxy, against nginx serving plain and
gzip-encoded pages."""
import gzip

import pytest

from harness.client import Connection, get
from harness.config import document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import access_fields, access_log_line, extended_record, wait_for

FILLER = b"<p>" + b"an ordinary sentence of text. " * 40 + b"</p>\n"
PAGES = {
    "both.html": b"<html><body>casino and poker night</body></html>\n",
    "twenty.html": b"<html><body>" + b"casino " * 20 + b"</body></html>\n",
    "poker.html": b"<html><body>poker only</body></html>\n",
    # A NUL byte does not end the body: the words after it count.
    "nul.html": b"<html><body>binary\x00 then casino and poker</body></html>\n",
    # Over the download buffer: streamed, never scored.
    "large.html": b"<html><body>casino poker" + FILLER * 2000 + b"</body></html>\n",
}


@pytest.fixture(scope="module")
def nginx():
    locations = ("location /plain/ { types { text/html html; } }\n"
                 "location /gz/ { types { text/html html; } gzip on; gzip_proxied any; gzip_min_length 1; }\n")
    with Nginx(extra_locations=locations) as peer:
        for folder in ("plain", "gz"):
            (peer.www / folder).mkdir()
            for name, body in PAGES.items():
                (peer.www / folder / name).write_bytes(body)
        (peer.www / "gz" / "words.html").write_bytes(
            b"<html><body>" + FILLER * 3 + b"casino and poker" + FILLER * 3 + b"</body></html>\n")
        yield peer


def keywords(*entries, threshold=10, template=""):
    return section("keywords-filtering", *entries, enabled=True, threshold=threshold,
                   template=template)


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(config=document(
        general_section(maxdbuffer="64K"),
        keywords(entry("keywords-filtering", "keyword", keyword="casino", score=6),
                 entry("keywords-filtering", "keyword", keyword="poker", score=5))),
        args=["-d", str(0x100 | 0x2000000)]).start()


def assert_refused(proxy, path, score):
    record = access_fields(access_log_line(proxy, path))
    assert (record["cachecode"], record["status"], record["peer"]) == (
        "TCP_DENIED", "403", "quillvane"), record
    fields = extended_record(proxy, path)
    assert (fields["status"], fields["filter"], fields["reason"]) == (
        "403", "keyword-filter", str(score))


def test_scores_six_and_five_reach_threshold_ten(proxy, nginx):
    with Connection(proxy.port) as client:
        # The block page is all the client gets; the next answer on the
        # connection follows it exactly.
        client.send(f"GET {nginx.url}/plain/both.html HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        refused = client.read_response()
        client.send(f"GET {nginx.url}/plain/poker.html HTTP/1.1\r\nHost: x\r\n"
                    f"Connection: close\r\n\r\n".encode())
        passed = client.read_response()
        assert client.read_until_close(timeout=10) == b""
    assert (refused.status, refused.headers["x-template"]) == (200, "blocked")
    assert int(refused.headers["content-length"]) == len(refused.body)
    assert b"<title>Page Blocked</title>" in refused.body
    assert b"casino and poker night" not in refused.raw
    assert (passed.status, passed.body) == (200, PAGES["poker.html"])
    assert_refused(proxy, "/plain/both.html", 11)
    assert "blocked: [IP: 127.0.0.1] score:11 threshold:10" in proxy.log_text()


def test_twenty_occurrences_count_once(proxy, nginx):
    status, headers, body = get(proxy, f"{nginx.url}/plain/twenty.html")
    assert (status, body) == (200, PAGES["twenty.html"])
    assert "x-template" not in headers


def test_a_keyword_after_a_nul_byte_is_found(proxy, nginx):
    status, headers, body = get(proxy, f"{nginx.url}/plain/nul.html")
    assert (status, headers.get("x-template")) == (200, "blocked")
    assert_refused(proxy, "/plain/nul.html", 11)


def test_a_gzip_page_is_scored_on_its_text(proxy, nginx):
    # What nginx sends holds none of the words in clear.
    status, headers, raw = get(nginx, "/gz/words.html", "Accept-Encoding: gzip\r\n")
    assert headers.get("content-encoding") == "gzip"
    assert b"casino" not in raw and b"poker" not in raw
    assert b"casino and poker" in gzip.decompress(raw)

    status, headers, body = get(proxy, f"{nginx.url}/gz/words.html", "Accept-Encoding: gzip\r\n")
    assert (status, headers.get("x-template")) == (200, "blocked")
    assert_refused(proxy, "/gz/words.html", 11)
    # nginx sent the proxy the compressed body too.
    sent = [int(line.split()[-1]) for line in (nginx.dir / "access.log").read_text().splitlines()
            if "/gz/words.html" in line]
    assert len(sent) == 2 and all(size < len(gzip.decompress(raw)) for size in sent), sent

    # A page that passes still reaches the client whole.
    status, headers, body = get(proxy, f"{nginx.url}/gz/poker.html", "Accept-Encoding: gzip\r\n")
    if headers.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    assert (status, body) == (200, PAGES["poker.html"])


def test_a_body_over_the_buffer_limit_is_streamed_unscored(proxy, nginx):
    status, headers, body = get(proxy, f"{nginx.url}/plain/large.html")
    assert (status, body) == (200, PAGES["large.html"])
    record = access_fields(access_log_line(proxy, "/plain/large.html"))
    assert (record["status"], record["size"]) == ("200", str(len(PAGES["large.html"])))
    wait_for(lambda: "/plain/large.html not scored: the body is larger than the download buffer"
             in proxy.log_text(), timeout=10, what="the not-scored line")
    # A body without a length over the buffer: nginx compresses it on the
    # fly (chunked, no Content-Length); decoding stops at the buffer limit,
    # so the body goes on still encoded, and unscored.
    status, headers, body = get(proxy, f"{nginx.url}/gz/large.html", "Accept-Encoding: gzip\r\n")
    if headers.get("content-encoding") == "gzip":
        body = gzip.decompress(body)
    assert (status, body) == (200, PAGES["large.html"])
    # nginx writes its record once the response is out: it may come late.
    sent = wait_for(lambda: [int(line.split()[-1])
                             for line in (nginx.dir / "access.log").read_text().splitlines()
                             if "/gz/large.html" in line], timeout=10, what="nginx's record")
    assert sent and sent[0] < 65536, sent
    wait_for(lambda: "/gz/large.html not scored: the body is still gzip-encoded"
             in proxy.log_text(), timeout=10, what="the not-scored line of the chunked body")
