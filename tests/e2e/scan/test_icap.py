"""The ICAP client module against c-icap: its echo service and its
virus-scan service backed by clamd (home-made signatures)."""
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

from harness.client import Connection, fetch, get
from harness.config import document, entry, general_section, section
from harness.interface import HOST, form_token, interface_config, login, page
from harness.peers import EICAR, MARKER, CIcap, Clamd, Nginx, RecordingOrigin
from harness.quillvane import BIN, MODULES, access_fields, access_log_line, extended_record, wait_for
from harness.scripted import ScriptedPeer

LEVELS = ["-d", str(0x40000 | 0x400000 | 0x2000000 | 0x8000000)]

PAGES = {
    "clean.html": b"<html><body>" + b"an ordinary page of text. " * 40 + b"</body></html>\n",
    "marker.txt": b"hello " + MARKER + b" bye\n",
    "eicar.com": EICAR,
    # Larger than any preview: the rest is sent only after 100 Continue.
    "large.bin": bytes(range(256)) * 4096,
    "fruit.txt": b"an apple a day\n",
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
    modules = proxy.module_dir
    modules.mkdir(exist_ok=True)
    for file in ("libicap.so", "icap.xml"):
        shutil.copyfile(MODULES / file, modules / file)
        os.chmod(modules / file, 0o644)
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


def test_signatures_get_the_servers_page_through_the_virus_scan_service(proxy_factory, nginx,
                                                                       cicap):
    proxy = icap_proxy(proxy_factory, server(cicap.port, "/avscan"))
    status, headers, body = get(proxy, f"{nginx.url}/clean.html")
    assert (status, body) == (200, PAGES["clean.html"])
    for name, virus in (("eicar.com", "Test.EICAR.HDB.UNOFFICIAL"),
                        ("marker.txt", "Test.Marker.NDB.UNOFFICIAL")):
        # The answer's encapsulated response is what the client gets.
        status, headers, body = get(proxy, f"{nginx.url}/{name}")
        assert status == 403 and "x-template" not in headers, (status, headers)
        assert PAGES[name] not in body
        assert b"VIRUS FOUND" in body and virus.encode() in body, body[-400:]
        record = access_fields(access_log_line(proxy, "/" + name))
        assert (record["cachecode"], record["status"], record["peer"]) == (
            "TCP_DENIED", "403", "quillvane"), record
        assert f"RESPMOD: virus {virus} found by 127.0.0.1/avscan" in proxy.log_text()
        fields = extended_record(proxy, "/" + name)
        assert fields["reason"] == virus and fields["filter"].startswith("ICAP/'CI0001"), fields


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


def read_icap_request(conn):
    """One ICAP request from the proxy: its header and, unless it has none,
    its body up to the last chunk (or the rest of a body after a preview);
    None when the proxy closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        block = conn.recv(65536)
        if not block:
            return None
        data += block
    if b"null-body" not in data and not data.startswith(b"OPTIONS"):
        # Up to the last chunk, after the data of the one before.
        while not data.endswith((b"\r\n0\r\n\r\n", b"0; ieof\r\n\r\n")) and data != b"0\r\n\r\n":
            block = conn.recv(65536)
            if not block:
                return None
            data += block
    return data


def encapsulated_body(request):
    """The HTTP body an ICAP request carries, its chunks joined."""
    head, _, rest = request.partition(b"\r\n\r\n")
    offsets = dict(part.strip().split("=") for part in
                   head.decode().split("Encapsulated:")[1].split("\r\n")[0].split(","))
    chunks, body = rest[int(offsets.get("res-body", offsets.get("req-body", len(rest)))):], b""
    while chunks:
        size_line, _, chunks = chunks.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        body, chunks = body + chunks[:size], chunks[size + 2:]
    return body


def icap_200(http_head, body=b"", lines=b""):
    """An answer of status 200 carrying `http_head` (and `body`) as the new
    response."""
    if body:
        encapsulated = b"res-hdr=0, res-body=%d" % len(http_head)
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    else:
        encapsulated = b"res-hdr=0, null-body=%d" % len(http_head)
    return (b"ICAP/1.0 200 OK\r\nISTag: \"qv\"\r\n" + lines + b"Encapsulated: " + encapsulated +
            b"\r\n\r\n" + http_head + body)


class ScriptedIcap(ScriptedPeer):
    """An ICAP server played by hand: OPTIONS offers `preview` bytes (no
    preview when None); every other request is recorded and answered with
    what `answer(request)` gives, or, when it gives None, with silence until
    the proxy closes the connection."""

    def __init__(self, answer, preview=None):
        self.answer = answer
        self.preview = preview
        self.requests = []
        super().__init__(threaded=True, timeout=180)

    def handle(self, conn):
        while (request := read_icap_request(conn)) is not None:
            if request.startswith(b"OPTIONS"):
                preview = b"" if self.preview is None else b"Preview: %d\r\n" % self.preview
                conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"qv\"\r\n" +
                             preview + b"Encapsulated: null-body=0\r\n\r\n")
                continue
            self.requests.append(request)
            reply = self.answer(request)
            if reply is None:
                while conn.recv(65536):
                    pass
                return
            conn.sendall(reply)


BLOCK_PAGE = b"<html><body>refused by the ICAP server</body></html>"
ANSWERS = {
    # name: (answer, expected status, expected body, log line)
    "the server's page for a named virus": (
        icap_200(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n", BLOCK_PAGE,
                 b"X-Virus-ID: Bad \"quoted\" thing\r\n"),
        403, BLOCK_PAGE, "RESPMOD: response modified"),
    "a response header that does not parse": (
        icap_200(b"this is no status line\r\n\r\n", BLOCK_PAGE),
        200, PAGES["clean.html"], "RESPMOD: parsing header from ICAP server"),
    "a named virus without a page": (
        b"ICAP/1.0 200 OK\r\nISTag: \"qv\"\r\nX-Virus-ID: Bad.Thing\r\n"
        b"Encapsulated: null-body=0\r\n\r\n",
        200, b"Bad.Thing", "RESPMOD: virus Bad.Thing found by 127.0.0.1/scripted"),
}


@pytest.mark.parametrize("case", ANSWERS)
def test_what_a_200_answer_carries_is_applied_or_the_original_passes(proxy_factory, nginx, case):
    answer, status, body, line = ANSWERS[case]
    with ScriptedIcap(lambda request: answer) as icap_server:
        proxy = icap_proxy(proxy_factory, server(icap_server.port, "/scripted"))
        url = f"{nginx.url}/clean.html?{len(case)}"
        got_status, headers, got_body = get(proxy, url)
        assert got_status == status and body in got_body, (got_status, got_body[:300])
        assert line in proxy.log_text()
        record = access_fields(access_log_line(proxy, "/clean.html"))
        fields = extended_record(proxy, "/clean.html")
        if status == 200 and body == PAGES["clean.html"]:
            assert (record["cachecode"], record["status"]) == ("TCP_MISS", "200"), record
            return
        assert (record["cachecode"], record["status"], record["peer"]) == (
            "TCP_DENIED", "403", "quillvane"), record
        # Quotes and blanks of the server's texts do not reach the log raw.
        assert fields["filter"] == "ICAP/'qv'/RESPMOD", fields
        assert fields["reason"] in ("Bad_'quoted'_thing", "Bad.Thing"), fields
        if b"Bad.Thing" in body:
            assert headers.get("x-template") == "virus"


def test_a_server_silent_after_100_continue_costs_one_deadline_and_no_resend(proxy_factory,
                                                                             nginx):
    def answer(request):
        # The preview gets 100 Continue; the rest of the body, nothing.
        return b"ICAP/1.0 100 Continue\r\n\r\n" if request.startswith(b"RESPMOD") else None

    with ScriptedIcap(answer, preview=16) as icap_server:
        proxy = icap_proxy(proxy_factory, server(icap_server.port, "/silent"))
        started = time.monotonic()
        status, headers, body = fetch(proxy, f"{nginx.url}/clean.html", timeout=200)
        elapsed = time.monotonic() - started
        # The original passes after the one deadline of the exchange.
        assert (status, body) == (200, PAGES["clean.html"])
        assert 55 <= elapsed < 100, elapsed
        assert len(icap_server.requests) == 2, icap_server.requests
        assert icap_server.requests[0].startswith(b"RESPMOD")
        log = proxy.log_text()
        assert f"RESPMOD: no answer from 127.0.0.1:{icap_server.port} within 60 seconds" in log
        assert "looping!" not in log


def test_the_server_sees_the_response_as_the_rewrite_rules_left_it(proxy_factory, nginx):
    def answer(request):
        seen = encapsulated_body(request)
        return icap_200(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
                        b"server saw [" + seen + b"] and adds apple")

    rewrite = section("rewrite", entry("rewrite", "rule", pattern="apple", replacement="pear",
                                       applies=4), enabled=True)
    with ScriptedIcap(answer) as icap_server:
        proxy = icap_proxy(proxy_factory, server(icap_server.port, "/order"), extra=(rewrite,))
        status, headers, body = get(proxy, f"{nginx.url}/fruit.txt")
        # Rewritten before the server saw it; the server's own words after
        # it stand as it sent them.
        assert (status, body) == (200, b"server saw [an pear a day\n] and adds apple")
        assert len(icap_server.requests) == 1


def test_a_request_whose_body_the_server_replaced_is_not_read_again(proxy_factory, nginx,
                                                                    cicap):
    # The echo service answers every second request with a body with its
    # copy (200) and the others with 204: two rounds meet both.
    deny = section("url-filtering", entry("url-filtering", "deny", file_="^/denied"),
                   enabled=True, allowfirst=False)
    proxy = icap_proxy(proxy_factory, server(cicap.port, "/echo", mode="reqmod"),
                       extra=(deny,))
    upload = b"twenty bytes of body"
    for round_ in range(2):
        with Connection(proxy.port, timeout=8) as client:
            # The refusal comes after the server replaced the request, and
            # the pipelined request behind the body is answered, not read as
            # a body.
            client.send(f"POST {nginx.url}/denied HTTP/1.1\r\nHost: x\r\n"
                        f"Content-Length: {len(upload)}\r\n\r\n".encode() + upload +
                        f"GET {nginx.url}/clean.html?{round_} HTTP/1.1\r\nHost: x\r\n\r\n"
                        .encode())
            refused = client.read_response()
            assert refused.headers.get("x-template") == "blocked", refused.raw[:300]
            following = client.read_response()
            assert (following.status, following.body) == (200, PAGES["clean.html"])
    assert "REQMOD: request ok but uselessly modified" in proxy.log_text()


class OneShotIcap(ScriptedPeer):
    """An ICAP server that answers one request per connection (OPTIONS
    without a preview, then 204) and closes a kept-alive connection on the
    next request without answering, as a server ending idle connections
    does at that moment."""

    def __init__(self):
        self.methods = []
        # Long enough for a loaded machine; the proxy's end closes it.
        super().__init__(backlog=8, timeout=60)

    def handle(self, conn):
        try:
            first = read_icap_request(conn)
            if first is None:
                return
            self.methods.append(first.split(b" ", 1)[0].decode())
            if first.startswith(b"OPTIONS"):
                conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nISTag: \"one\"\r\n"
                             b"Encapsulated: null-body=0\r\n\r\n")
            else:
                conn.sendall(b"ICAP/1.0 204 No Content\r\nISTag: \"one\"\r\n\r\n")
            second = read_icap_request(conn)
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


def test_the_default_run_loads_the_icap_client_and_an_entry_from_the_interface_scans(
        proxy_factory, nginx, cicap):
    # No -m: the program looks in the build's module directory beside it.
    proxy = proxy_factory(config=interface_config(), args=LEVELS)
    proxy.module_dir = None
    proxy.start()
    assert f"loaded {MODULES / 'libicap.so'}" in proxy.log_text()
    assert "cannot read module directory" not in proxy.output()
    cookie = login(proxy)
    fields = (f"token={form_token(proxy, cookie)}&section=icap&subsection=server&action=add"
              f"&F0=true&F1=c-icap&F2=&F3=127.0.0.1&F4=/avscan&F5={cicap.port}&F6_respmod=on")
    _, _, body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", fields)
    assert "Changed in the running configuration" in body, body[-600:]
    status, headers, body = get(proxy, f"{nginx.url}/marker.txt?interface")
    assert status == 403 and b"VIRUS FOUND" in body and PAGES["marker.txt"] not in body
    assert "RESPMOD: virus Test.Marker.NDB.UNOFFICIAL found by 127.0.0.1/avscan" in \
        proxy.log_text()


def build_directory():
    """The build tree of the program under test (where CMakeCache.txt is)."""
    for directory in pathlib.Path(BIN).resolve().parents:
        if (directory / "CMakeCache.txt").exists():
            return directory
    raise AssertionError(f"no build tree above {BIN}")


def test_an_installed_proxy_finds_its_icap_client(proxy_factory, nginx, cicap, tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(build_directory()), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    installed = {path.relative_to(prefix).as_posix() for path in prefix.rglob("*")
                 if path.is_file()}
    assert {"bin/quillvane", "lib/quillvane/modules/libicap.so", "lib/quillvane/modules/icap.xml",
            "share/quillvane/section.xml", "etc/quillvane/quillvane.xml",
            "share/doc/quillvane/README.md", "share/doc/quillvane/scanning.md"} <= installed
    config = prefix / "etc/quillvane/quillvane.xml"
    assert config.stat().st_mode & 0o777 == 0o600
    # The operator's configuration stays as it is when installing again.
    config.write_text(document(general_section(), icap(server(cicap.port, "/avscan"))))
    again = subprocess.run(["cmake", "--install", str(build_directory()), "--prefix", str(prefix)],
                           capture_output=True, text=True, timeout=300)
    assert again.returncode == 0 and "/avscan" in config.read_text(), again.stdout

    proxy = proxy_factory(args=LEVELS)
    proxy.binary = str(prefix / "bin/quillvane")
    proxy.schema, proxy.config, proxy.module_dir = (prefix / "share/quillvane/section.xml", config,
                                                    None)
    proxy.start()
    assert f"loaded {prefix / 'lib/quillvane/modules/libicap.so'}" in proxy.log_text()
    status, headers, body = get(proxy, f"{nginx.url}/marker.txt?installed")
    assert status == 403 and b"VIRUS FOUND" in body
    status, headers, body = get(proxy, f"{nginx.url}/clean.html?installed")
    assert (status, body) == (200, PAGES["clean.html"])
