"""Body framing through the real proxy, byte for byte on both sides: what the
origin receives for a request and what the client receives for each kind of
response, hostile ones included; and 50 clients at once without cross-talk."""
import concurrent.futures
import gzip
import hashlib
import os
import re

import pytest

from harness.client import Connection, dechunk, exchange, fetch, split_response
from harness.peers import Nginx, RecordingOrigin


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory().start()


def body_complete(data):
    """A request is complete when its Content-Length (or none) has arrived."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if m:
        return len(body) >= int(m.group(1))
    if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
        return body.endswith(b"0\r\n\r\n")
    return True


def request_lines(received):
    head = received.partition(b"\r\n\r\n")[0].decode("latin-1")
    return head.split("\r\n")


def test_origin_receives_the_request_in_origin_form(proxy):
    with RecordingOrigin(lambda data: b"HTTP/1.1 204 No Content\r\n\r\n",
                         body_complete) as origin:
        body = b"field=value&other=1"
        raw = exchange(proxy, (f"POST {origin.url}/form?q=1 HTTP/1.1\r\n"
                                   f"Host: 127.0.0.1:{origin.port}\r\n"
                                   "Proxy-Connection: close\r\nX-Custom: kept\r\n"
                                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body, until_close=True)
        assert raw.startswith(b"HTTP/1.1 204"), raw
        received = origin.received[0]
    lines = request_lines(received)
    assert lines[0] == "POST /form?q=1 HTTP/1.1"
    assert "X-Custom: kept" in lines
    assert f"Host: 127.0.0.1:{origin.port}" in lines
    assert not any(line.lower().startswith("proxy-connection") for line in lines)
    assert received.endswith(b"\r\n\r\n" + body)


def test_chunked_upload_reaches_the_origin_chunked(proxy):
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                         body_complete) as origin:
        raw = exchange(proxy, (f"POST {origin.url}/up HTTP/1.1\r\nHost: x\r\n"
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                   "4\r\nwiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n").encode(), until_close=True)
        assert raw.endswith(b"ok"), raw
        received = origin.received[0]
    head, body = received.split(b"\r\n\r\n", 1)
    assert b"Transfer-Encoding: chunked" in head
    assert body == b"4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n"


def test_gzip_upload_and_no_cache_reach_the_origin(proxy):
    body = gzip.compress(b"compressed upload\n" * 20)
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                         body_complete) as origin:
        raw = exchange(proxy, (f"POST {origin.url}/up HTTP/1.1\r\nHost: x\r\n"
                               "Content-Encoding: gzip\r\nCache-Control: no-cache\r\n"
                               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
                       + body, until_close=True)
        assert raw.endswith(b"ok"), raw
        received = origin.received[0]
    lines = request_lines(received)
    assert "Content-Encoding: gzip" in lines
    assert "Cache-Control: no-cache" in lines
    assert gzip.decompress(received.split(b"\r\n\r\n", 1)[1]) == b"compressed upload\n" * 20


BODYLESS = [
    ("304", "GET", b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n"),
    ("204", "GET", b"HTTP/1.1 204 No Content\r\n\r\n"),
    ("head-without-length", "HEAD", b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"),
]


@pytest.mark.parametrize("name,method,answer", BODYLESS, ids=[b[0] for b in BODYLESS])
def test_answer_without_a_body_keeps_the_client_connection(proxy, name, method, answer):
    with RecordingOrigin(lambda data: answer) as origin, Connection(proxy.port) as client:
        for _ in range(2):
            response = client.exchange(f"{method} {origin.url}/{name} HTTP/1.1\r\nHost: x\r\n\r\n",
                                       head_request=method == "HEAD")
            assert response.status == int(answer[9:12]), response.head
            assert response.headers.get("proxy-connection", "").lower() == "keep-alive", \
                response.head
        assert len(origin.received) == 2


FRAMING = [
    ("content-length", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", b"hello", True),
    ("chunked-trailers", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                         b"0\r\nX-Sum: 42\r\nX-More: yes\r\n\r\n",
     b"5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 42\r\nX-More: yes\r\n\r\n", True),
    ("close-delimited", b"HTTP/1.1 200 OK\r\n\r\nuntil the close\n", b"until the close\n", True),
    ("cl-and-te", b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"6\r\nchunky\r\n0\r\n\r\n", b"6\r\nchunky\r\n0\r\n\r\n", True),
    ("short-body", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part", b"only a part", False),
    ("bad-chunk", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbroken\r\n0\r\n\r\n",
     b"", False),
    ("overflowing-chunk", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"fffffffffffffffffff\r\nbroken\r\n0\r\n\r\n", b"", False),
    # Not kept: a body the cache stores reaches its client from the copy, in
    # chunks of its own (a cut one is in test_cache_open_length.py).
    ("close-inside-chunk", b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\na\r\nhello",
     b"a\r\nhello", False),
]


# Large bodies with no copy kept move between the sockets without passing
# through the proxy's buffers; they must arrive exactly as with small ones.
LARGE = os.urandom(3 * 1024 * 1024 + 17)
NO_STORE = b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
CHUNKS = b"".join(b"%x\r\n%s\r\n" % (len(LARGE[at:at + 300_000]), LARGE[at:at + 300_000])
                  for at in range(0, len(LARGE), 300_000)) + b"0\r\n\r\n"
LARGE_FRAMING = [
    ("content-length", NO_STORE + b"Content-Length: %d\r\n\r\n" % len(LARGE) + LARGE, LARGE, True),
    ("close-delimited", NO_STORE + b"\r\n" + LARGE, LARGE, True),
    ("chunked", NO_STORE + b"Transfer-Encoding: chunked\r\n\r\n" + CHUNKS, CHUNKS, True),
    ("short-body", NO_STORE + b"Content-Length: %d\r\n\r\n" % len(LARGE) + LARGE[:1_500_000],
     LARGE[:1_500_000], False),
]


@pytest.mark.parametrize("name,answer,expected,complete", FRAMING + LARGE_FRAMING,
                         ids=[f[0] for f in FRAMING] + ["large-" + f[0] for f in LARGE_FRAMING])
def test_client_receives_exactly_the_framed_body(proxy, name, answer, expected, complete):
    with RecordingOrigin(lambda data: answer) as origin:
        raw = exchange(proxy, f"GET {origin.url}/{name} HTTP/1.1\r\nHost: x\r\n"
                                  "Connection: close\r\n\r\n".encode(), until_close=True)
    head, body = split_response(raw)
    assert head.startswith("HTTP/1.1 200"), raw[:300]
    if name == "close-delimited":
        # Towards an HTTP/1.1 client a body the close ends goes in chunks,
        # the last one only once it ended.
        assert "transfer-encoding: chunked" in head.lower(), head
        body, whole = dechunk(body)
        assert whole
    assert len(body) == len(expected) and body == expected
    if "chunked" in head.lower():
        assert "content-length" not in head.lower()
    if not complete:
        # Nothing marks a broken body as whole: the connection is closed
        # under it (the read ended because the proxy closed), and no
        # chunked body gets its last chunk.
        assert not body.endswith(b"0\r\n\r\n")
        log = proxy.log_text()
        assert "transfer failed" in log or "bad or missing chunk size" in log


@pytest.mark.parametrize("name,answer", [f[:2] for f in FRAMING if not f[3]],
                         ids=[f[0] for f in FRAMING if not f[3]])
def test_broken_body_for_a_buffering_client_is_an_error_page(proxy, name, answer):
    # An HTTP/1.0 client makes the proxy buffer chunked answers; a broken
    # body then never goes out as a complete 200.
    with RecordingOrigin(lambda data: answer) as origin:
        raw = exchange(proxy, f"GET {origin.url}/{name} HTTP/1.0\r\n\r\n".encode(), until_close=True)
    if b"chunked" in answer:
        assert not raw.startswith(b"HTTP/1.1 200"), raw


def test_fifty_parallel_clients_get_their_own_bodies(proxy):
    with Nginx() as nginx:
        digests = {}
        for i in range(50):
            data = os.urandom(20_000 + i * 997)
            (nginx.www / f"f{i}").write_bytes(data)
            digests[i] = hashlib.sha256(data).hexdigest()

        def get(i):
            got = []
            for _ in range(3):
                status, _, data = fetch(proxy, f"{nginx.url}/f{i}")
                got.append((status, hashlib.sha256(data).hexdigest()))
            return i, got

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            results = list(pool.map(get, range(50)))
    for i, got in results:
        for status, digest in got:
            assert status == 200
            assert digest == digests[i], f"client {i} got another body"
