"""Clients that ask for an object while another client's request is still
fetching it follow that fetch: they get the bytes as the origin sends them,
with one origin fetch, however slowly the first client reads."""
import hashlib
import os
import re
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness.config import document, entry, general_section, section
from harness.peers import Nginx

MIB = 1024 * 1024
SIZE = 50 * MIB


def get_whole(port, url, timeout=60):
    """The status and body digest of a GET through the proxy, and the
    seconds it took (read into one buffer: the body is large)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            block = sock.recv(65536)
            assert block, head
            head += block
        head, _, rest = head.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        body = bytearray(length)
        view = memoryview(body)
        view[:len(rest)] = rest
        got = len(rest)
        while got < length:
            n = sock.recv_into(view[got:], min(length - got, 1 << 20))
            assert n, got
            got += n
    status = int(head.split()[1])
    return status, hashlib.sha256(body).hexdigest(), time.monotonic() - started


# A large body; and a small one with small socket buffers (-b), which a
# stalled client fills at once.
@pytest.mark.parametrize("size, args", [(SIZE, []), (200 * 1024, ["-b", "8192:8192"])],
                         ids=["50MiB", "200KiB-small-buffers"])
def test_five_followers_are_not_held_back_by_a_stalled_first_client(proxy_factory, tmp_path,
                                                                    size, args):
    nginx = Nginx(tmp_path / "nginx", extra_locations="location /big/ { expires 1h; }")
    (nginx.www / "big").mkdir()
    body = os.urandom(size)
    (nginx.www / "big" / "object.bin").write_bytes(body)
    digest = hashlib.sha256(body).hexdigest()
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    proxy = proxy_factory(config=document(
        general_section(), section("cache", refresh, memsize="256M", maxsize="128M")),
        args=args).start()
    with nginx:
        url = f"{nginx.url}/big/object.bin"
        # The first client reads a little, then stops reading: its window
        # and the proxy's send buffer fill up.
        first = socket.socket()
        first.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096 if args else 16384)
        first.connect(("127.0.0.1", proxy.port))
        first.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        received = first.recv(4096)
        assert received.startswith(b"HTTP/1.1 200")
        time.sleep(0.5)
        with ThreadPoolExecutor(5) as pool:
            results = list(pool.map(lambda _: get_whole(proxy.port, url, 30), range(5)))
        assert [(status, got) for status, got, _ in results] == [(200, digest)] * 5
        # Each follower took what the origin and the loopback allow, not
        # the stalled client's pace (which would never end).
        assert max(seconds for _, _, seconds in results) < 30, results
        # The first client still gets its whole answer when it reads again.
        first.settimeout(60)
        total = len(received)
        while True:
            block = first.recv(1 << 20)
            if not block:
                break
            total += len(block)
            if total >= size:
                break
        first.close()
        assert total >= size
        log = (nginx.dir / "access.log").read_text()
        assert log.count("GET /big/object.bin") == 1
