"""Bodies buffered whole for processing (here: a gzip answer decoded for a
client that does not take gzip) and the cache: the copy kept is the body
as the client got it, and a download that outlasts the buffer time-out
leaves the client with the "downloading" page while it goes on into the
cache."""
import gzip
import os
import time
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.quillvane import access_fields, wait_for, wait_records

PLAIN = os.urandom(200_000).hex().encode()  # compressible, 400 000 bytes
PACKED = gzip.compress(PLAIN)


class Origin(CountingOrigin):
    """/fast/<name>: the gzip body at once; /slow/<name>: the gzip body in
    ten pieces over about three seconds (chunked for a name ending in
    "-chunked"). Counts the requests per path."""

    def __init__(self):
        super().__init__(Handler)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Encoding", "gzip")
        chunked = self.path.endswith("-chunked")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(PACKED)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        if self.path.startswith("/fast/"):
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(PACKED), PACKED) if chunked
                             else PACKED)
            return
        piece = len(PACKED) // 10 + 1
        for start in range(0, len(PACKED), piece):
            part = PACKED[start:start + piece]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
            self.wfile.flush()
            time.sleep(0.3)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def config(bufferwait):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    return document(general_section(bufferwait=str(bufferwait)),
                    section("cache", refresh, maxsize="16M"))


@pytest.mark.parametrize("path", ["/fast/decoded", "/fast/decoded-chunked"])
def test_processed_body_is_the_stored_copy(proxy_factory, origin, path):
    proxy = proxy_factory(config=config(0)).start()
    first = fetch(proxy, origin.url(path))
    second = fetch(proxy, origin.url(path))
    assert first[0] == second[0] == 200
    # Both answers are the decoded body, with its own length and no coding.
    for _, reply, body in (first, second):
        assert body == PLAIN
        assert reply["content-length"] == str(len(PLAIN))
        assert "content-encoding" not in reply
    assert first[1]["x-cache"].startswith("MISS")
    assert second[1]["x-cache"].startswith("HIT")
    assert origin.count(path) == 1
    codes = [access_fields(line)["cachecode"] for line in wait_records(proxy, 2)[0]]
    assert sorted(codes) == ["TCP_HIT", "TCP_MISS"]


# The page gives the body's length, or says that it is not known.
@pytest.mark.parametrize("path, size", [("/slow/waited", str(len(PACKED))),
                                        ("/slow/waited-chunked", "unknown size")])
def test_download_past_the_buffer_time_out_shows_its_status_then_the_copy(
        proxy_factory, origin, path, size):
    proxy = proxy_factory(config=config(1)).start()
    started = time.monotonic()
    status, reply, body = fetch(proxy, origin.url(path))
    # The page came after the time-out, long before the three-second body.
    assert status == 200 and b"Download in progress" in body
    assert reply["content-type"].startswith("text/html")
    assert time.monotonic() - started < 2.8
    # Meanwhile another client sees the download's progress, not its bytes.
    status, _, during = fetch(proxy, origin.url(path))
    assert status == 200 and b"Download in progress" in during
    assert f" of {size} bytes".encode() in during
    # Once the download is done the copy is the processed body.
    def stored():
        answer = fetch(proxy, origin.url(path))
        return answer if answer[2] == PLAIN else None
    answer = wait_for(stored, 15, interval=0.3, what="the processed copy")
    assert answer[1]["x-cache"].startswith("HIT")
    assert "content-encoding" not in answer[1]
    assert origin.count(path) == 1


def test_no_status_page_without_a_buffer_time_out(proxy_factory, origin):
    proxy = proxy_factory(config=config(0)).start()
    status, _, body = fetch(proxy, origin.url("/slow/patient"))
    assert (status, body) == (200, PLAIN)
