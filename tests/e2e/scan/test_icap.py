"""The ICAP client module against c-icap: its echo service and its
virus-scan service backed by clamd (home-made signatures)."""
import os
import pathlib
import shutil
import socket
import threading

import pytest

from harness.client import Connection, fetch, get
from harness.config import document, entry, general_section, section
from harness.peers import EICAR, MARKER, CIcap, Clamd, Nginx, RecordingOrigin
from harness.quillvane import BIN, access_fields, access_log_line, wait_for
from harness.scripted import ScriptedPeer

MODULE = pathlib.Path(BIN).parent / "libicap.so"
SCHEMA = pathlib.Path(__file__).resolve().parents[3] / "modules" / "icap" / "icap.xml"
LEVELS = ["-d", str(0x40000 | 0x400000 | 0x2000000 | 0x8000000)]

PAGES = {
    "clean.html": b"<html><body>" + b"an ordinary page of text. " * 40 + b"</body></html>\n",
    "marker.txt": b"hello " + MARKER + b" bye\n",
    "eicar.com": EICAR,
    # Larger than any preview: the rest is sent only after 100 Continue.
    "large.bin": bytes(range(256)) * 4096,
}


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        for name, body in PAGES.items():
            (peer.www / name).write_bytes(body)
        yield peer


@pytest.fixture(scope="module")
def clamd():
    with Clamd() as peer:
        yield peer


@pytest.fixture(scope="module")
def cicap(clamd):
    with CIcap(clamd) as peer:
        yield peer


def icap(*servers, enabled=True):
    return section("icap", *servers, enabled=enabled)


def server(port, service, mode="respmod", host="127.0.0.1"):
    return entry("icap", "server", host=host, port=port, service=service, mode=mode)


def icap_proxy(proxy_factory, *servers, name="proxy", maxubuffer=None, extra=()):
    general = general_section(maxubuffer=maxubuffer) if maxubuffer else general_section()
    proxy = proxy_factory(name, config=document(general, icap(*servers), *extra), args=LEVELS)
    modules = proxy.dir / "modules"
    modules.mkdir(exist_ok=True)
    shutil.copyfile(MODULE, modules / "libicap.so")
    os.chmod(modules / "libicap.so", 0o644)
    shutil.copyfile(SCHEMA, modules / "icap.xml")
    proxy.start()
    assert f"loaded {modules / 'libicap.so'}" in proxy.log_text()
    return proxy


def test_clean_pages_pass_the_echo_service_byte_identical(proxy_factory, nginx, cicap):
    proxy = icap_proxy(proxy_factory, server(cicap.port, "/echo"))
    before = len(cicap.received())
    with Connection(proxy.port) as client:
        for name in ("clean.html", "large.bin", "large.bin", "clean.html"):
            # Fresh URLs: no answer comes from the cache.
            client.send(f"GET {nginx.url}/{name}?{len(name)}-{before} HTTP/1.1\r\nHost: x\r\n\r\n"
                        .encode())
            response = client.read_response()
            assert (response.status, response.body) == (200, PAGES[name])
            before += 1
    log = proxy.log_text()
    assert "preview size set to: 1024" in log
    assert "RESPMOD: sent preview 1024 of %d" % len(PAGES["large.bin"]) in log
    # The echo service takes turns: one request it echoes whole (200), the
    # next it lets pass with 204 after the preview, and that one never sent
    # the rest of its body to the server.
    assert "RESPMOD: 204 no modification needed" in log
    assert "RESPMOD: response modified" in log
    records = wait_for(lambda: [r for r in cicap.received() if r[1] == "RESPMOD"][-4:] or None,
                       timeout=10, what="c-icap records")
    large = sorted(n for n in (records[1][2], records[2][2]))
    assert large[0] < 4096 and large[1] > len(PAGES["large.bin"]), records


def test_signatures_are_refused_through_the_virus_scan_service(proxy_factory, nginx, cicap):
    proxy = icap_proxy(proxy_factory, server(cicap.port, "/avscan"))
    status, headers, body = get(proxy, f"{nginx.url}/clean.html")
    assert (status, body) == (200, PAGES["clean.html"])
    for name, virus in (("eicar.com", "Test.EICAR.HDB.UNOFFICIAL"),
                        ("marker.txt", "Test.Marker.NDB.UNOFFICIAL")):
        status, headers, body = get(proxy, f"{nginx.url}/{name}")
        assert (status, headers.get("x-template")) == (200, "virus")
        assert PAGES[name] not in body
        assert b"ICAP detected" in body and virus.encode() in body, body[-400:]
        record = access_fields(access_log_line(proxy, "/" + name))
        assert (record["cachecode"], record["status"], record["peer"]) == (
            "TCP_DENIED", "403", "quillvane"), record
        assert f"RESPMOD: virus {virus} found by 127.0.0.1/avscan" in proxy.log_text()
    extended = proxy.extended_log.read_text()
    assert '"ICAP/\'CI0001' in extended or "ICAP/'CI0001" in extended, extended[-600:]


def test_an_upload_with_a_signature_is_refused_before_the_origin(proxy_factory, cicap):
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
                         b"Connection: close\r\n\r\nstored",
                         lambda data: data.endswith(b"plain words")) as origin:
        proxy = icap_proxy(proxy_factory, server(cicap.port, "/avscan", mode="reqmod,respmod"))
        upload = b"--x\r\n" + MARKER + b"\r\n--x--\r\n"
        status, headers, body = fetch(proxy, origin.url + "/upload", "POST", upload,
                                      {"Content-Type": "application/octet-stream"})
        assert status == 403 and b"VIRUS FOUND" in body, body[:300]
        assert origin.received == []
        assert "REQMOD: request modified" in proxy.log_text()
        record = access_fields(access_log_line(proxy, "/upload"))
        assert (record["cachecode"], record["status"], record["peer"]) == (
            "TCP_DENIED", "403", "quillvane"), record
        assert "Test.Marker.NDB.UNOFFICIAL" in proxy.extended_log.read_text()
        status, headers, body = fetch(proxy, origin.url + "/upload", "POST", b"plain words",
                                      {"Content-Type": "text/plain"})
        assert (status, body) == (200, b"stored")
        assert len(origin.received) == 1 and origin.received[0].endswith(b"plain words")


def test_a_streamed_upload_over_the_buffer_goes_unscanned(proxy_factory, cicap):
    # Over the upload buffer the body is streamed to the origin as it
    # arrives: REQMOD sees the request without its body (null-body).
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"
                         b"Connection: close\r\n\r\nstored",
                         lambda data: data.endswith(b"--x--\r\n")) as origin:
        proxy = icap_proxy(proxy_factory, server(cicap.port, "/avscan", mode="reqmod"),
                           maxubuffer="1K")
        upload = b"--x\r\n" + MARKER + b"\r\n" + b"p" * 4096 + b"\r\n--x--\r\n"
        status, headers, body = fetch(proxy, origin.url + "/upload", "POST", upload,
                                      {"Content-Type": "application/octet-stream"})
        assert (status, body) == (200, b"stored")
        assert origin.received and origin.received[0].endswith(upload)


def test_a_server_that_is_down_or_answers_garbage_fails_open(proxy_factory, nginx):
    garbage = socket.socket()
    garbage.bind(("127.0.0.1", 0))
    garbage.listen(8)
    stop = threading.Event()

    def answer_garbage():
        garbage.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = garbage.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    # Garbage as soon as something arrives; then everything
                    # else is read until the proxy closes, so that no reset
                    # cuts its writes short.
                    conn.recv(65536)
                    conn.sendall(b"this is not ICAP at all\r\n\r\n")
                    while conn.recv(65536):
                        pass
                except OSError:
                    pass

    worker = threading.Thread(target=answer_garbage)
    worker.start()
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    down_port = closed.getsockname()[1]
    closed.close()
    try:
        proxy = icap_proxy(proxy_factory, server(down_port, "/echo"),
                           server(garbage.getsockname()[1], "/echo"))
        status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
        assert (status, body) == (200, PAGES["marker.txt"])
        log = proxy.log_text()
        assert f"icap: connection to 127.0.0.1:{down_port} failed" in log
        assert "no response for OPTIONS query" in log
        assert "RESPMOD: parsing header from ICAP server" in log
    finally:
        stop.set()
        worker.join()
        garbage.close()


class OneShotIcap(ScriptedPeer):
    """An ICAP server that answers one request per connection (OPTIONS
    without a preview, then 204) and closes a kept-alive connection on the
    next request without answering, as a server ending idle connections
    does at that moment."""

    def __init__(self):
        self.methods = []
        # Long enough for a loaded machine; the proxy's end closes it.
        super().__init__(backlog=8, timeout=60)

    @staticmethod
    def read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            block = conn.recv(65536)
            if not block:
                return None
            data += block
        if b"null-body" not in data and not data.startswith(b"OPTIONS"):
            # Up to the last chunk, after the data of the one before.
            while not data.endswith((b"\r\n0\r\n\r\n", b"0; ieof\r\n\r\n")):
                block = conn.recv(65536)
                if not block:
                    return None
                data += block
        return data

    def handle(self, conn):
        try:
            first = self.read_request(conn)
            if first is None:
                return
            self.methods.append(first.split(b" ", 1)[0].decode())
            if first.startswith(b"OPTIONS"):
                conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nISTag: \"one\"\r\n"
                             b"Encapsulated: null-body=0\r\n\r\n")
            else:
                conn.sendall(b"ICAP/1.0 204 No Content\r\nISTag: \"one\"\r\n\r\n")
            second = self.read_request(conn)
            if second is not None:
                self.methods.append("dropped " + second.split(b" ", 1)[0].decode())
            else:
                self.methods.append("closed by the proxy")
        except OSError as error:
            self.methods.append(f"error {error}")


def test_a_pooled_connection_that_fails_is_retried_once_on_a_fresh_one(proxy_factory, nginx):
    server_ = OneShotIcap()
    proxy = None
    try:
        proxy = icap_proxy(proxy_factory, server(server_.port, "/one"))
        for _ in range(2):
            status, headers, body = get(proxy, f"{nginx.url}/clean.html")
            assert (status, body) == (200, PAGES["clean.html"])
        log = proxy.log_text()
        assert log.count("RESPMOD: looping!") == 2
        assert log.count("RESPMOD: 204 no modification needed") == 2
        assert server_.methods == ["OPTIONS", "dropped RESPMOD", "RESPMOD", "dropped RESPMOD",
                                   "RESPMOD"], server_.methods
    finally:
        if proxy:
            proxy.stop()
        server_.close()


def test_cached_copies_are_not_answered_past_the_icap_server(proxy_factory, nginx, cicap):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    # The ICAP server sees the responses of requests with the "scan" profile.
    profiles = section("profiles", entry("profiles", "profile", requestheader="X-Scan: yes",
                                         addprofiles="scan"))
    scanned = entry("icap", "server", host="127.0.0.1", port=cicap.port, service="/echo",
                    mode="respmod", profiles="scan")
    proxy = icap_proxy(proxy_factory, scanned,
                       extra=(profiles, section("cache", refresh, maxsize="16M")))
    url = f"{nginx.url}/clean.html?cached"
    # Stored while no ICAP rule applied; answered from the cache then.
    for expected in ("MISS", "HIT"):
        status, headers, body = get(proxy, url)
        assert (status, body) == (200, PAGES["clean.html"])
        assert headers.get("x-cache", "").startswith(expected), headers
    # The server never saw that copy: a request it would see is not answered
    # from the cache.
    before = len([r for r in cicap.received() if r[1] == "RESPMOD"])
    status, headers, body = get(proxy, url, "X-Scan: yes\r\n")
    assert (status, body) == (200, PAGES["clean.html"])
    assert not headers.get("x-cache", "").startswith("HIT"), headers
    wait_for(lambda: len([r for r in cicap.received() if r[1] == "RESPMOD"]) == before + 1,
             timeout=10, what="the RESPMOD of the scanned request")
