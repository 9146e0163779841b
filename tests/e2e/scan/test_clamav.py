"""Response bodies scanned by a real clamd (home-made signature database),
over TCP and over its Unix socket."""
import struct
import threading

import pytest

from harness.client import Connection, get
from harness.config import document, entry, general_section, section
from harness.peers import EICAR, MARKER, OK_MARKER, Clamd, Nginx
from harness.quillvane import access_fields, access_log_line, extended_record, wait_for
from harness.scripted import ScriptedPeer

PAGES = {
    "clean.html": b"<html><body>nothing to see here</body></html>\n",
    "marker.txt": b"hello " + MARKER + b" bye\n",
    "eicar.com": EICAR,
    # A signature whose name begins with "OK" like the clean answer.
    "oknamed.txt": b"hello " + OK_MARKER + b" bye\n",
    # Over the small stream limit of the second clamd: it answers ERROR.
    "big.bin": bytes(range(256)) * 64,
}
VIRUSES = {"marker.txt": "Test.Marker.NDB.UNOFFICIAL FOUND",
           "eicar.com": "Test.EICAR.HDB.UNOFFICIAL FOUND",
           "oknamed.txt": "OKTest.Sample.UNOFFICIAL FOUND"}
LEVELS = ["-d", str(0x10000 | 0x2000000 | 0x8000000)]


@pytest.fixture(scope="module")
def nginx():
    with Nginx(extra_locations="location /fresh/ { expires 1h; }\n") as peer:
        (peer.www / "fresh").mkdir()
        for name, body in PAGES.items():
            (peer.www / name).write_bytes(body)
            (peer.www / "fresh" / name).write_bytes(body)
        yield peer


@pytest.fixture(scope="module")
def clamd():
    with Clamd() as peer:
        yield peer


def clamav(host, port=3310, **globals_):
    return section("clamav", entry("clamav", "rule"), enabled=True, host=host, port=port,
                   **globals_)


def scanning_proxy(proxy_factory, host, port=3310, name="proxy", **globals_):
    return proxy_factory(name, config=document(general_section(), clamav(host, port, **globals_)),
                         args=LEVELS).start()


@pytest.mark.parametrize("over", ["tcp", "unix"])
def test_clean_passes_and_signatures_are_refused(proxy_factory, nginx, clamd, over):
    host, port = ("127.0.0.1", clamd.port) if over == "tcp" else (str(clamd.socket_path), 1)
    proxy = scanning_proxy(proxy_factory, host, port)
    with Connection(proxy.port) as client:
        for name in ("clean.html", "marker.txt", "eicar.com", "oknamed.txt", "big.bin"):
            client.send(f"GET {nginx.url}/{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            response = client.read_response()
            if name in ("clean.html", "big.bin"):
                assert (response.status, response.body) == (200, PAGES[name])
                assert "x-template" not in response.headers
                continue
            # The virus page, and the connection stays usable.
            assert (response.status, response.headers["x-template"]) == (200, "virus")
            assert int(response.headers["content-length"]) == len(response.body)
            assert PAGES[name] not in response.raw
            virus = VIRUSES[name].encode()
            assert b"ClamAV detected" in response.body and virus in response.body
    for name, virus in VIRUSES.items():
        record = access_fields(access_log_line(proxy, "/" + name))
        assert (record["cachecode"], record["status"], record["peer"]) == (
            "TCP_DENIED", "403", "quillvane"), record
        fields = extended_record(proxy, "/" + name)
        assert (fields["status"], fields["filter"], fields["reason"]) == ("403", "ClamAV", virus)
        assert f"ClamAV: detected {virus} virus" in proxy.log_text()
    # One session served every scan of the connection.
    log = proxy.log_text()
    assert log.count("Created new clam connection") == 1, log
    assert log.count("Idle clam connection found in pool") == 4


def test_bypass_and_disabled_rule_skip_the_scan(proxy_factory, nginx, clamd):
    config = document(general_section(), section(
        "clamav", entry("clamav", "rule", enabled=False), enabled=True, host="127.0.0.1",
        port=clamd.port))
    proxy = proxy_factory(config=config, args=LEVELS).start()
    status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
    assert (status, body) == (200, PAGES["marker.txt"])
    assert "clam connection" not in proxy.log_text()


def test_an_unreachable_daemon_lets_responses_through(proxy_factory, nginx, tmp_path):
    proxy = scanning_proxy(proxy_factory, str(tmp_path / "no-such.sock"))
    status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
    assert (status, body) == (200, PAGES["marker.txt"])
    record = access_fields(access_log_line(proxy, "/marker.txt"))
    assert record["status"] == "200"
    wait_for(lambda: "ClamAV: failed to check file for viruses" in proxy.log_text(), timeout=10,
             what="the fail-open line")
    assert f"ClamAV: Please Verify that ClamAV is listening on {tmp_path / 'no-such.sock'}" in \
        proxy.log_text()


def test_over_the_stream_limit_the_response_passes(proxy_factory, nginx):
    # clamd refuses a stream over its limit (an ERROR answer, or it closes
    # while the body is still being written): either way a failure.
    with Clamd(stream_max="1K") as small:
        proxy = scanning_proxy(proxy_factory, "127.0.0.1", small.port)
        for _ in range(2):
            status, headers, body = get(proxy, f"{nginx.url}/big.bin")
            assert (status, body) == (200, PAGES["big.bin"])
            assert "x-template" not in headers
        log = proxy.log_text()
        assert log.count("ClamAV: failed to check file for viruses") == 2
        assert "detected" not in log
        assert "Idle clam connection found in pool" not in log


class ErrorClamd(ScriptedPeer):
    """A clamd stand-in that reads a whole INSTREAM and answers with
    `answer` (an error line, as clamd sends when it cannot scan); with a
    `gate`, only once the gate is opened (`streamed` is set meanwhile)."""

    def __init__(self, directory, answer, gate=None):
        self.path = str(directory / "error-clamd.sock")
        self.answer = answer
        self.gate = gate
        self.streamed = threading.Event()
        super().__init__(unix_path=self.path, backlog=4, timeout=5)

    def handle(self, conn):
        stream = conn.makefile("rb")
        try:
            assert stream.readline() == b"nIDSESSION\n"
            while stream.readline() == b"nINSTREAM\n":
                while True:
                    (length,) = struct.unpack("!I", stream.read(4))
                    if length == 0:
                        break
                    stream.read(length)
                self.streamed.set()
                if self.gate:
                    self.gate.wait(30)
                conn.sendall(self.answer)
        except (AssertionError, struct.error):
            pass


@pytest.mark.parametrize("answer", [b"1: INSTREAM size limit exceeded. ERROR\n",
                                    b"1: stream: Can't allocate memory ERROR\n"])
def test_an_error_reply_is_a_failure_not_a_virus(proxy_factory, nginx, tmp_path, answer):
    daemon = ErrorClamd(tmp_path, answer)
    try:
        proxy = scanning_proxy(proxy_factory, daemon.path)
        for _ in range(2):
            status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
            assert (status, body) == (200, PAGES["marker.txt"])
            assert "x-template" not in headers
        log = proxy.log_text()
        assert f"ClamAV response: {answer.decode().strip()}" in log
        assert log.count("ClamAV: failed to check file for viruses") == 2
        assert "detected" not in log
        # A session that answered ERROR is not used again.
        assert log.count("Created new clam connection") == 2
    finally:
        daemon.close()


def test_a_restarted_daemon_gets_a_fresh_session(proxy_factory, nginx):
    with Clamd() as daemon:
        proxy = scanning_proxy(proxy_factory, "127.0.0.1", daemon.port)
        status, headers, body = get(proxy, f"{nginx.url}/clean.html")
        assert body == PAGES["clean.html"]
        daemon.stop()
        daemon.start()
        status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
        assert headers.get("x-template") == "virus"
        assert "failed to check file for viruses" not in proxy.log_text()


def test_a_copy_scanned_clean_is_answered_from_the_cache_unscanned(proxy_factory, nginx, clamd):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    config = document(general_section(), clamav("127.0.0.1", clamd.port),
                      section("cache", refresh, maxsize="16M"))
    proxy = proxy_factory(config=config, args=["-d", str(0x10000 | 0x800 | 0x2000000 | 0x8000000)])
    proxy.start()
    scans = lambda: proxy.log_text().count("clam connection found in pool")
    for round_ in range(3):
        status, headers, body = get(proxy, f"{nginx.url}/fresh/clean.html")
        assert (status, body) == (200, PAGES["clean.html"])
        if round_ == 0:
            assert headers.get("x-cache", "").startswith("MISS"), headers
        else:
            assert headers.get("x-cache", "").startswith("HIT"), headers
    # Scanned once, when it was fetched; the copy carries the mark.
    assert scans() == 1
    assert "ClamAV: cached file already checked for viruses" in proxy.log_text()
    # A refused response is never kept.
    for _ in range(2):
        status, headers, body = get(proxy, f"{nginx.url}/fresh/marker.txt")
        assert headers.get("x-template") == "virus"
    assert scans() == 3


def test_a_slow_daemon_delays_only_its_own_request(proxy_factory, nginx, tmp_path):
    import threading
    gate = threading.Event()
    daemon = ErrorClamd(tmp_path, b"1: stream: OK\n", gate)
    results = []
    try:
        proxy = scanning_proxy(proxy_factory, daemon.path)
        slow = threading.Thread(target=lambda: results.append(get(proxy, f"{nginx.url}/clean.html")))
        slow.start()
        assert daemon.streamed.wait(30)
        # While the scan waits for the daemon, other clients are served.
        for _ in range(3):
            with Connection(proxy.port) as client:
                client.send(f"HEAD {nginx.url}/clean.html HTTP/1.1\r\nHost: x\r\n"
                            f"Connection: close\r\n\r\n".encode())
                assert client.read_response(head_request=True).status == 200
        assert slow.is_alive() and not results
        gate.set()
        slow.join(30)
        status, headers, body = results[0]
        assert (status, body) == (200, PAGES["clean.html"])
    finally:
        gate.set()
        daemon.close()
