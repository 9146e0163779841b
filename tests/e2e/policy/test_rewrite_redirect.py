"""Redirect and rewrite rules through the real proxy, against nginx serving
HTML, script and image files and answering with redirections, and nginx's
echo locations for request headers and bodies."""
import re

import pytest

from harness.client import Connection, get
from harness.config import document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import access_fields, access_log_line, wait_for, wait_records

PAGE = b"<html><body>the cat sat <script>track()</script> on the mat</body></html>\n"
SCRIPT = b"var animal = 'cat';\n"
# A PNG signature and bytes that hold the rule's word: never rewritten.
IMAGE = b"\x89PNG\r\n\x1a\n" + b"cat" * 20000


@pytest.fixture(scope="module")
def nginx():
    locations = (
        "location /site/ { types { text/html html; application/javascript js; image/png png; } }\n"
        "location = /moved { return 302 /site/page.html; }\n"
        "location = /moved-escaped { return 302 /x%0d%0aSet-Cookie:%20evil=1; }\n")
    with Nginx(extra_locations=locations) as peer:
        (peer.www / "site").mkdir()
        (peer.www / "site" / "page.html").write_bytes(PAGE)
        (peer.www / "site" / "code.js").write_bytes(SCRIPT)
        (peer.www / "site" / "picture.png").write_bytes(IMAGE)
        (peer.www / "new").mkdir()
        (peer.www / "new" / "found.html").write_bytes(b"the new place\n")
        yield peer


def redirect_rule(pattern, replacement, **values):
    return entry("redirect", "rule", pattern=pattern, replacement=replacement, **values)


def rewrite_rule(pattern, replacement, applies, mimetype=""):
    return entry("rewrite", "rule", pattern=pattern, replacement=replacement, applies=applies,
                 mimetype=mimetype)


def start(proxy_factory, redirects=(), rewrites=(), **general):
    return proxy_factory(config=document(
        general_section(**general),
        section("redirect", *redirects, enabled=True),
        section("rewrite", *rewrites, enabled=True)),
        args=["-d", str(0x1 | 0x8 | 0x40 | 0x200 | 0x8000000 | 0x1000000 | 0x2000000)]).start()


def test_send302_answers_with_the_substituted_url(proxy_factory, nginx):
    # The rules see a request URL as scheme, host and path, without the port.
    proxy = start(proxy_factory, redirects=[
        redirect_rule(r"^http://127\.0\.0\.1/old/(\w+)", f"{nginx.url}/new/$1.html")])
    with Connection(proxy.port) as client:
        answer = client.exchange(f"GET {nginx.url}/old/found HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # The answer is a bare header: no body type, caching rule or Date.
        assert answer.raw == (b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n"
                              b"Location: " + f"{nginx.url}/new/found.html".encode() +
                              b"\r\nProxy-Connection: keep-alive\r\n\r\n")
        # The connection goes on: the next request is answered normally.
        following = client.exchange(
            f"GET {nginx.url}/new/found.html HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert (following.status, following.body) == (200, b"the new place\n")
    record = access_fields(access_log_line(proxy, "/old/found"))
    del record["start"], record["elapsed"]
    assert record == {"client": "127.0.0.1", "cachecode": "TCP_MISS", "status": "302",
                      "size": "0", "method": "GET", "url": f"{nginx.url}/old/found",
                      "username": "anonymous@127.0.0.1", "peercode": "DIRECT", "peer": "quillvane", "mime": "-"}
    # nginx never saw the old URL.
    assert "/old/" not in (nginx.dir / "access.log").read_text()


@pytest.mark.parametrize("form", ["absolute", "path-only"])
def test_readdressed_request_fetches_the_new_url(proxy_factory, nginx, form):
    proxy = start(proxy_factory, redirects=[
        redirect_rule(r"/old/(\w+)$", f"{nginx.url}/new/$1.html", send302=False)])
    target = f"{nginx.url}/old/found" if form == "absolute" else "/old/found"
    answer = get(proxy, target, headers=f"X-Form: {form}\r\n") if form == "absolute" else \
        Connection(proxy.port).exchange(
            f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{nginx.port}\r\nConnection: close\r\n\r\n"
            .encode())
    assert (answer.status, answer.body) == (200, b"the new place\n")
    assert "location" not in answer.headers
    assert '"GET /new/found.html HTTP/1.1" 200' in (nginx.dir / "access.log").read_text()
    wait_for(lambda: "it's now a proxy request" in proxy.log_text() or form == "absolute",
             timeout=10, what="log line of the path-only request")


def test_location_of_a_redirection_is_rewritten(proxy_factory, nginx):
    proxy = start(proxy_factory, redirects=[
        redirect_rule(r"^http://127\.0\.0\.1:\d+/site/(\w+)\.html$",
                      "http://elsewhere.example/$1", applyto=0),
        # Decoding the path of the new Location would write a line break.
        redirect_rule(r"^(http://127\.0\.0\.1:\d+/x.*)$", "$1", applyto=0, encoding=4)])
    answer = get(proxy, f"{nginx.url}/moved")
    assert answer.status == 302
    assert answer.headers["location"] == "http://elsewhere.example/page"

    answer = get(proxy, f"{nginx.url}/moved-escaped")
    assert answer.status == 302
    assert "set-cookie" not in answer.headers
    assert answer.headers["location"].endswith("/x%0d%0aSet-Cookie:%20evil=1")
    assert "holds control bytes" in proxy.log_text()


def test_escaped_line_breaks_never_become_raw(proxy_factory, nginx):
    proxy = start(proxy_factory, redirects=[
        # Match the decoded URL, decode the new path again: a doubly escaped
        # CR LF would become a real one.
        redirect_rule(r"^http://127\.0\.0\.1/go/(.*)$", f"{nginx.url}/new/$1", encoding=6),
        redirect_rule(r"^http://127\.0\.0\.1/via/(.*)$", f"{nginx.url}/new/$1", encoding=6,
                      send302=False)])
    for path in ("/go/x%0d%0aSet-Cookie:%20a=b", "/go/x%250d%250aSet-Cookie:%2520a=b",
                 "/via/x%250d%250aHost:%2520evil"):
        raw = Connection(proxy.port).exchange(
            f"GET {nginx.url}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()).raw
        head = raw.partition(b"\r\n\r\n")[0]
        assert not head.startswith(b"HTTP/1.1 302"), head
        assert b"Set-Cookie: a=b" not in raw and b"\nHost: evil" not in raw, raw
    # The first URL is refused when it is read, the others when the rules
    # would turn them into a line break.
    records, _ = wait_records(proxy, 3)
    assert [access_fields(line)["status"] for line in records] == ["400"] * 3, records
    assert "holds control bytes" in proxy.log_text()
    assert "evil" not in (nginx.dir / "access.log").read_text()


def test_two_body_rules_chain_on_html_while_images_stream(proxy_factory, nginx):
    proxy = start(proxy_factory, rewrites=[
        rewrite_rule("cat", "dog", 4, mimetype="^text/html"),
        rewrite_rule("dog", "wolf", 4, mimetype="^text/html"),
        rewrite_rule(r"\s*<script>.*?</script>", "", 4, mimetype="^text/html")])
    page = get(proxy, f"{nginx.url}/site/page.html")
    assert page.status == 200
    assert page.body == b"<html><body>the wolf sat on the mat</body></html>\n"
    assert page.headers["content-length"] == str(len(page.body))

    script = get(proxy, f"{nginx.url}/site/code.js")
    assert script.body == SCRIPT
    image = get(proxy, f"{nginx.url}/site/picture.png")
    assert image.body == IMAGE

    log = wait_for(lambda: proxy.log_text() if proxy.log_text().count("buffering:") >= 3 else None,
                   timeout=10, what="three buffering decisions")
    decisions = re.findall(r"buffering: (TRUE|FALSE)", log)
    assert decisions == ["TRUE", "FALSE", "FALSE"], decisions
    assert "cat matched 1 times in body" in log or "cat matched" in log


def test_request_header_is_rewritten_before_the_origin_sees_it(proxy_factory, nginx):
    proxy = start(proxy_factory, rewrites=[
        rewrite_rule(r"^User-Agent:[^\r\n]*", "User-Agent: rewritten/1.0", 1)])
    answer = get(proxy, f"{nginx.url}/headers",
                 headers="User-Agent: original\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\n")
    assert b"User-Agent: rewritten/1.0" in answer.body
    assert b"original" not in answer.body
    log = wait_for(lambda: proxy.log_text() if "modified: request headers" in proxy.log_text()
                   else None, timeout=10, what="the rewritten header in the log")
    # The debug dump of the rewritten header hides the credentials.
    assert "c2VjcmV0OnNlY3JldA" not in log
    assert "Authorization: [hidden]" in log


def test_request_body_is_rewritten_before_the_origin_sees_it(proxy_factory, nginx):
    proxy = start(proxy_factory, rewrites=[rewrite_rule("secret", "public", 8)])
    body = b"name=secret&other=secret"
    with Connection(proxy.port) as client:
        answer = client.exchange(
            f"POST {nginx.url}/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        assert answer.body == b"name=public&other=public"
        # The rewritten body went with its own length: the connection holds.
        again = client.exchange(f"GET {nginx.url}/site/code.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert again.body == SCRIPT


def test_redirect_of_a_post_over_the_upload_buffer_never_desynchronises(proxy_factory, nginx):
    proxy = start(proxy_factory, maxubuffer="1K", redirects=[
        redirect_rule(r"/upload$", f"{nginx.url}/new/found.html")])
    body = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" * 200  # well over 1K
    with Connection(proxy.port) as client:
        client.send(f"POST {nginx.url}/upload HTTP/1.1\r\nHost: x\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:2000])
        answer = client.read_response()
        assert answer.status == 302
        assert answer.headers.get("proxy-connection", answer.headers.get("connection")) == "close"
        client.send(body[2000:])
        # Nothing of the body is read as a request: the connection ends.
        assert client.closed(timeout=10)
    assert "smuggled" not in (nginx.dir / "access.log").read_text()
    # The redirect's record is written once its request has ended.
    access_log_line(proxy, "/upload")
    assert "smuggled" not in proxy.access_log.read_text()


def test_rewritten_response_header_keeps_the_body_framing(proxy_factory, nginx):
    proxy = start(proxy_factory, rewrites=[
        rewrite_rule(r"^Content-Length:\ \d+", "Content-Length: 3", 2),
        rewrite_rule(r"^HTTP/1.1\ 200\ OK", "HTTP/1.1 204 No Content", 2),
        rewrite_rule(r"^Server:[^\r\n]*", "Server: hidden", 2)])
    with Connection(proxy.port) as client:
        for _ in range(2):
            answer = client.exchange(
                f"GET {nginx.url}/site/code.js HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            # The origin's length and status frame the body; the rest of the
            # rewrite stands.
            assert (answer.status, answer.body) == (200, SCRIPT)
            assert answer.headers["server"] == "hidden"
