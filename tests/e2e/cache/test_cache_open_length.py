"""Answers without a Content-Length in the cache: chunked bodies and bodies
ended by the close are kept de-chunked, with their length, once they ended
properly; served again like any copy; followed while they are fetched (in
chunks, or to the close for HTTP/1.0); and never kept when they end early,
grow past maxsize or are cut by a restart."""
import gzip
import http.client
import os
import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import Connection, fetch, proxy_connection
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.peers import Nginx
from harness.quillvane import access_log_line, wait_for, wait_records

MIB = 1024 * 1024
# Chunk sizes the origin cycles through.
CHUNKS = (1, 4096, 16384, 65536, 333, 100_000)


class Origin(CountingOrigin):
    """/<kind>/<name>?size=N answers N bytes (the same for a path every
    time), fresh for an hour unless `headers_for` says other lines:
    chunked: in chunks of several sizes; close: ended by the close, as an
    HTTP/1.0 server does; slow: chunked, twenty pieces over two seconds;
    slowdrop: the same, the connection closed in a chunk after 1.5 seconds;
    slowtrailers: as slow, with a trailer line after the last chunk;
    drop: the first answer of a path ends in the middle of a chunk, later
    ones are whole; reset: the first answer of a path, ended by the close,
    breaks off with a reset halfway; stall: that answer stops halfway for
    three seconds before its close. Counts the requests per path."""

    def __init__(self):
        super().__init__(Handler)
        self.headers_for = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        path, _, query = self.path.partition("?")
        kind = path.split("/")[1]
        with server.lock:
            server.hits[self.path] = count = server.hits.get(self.path, 0) + 1
        size = int(query.split("=")[1]) if query.startswith("size=") else 1024
        body = server.body(self.path, size)
        lines = server.headers_for.get(path, [("Cache-Control", "max-age=3600")])
        head = "".join(f"{name}: {value}\r\n" for name, value in lines)
        self.close_connection = True
        try:
            if kind in ("close", "reset", "stall"):
                self.wfile.write(f"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 f"Connection: close\r\n{head}\r\n".encode())
                if kind == "reset" and count == 1:
                    self.wfile.write(body[:len(body) // 2])
                    time.sleep(0.2)
                    # Closed here, not shut down first: the reset is all
                    # the proxy sees.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    self.connection.close()
                    return
                if kind == "stall" and count == 1:
                    self.wfile.write(body[:len(body) // 2])
                    time.sleep(3)
                    return
                self.wfile.write(body)
                return
            self.wfile.write(f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             f"Transfer-Encoding: chunked\r\n{head}\r\n".encode())
            if kind in ("slow", "slowdrop", "slowtrailers"):
                pieces = [body[start:start + len(body) // 20]
                          for start in range(0, len(body), len(body) // 20)]
            else:
                pieces, start, n = [], 0, 0
                while start < len(body):
                    pieces.append(body[start:start + CHUNKS[n % len(CHUNKS)]])
                    start += len(pieces[-1])
                    n += 1
            cut = kind == "slowdrop" or (kind == "drop" and count == 1)
            for n, piece in enumerate(pieces):
                if cut and n == len(pieces) * 3 // 4:
                    # A chunk announced whole, cut after a few bytes.
                    self.wfile.write(b"%x\r\n" % len(piece) + piece[:10])
                    return
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                if kind.startswith("slow"):
                    self.wfile.flush()
                    time.sleep(0.1)
            self.wfile.write(b"0\r\nX-Sum: 42\r\n\r\n" if kind == "slowtrailers" else b"0\r\n\r\n")
        except OSError:
            pass


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def refresh_rule():
    return entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                 maxage=86400, defaultage=0, lmfactor=10)


def cache_config(maxsize="32M", memsize="128M", **general):
    return document(general_section(**general),
                    section("cache", refresh_rule(), maxsize=maxsize, memsize=memsize))


def store_config(directory):
    disk = entry("cache", "store", enabled=True, comment="disk", directory=str(directory),
                 size="100M", cleansize="0", md5=True)
    return document(general_section(),
                    section("cache", disk, refresh_rule(), memsize="64M", maxsize="16M"))


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(config=cache_config()).start()


def cached(reply):
    return reply[1]["x-cache"].startswith("HIT")


def object_files(directory):
    return [sub / name for sub in directory.iterdir() if sub.is_dir()
            for name in os.listdir(sub)]


@pytest.mark.parametrize("path", ["/chunked/small?size=1024", f"/chunked/large?size={20 * MIB}",
                                  "/close/plain?size=300000"])
def test_miss_then_hits_with_identical_bytes_and_the_length(proxy, origin, path):
    first = fetch(proxy, origin.url(path), timeout=120)
    assert first[0] == 200 and not cached(first)
    assert first[2] == origin.bodies[path]
    # The client has the last chunk before the copy is closed; the record
    # comes after. Until then a second request follows the copy, in chunks.
    access_log_line(proxy, path)
    # The hits, one after the other on one kept-alive connection, are
    # framed by their length.
    connection = proxy_connection(proxy, timeout=120)
    try:
        for _ in range(2):
            connection.request("GET", origin.url(path))
            response = connection.getresponse()
            body = response.read()
            assert response.status == 200 and body == origin.bodies[path]
            assert response.getheader("X-Cache").startswith("HIT")
            assert response.getheader("Content-Length") == str(len(body))
            assert response.getheader("Transfer-Encoding") is None
            assert response.getheader("Proxy-Connection") == "keep-alive"
    finally:
        connection.close()
    assert origin.count(path) == 1


def test_nginx_gzip_answers_are_kept_and_served_again(proxy, tmp_path):
    text = b"".join(b"line %d of a page nginx compresses\n" % n for n in range(100_000))
    locations = ("location /gz/ { default_type text/plain; gzip on; gzip_types text/plain; "
                 "gzip_proxied any; gzip_vary on; chunked_transfer_encoding on; expires 1h; }")
    with Nginx(tmp_path / "nginx", extra_locations=locations) as nginx:
        (nginx.www / "gz").mkdir()
        (nginx.www / "gz" / "page.txt").write_bytes(text)
        url = f"{nginx.url}/gz/page.txt"
        asked = {"Accept-Encoding": "gzip"}
        first = fetch(proxy, url, headers=asked)
        access_log_line(proxy, "/gz/page.txt")  # the copy is closed
        second = fetch(proxy, url, headers=asked)
        assert first[1]["content-encoding"] == second[1]["content-encoding"] == "gzip"
        assert first[1]["transfer-encoding"] == "chunked" and not cached(first)
        assert cached(second) and second[1]["content-length"] == str(len(second[2]))
        assert first[2] == second[2] and gzip.decompress(second[2]) == text
        def requests():
            return (nginx.dir / "access.log").read_text().count("/gz/page.txt")
        wait_for(lambda: requests() >= 1, 10, what="nginx's log line")
        time.sleep(0.2)
        assert requests() == 1


def test_twenty_clients_asking_one_new_chunked_url_get_one_upstream_fetch(proxy, origin):
    path = "/slow/crowd?size=300000"
    with ThreadPoolExecutor(20) as pool:
        results = list(pool.map(lambda _: fetch(proxy, origin.url(path)), range(20)))
    assert all(status == 200 and body == origin.bodies[path] for status, _, body in results)
    assert origin.count(path) == 1
    assert sum(cached(reply) for reply in results) == 19


@pytest.mark.parametrize("kind", ["slow", "slowdrop"])
def test_followers_get_chunks_or_the_close_and_a_failure_shows(proxy, origin, kind):
    path = f"/{kind}/followed?size=300000"
    url = origin.url(path)
    first = ThreadPoolExecutor(1).submit(fetch, proxy, url)
    wait_for(lambda: origin.count(path) == 1, 10, what="the first fetch")
    time.sleep(0.3)
    with Connection(proxy.port) as eleven, Connection(proxy.port) as ten:
        eleven.send(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
        ten.send(f"GET {url} HTTP/1.0\r\n\r\n")
        whole = origin.bodies[path]
        if kind == "slow":
            answer = eleven.read_response()
            assert answer.headers["transfer-encoding"] == "chunked"
            assert answer.headers["x-cache"].startswith("HIT")
            assert answer.body == whole
            assert eleven.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n").body == whole
            answer = ten.read_response()
            assert "content-length" not in answer.headers
            assert "transfer-encoding" not in answer.headers
            assert answer.headers["proxy-connection"] == "close"
            assert answer.body == whole
            assert first.result()[2] == whole
        else:
            # Cut without the last chunk; to the HTTP/1.0 client the close
            # comes early.
            with pytest.raises(ConnectionError):
                eleven.read_response()
            answer = ten.read_response()
            assert answer.status == 200 and len(answer.body) < len(whole)
            with pytest.raises((http.client.HTTPException, ConnectionError)):
                first.result()
    assert origin.count(path) == 1


def test_the_fetching_client_gets_the_trailer_lines_after_the_copy(proxy, origin):
    path = "/slowtrailers/summed?size=300000"
    with Connection(proxy.port) as client:
        answer = client.exchange(f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert answer.body == origin.bodies[path]
        assert answer.trailers == {"x-sum": "42"}, answer.raw[-60:]
        # The connection goes on, and the copy was kept.
        assert cached(fetch(proxy, origin.url(path)))
        assert client.exchange(f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\n\r\n").status == 200
    assert origin.count(path) == 1


@pytest.mark.parametrize("path", ["/drop/cut?size=300000", "/reset/cut?size=300000",
                                  "/stall/cut?size=300000"])
def test_a_body_that_ends_early_leaves_no_copy(proxy_factory, origin, path):
    # Idle for a second: the stalled body timed out.
    proxy = proxy_factory(config=cache_config(timeout="1")).start()
    # The client sees the body fail: it ends without its last chunk, also
    # when the origin's close ended it (it goes to HTTP/1.1 clients in chunks).
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        fetch(proxy, origin.url(path))
    second = fetch(proxy, origin.url(path))
    assert not cached(second) and second[2] == origin.bodies[path]
    assert origin.count(path) == 2
    assert cached(fetch(proxy, origin.url(path)))


# The client follows the copy its request stores; a copy dropped on the way
# (past maxsize), or once whole (under minsize), still leaves it the whole
# body, properly ended, and nothing is kept.
@pytest.mark.parametrize("kind", ["chunked", "close"])
@pytest.mark.parametrize("limits", [{"maxsize": "100K"}, {"maxsize": "32M", "minsize": "400K"}],
                         ids=["past-maxsize", "under-minsize"])
def test_a_copy_not_kept_still_gives_the_client_the_whole_body(proxy_factory, origin, kind,
                                                               limits):
    config = document(general_section(), section("cache", refresh_rule(), **limits))
    proxy = proxy_factory("limited", config=config).start()
    path = f"/{kind}/not-kept-{'-'.join(limits.values())}?size=300000"
    for _ in range(2):
        reply = fetch(proxy, origin.url(path))
        assert not cached(reply) and reply[2] == origin.bodies[path]
    with Connection(proxy.port) as old_client:
        old_client.send(f"GET {origin.url(path)} HTTP/1.0\r\n\r\n")
        answer = old_client.read_response()
        assert answer.status == 200 and answer.body == origin.bodies[path]
    assert origin.count(path) == 3


@pytest.mark.parametrize("path, lines", [
    ("/chunked/private", [("Cache-Control", "private, max-age=3600")]),
    ("/chunked/no-store", [("Cache-Control", "no-store")]),
    ("/chunked/cookie", [("Cache-Control", "max-age=3600"), ("Set-Cookie", "a=1")]),
    ("/chunked/vary-star", [("Cache-Control", "max-age=3600"), ("Vary", "*")]),
    # A transfer coding that would be stored still coded.
    ("/close/coded", [("Cache-Control", "max-age=3600"), ("Transfer-Encoding", "gzip")]),
])
def test_answers_without_a_length_that_are_not_kept(proxy, origin, path, lines):
    origin.headers_for[path] = lines
    for _ in range(2):
        reply = fetch(proxy, origin.url(path))
        assert reply[0] == 200 and not cached(reply)
    assert origin.count(path) == 2


@pytest.mark.parametrize("ending", ["orderly", "killed"])
def test_copies_without_a_length_survive_a_restart(proxy_factory, origin, tmp_path, ending):
    store = tmp_path / "store"
    config = store_config(store)
    paths = [f"/chunked/restart-{ending}?size={3 * MIB}", f"/close/restart-{ending}?size=1000"]
    first = proxy_factory("first", config=config).start()
    for path in paths:
        assert not cached(fetch(first, origin.url(path)))
        assert cached(fetch(first, origin.url(path)))
    # Each file holds the header with the length, then the body: nothing
    # after it.
    wait_records(first, 4)
    files = {path: [name for name in object_files(store)
                    if name.read_bytes().endswith(origin.bodies[path])] for path in paths}
    for path, names in files.items():
        assert len(names) == 1, path
        head, _, body = names[0].read_bytes().partition(b"\r\n\r\n")
        assert body == origin.bodies[path]
        assert b"Content-Length: %d" % len(body) in head
        assert b"Transfer-Encoding" not in head
    if ending == "killed":
        first.proc.kill()
        first.proc.wait()
    first.stop()
    second = proxy_factory("second", config=config).start()
    for path in paths:
        reply = fetch(second, origin.url(path))
        assert cached(reply), path
        assert reply[2] == origin.bodies[path]
        assert reply[1]["content-length"] == str(len(origin.bodies[path]))
        assert origin.count(path) == 1


@pytest.mark.parametrize("ending", ["orderly", "killed"])
def test_a_restart_during_a_chunked_write_never_serves_a_partial_copy(proxy_factory, origin,
                                                                      tmp_path, ending):
    store = tmp_path / "store"
    config = store_config(store)
    path = f"/slow/restarted-while-written-{ending}?size=3000000"
    first = proxy_factory("first", config=config).start()
    reader = ThreadPoolExecutor(1).submit(fetch, first, origin.url(path))
    # Part of the body is in the object's file (reserved as it grows).
    wait_for(lambda: any(file.stat().st_size > 0 for file in store.glob("??/*")), 30,
             what="body bytes in the object's file")
    if ending == "killed":
        first.proc.kill()
        first.proc.wait()
    else:
        first.stop()
    try:
        reader.result()
    except Exception:
        pass
    second = proxy_factory("second", config=config).start()
    reply = fetch(second, origin.url(path))
    assert reply[2] == origin.bodies[path]
    if ending == "killed":
        assert not cached(reply)
        assert origin.count(path) == 2
    assert cached(fetch(second, origin.url(path)))
