"""Clients that ask for an object while another client's request is still
fetching it follow that fetch: they get the bytes as the origin sends them,
with one origin fetch, however slowly the first client reads."""
import hashlib
import http.client
import os
import re
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness.client import dechunk
from harness.config import document, entry, general_section, section
from harness.peers import Nginx

MIB = 1024 * 1024
SIZE = 50 * MIB


def get_whole(port, url, timeout=60):
    """The status and body digest of a GET through the proxy (a cut answer
    raises), and the seconds it took."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", url, headers={"Host": "x"})
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    return response.status, hashlib.sha256(body).hexdigest(), time.monotonic() - started


def read_answer(sock, received, size):
    """The body of the answer whose first bytes are `received`, read to its
    end: its Content-Length, or the last chunk."""
    while True:
        head, _, rest = received.partition(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
        if length and len(rest) >= int(length.group(1)):
            return rest[:int(length.group(1))]
        if not length and rest.endswith(b"0\r\n\r\n"):
            body, whole = dechunk(rest)
            if whole:
                return body
        block = sock.recv(1 << 20)
        assert block, (head, len(rest), size)
        received += block


# Bodies nginx sends with a Content-Length (large; small with small socket
# buffers, -b, which a stalled client fills at once), in chunks (server-side
# includes on) and ended by the close (and without chunks).
@pytest.mark.parametrize("path, size, args", [
    ("/big/object.bin", SIZE, []),
    ("/big/object.bin", 200 * 1024, ["-b", "8192:8192"]),
    ("/ssi/object.txt", 2 * MIB, ["-b", "8192:8192"]),
    ("/ssiclose/object.txt", 2 * MIB, ["-b", "8192:8192"]),
], ids=["50MiB", "200KiB-small-buffers", "chunked", "close-ended"])
def test_five_followers_are_not_held_back_by_a_stalled_first_client(proxy_factory, tmp_path,
                                                                    path, size, args):
    nginx = Nginx(tmp_path / "nginx", extra_locations="""
        location /big/ { expires 1h; }
        location /ssi/ { expires 1h; ssi on; ssi_types *; }
        location /ssiclose/ { expires 1h; ssi on; ssi_types *; chunked_transfer_encoding off; }""")
    directory = nginx.www / path.split("/")[1]
    directory.mkdir()
    # Text for the includes' parser, with nothing it would take for a command.
    body = os.urandom(size) if path.endswith(".bin") else os.urandom(size // 2).hex().encode()
    (directory / path.split("/")[2]).write_bytes(body)
    digest = hashlib.sha256(body).hexdigest()
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    proxy = proxy_factory(config=document(
        general_section(), section("cache", refresh, memsize="256M", maxsize="128M")),
        args=args).start()
    with nginx:
        url = f"{nginx.url}{path}"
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
        assert hashlib.sha256(read_answer(first, received, size)).hexdigest() == digest
        first.close()
        log = (nginx.dir / "access.log").read_text()
        assert log.count(f"GET {path}") == 1
