"""General settings through the real proxy: headers towards the origin,
time-outs and the upload buffer."""
import socket
import threading
import time

import pytest

from harness.peers import Nginx
from harness.client import get
from harness.config import document, entry, section
from harness.quillvane import Quillvane, free_port, wait_for


def general(*rules, **globals_):
    return section("general", *(entry("general", "rule", **rule) for rule in rules), **globals_)


RULE = dict(ctimeout="30", timeout="30", keeptimeout="30", maxdbuffer="1M", maxubuffer="1k",
            bufferwait="0", cportrange="", encodemime="", compressout=False,
            compressin="auto", xforwardedfor=False, via=False)


@pytest.fixture(scope="module", autouse=True)
def exchange_linked(tmp_path_factory):
    """These tests need the HTTP exchange with the origin."""
    directory = tmp_path_factory.mktemp("probe")
    with Nginx(directory / "nginx") as peer, Quillvane(directory / "proxy") as proxy:
        proxy.start()
        status, _, body = get(proxy, f"http://127.0.0.1:{peer.port}/index.html")
        if status == 501:
            pytest.skip("the HTTP exchange is not linked in yet")


@pytest.fixture
def nginx(tmp_path):
    with Nginx(tmp_path / "nginx") as peer:
        yield peer


def origin_headers(proxy, nginx, extra=""):
    status, _, body = get(proxy, f"http://127.0.0.1:{nginx.port}/headers", extra)
    assert status == 200
    return body.decode("latin-1").lower()


def test_headers_towards_the_origin_follow_the_rule(proxy_factory, nginx):
    client = "X-Forwarded-For: 10.9.9.9\r\nAccept-Encoding: identity\r\n"
    # No rule: no Via, the client's X-Forwarded-For passes unchanged, and
    # Accept-Encoding is removed.
    proxy = proxy_factory("plain", config=document()).start()
    seen = origin_headers(proxy, nginx, client)
    assert "via:" not in seen
    assert "x-forwarded-for: 10.9.9.9" in seen
    assert "accept-encoding" not in seen

    rule = dict(RULE, via=True, xforwardedfor=True, compressin="forced")
    proxy = proxy_factory("rule", config=document(general(rule))).start()
    seen = origin_headers(proxy, nginx, "X-Forwarded-For: 10.9.9.9\r\n")
    assert "\nvia: " in seen
    assert "x-forwarded-for: 127.0.0.1\r\n" in seen
    assert "accept-encoding: gzip, deflate" in seen

    # A client that takes gzip itself is left alone under "forced"; "auto"
    # keeps what the client sent.
    seen = origin_headers(proxy, nginx, "Accept-Encoding: gzip\r\n")
    assert "accept-encoding: gzip\r\n" in seen
    proxy = proxy_factory("auto", config=document(general(dict(RULE, compressin="auto")))).start()
    assert "accept-encoding: identity" in origin_headers(proxy, nginx, "Accept-Encoding: identity\r\n")


def test_rule_chosen_by_profile(proxy_factory, nginx):
    profiles = section("profiles", entry("profiles", "profile", requestheader="X-Team: red",
                                         addprofiles="red"))
    proxy = proxy_factory(config=document(profiles, general(dict(RULE, profiles="red", via=True),
                                                         dict(RULE, via=False)))).start()
    assert "\nvia: " in origin_headers(proxy, nginx, "X-Team: red\r\n")
    assert "\nvia: " not in origin_headers(proxy, nginx, "X-Team: blue\r\n")


class SilentOrigin:
    """Accepts connections and records when request bytes arrive, answering
    nothing until told to."""

    def __init__(self):
        self.port = free_port()
        self.server = socket.create_server(("127.0.0.1", self.port))
        self.received = b""
        self.answer = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.server.settimeout(60)
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(1)
            for _ in range(120):
                try:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.received += chunk
                except socket.timeout:
                    pass
                if self.answer.is_set():
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
                    break

    def close(self):
        self.answer.set()
        self.server.close()


@pytest.mark.parametrize("size,streamed", [(500, False), (5000, True)])
def test_upload_buffer_decides_buffered_or_streamed(proxy_factory, size, streamed):
    proxy = proxy_factory(config=document(general(dict(RULE, maxubuffer="1k")))).start()
    origin = SilentOrigin()
    try:
        sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
        head = (f"POST http://127.0.0.1:{origin.port}/up HTTP/1.1\r\nHost: x\r\n"
                f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()
        # All but the last byte of the body: a buffered body waits for it, a
        # streamed one is already on its way to the origin.
        sock.sendall(head + b"a" * (size - 1))
        if streamed:
            wait_for(lambda: b"a" * (size - 1) in origin.received, timeout=30,
                     what="streamed body at the origin")
        else:
            time.sleep(1)
            assert origin.received == b""
        sock.sendall(b"z")
        wait_for(lambda: origin.received.endswith(b"a" * (size - 1) + b"z"), timeout=30,
                 what="whole body at the origin")
        origin.answer.set()
        sock.close()
    finally:
        origin.close()


def test_time_outs_of_the_rule(proxy_factory, tmp_path):
    with Nginx(tmp_path / "nginx", extra_locations=(
            "location = /slower { default_type text/plain; echo_sleep 20; echo late; }")) as nginx:
        # Waiting for an answer is bounded by the rule's time-outs: a 1-second
        # rule gives up long before the origin's 20 seconds.
        proxy = proxy_factory("short", config=document(general(dict(RULE, ctimeout="1", timeout="1"))))
        proxy.start()
        started = time.monotonic()
        status, headers, body = get(proxy, f"http://127.0.0.1:{nginx.port}/slower")
        assert b"late" not in body
        assert time.monotonic() - started < 15

        proxy = proxy_factory("long", config=document(general(dict(RULE, ctimeout="30", timeout="30"))))
        proxy.start()
        status, headers, body = get(proxy, f"http://127.0.0.1:{nginx.port}/slow")
        assert status == 200 and b"slow done" in body


def test_compression_for_the_client_follows_the_mime_pattern(proxy_factory, nginx):
    import gzip
    url = f"http://127.0.0.1:{nginx.port}/headers"  # text/plain
    for pattern, encoded in (("^text/", True), ("^image/", False)):
        proxy = proxy_factory(pattern.strip("^/"), config=document(general(
            dict(RULE, compressout=True, encodemime=pattern)))).start()
        status, headers, body = get(proxy, url, "Accept-Encoding: gzip\r\n")
        assert status == 200
        assert (headers.get("content-encoding") == "gzip") == encoded, (pattern, headers)
        text = gzip.decompress(body) if encoded else body
        assert b"host:" in text.lower()
        # A client that takes no encoding gets the body as it is.
        status, headers, body = get(proxy, url)
        assert "content-encoding" not in headers


def test_forwarded_for_is_logged_only_from_trusted_proxies(proxy_factory, nginx):
    from harness.quillvane import access_log_line
    url = f"http://127.0.0.1:{nginx.port}/headers"
    for trusted, logged in (("", "127.0.0.1"), ("127.0.0.1", "192.0.2.7")):
        proxy = proxy_factory(trusted or "untrusted", config=document(
            general(RULE, trustedproxies=trusted))).start()
        status, headers, body = get(proxy, url + "?" + logged,
                                    "X-Forwarded-For: 198.51.100.1, 192.0.2.7\r\n")
        assert status == 200, (headers, body[:300])
        line = access_log_line(proxy, "/headers?" + logged)
        assert line.split()[2] == logged, line
