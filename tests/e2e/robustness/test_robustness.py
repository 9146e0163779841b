"""Hostile clients against one running proxy: slow headers, oversized
headers, request-smuggling framings, requests that name the proxy itself,
thousands of short connections and clients that vanish mid-body.

Each case checks that the proxy answers or closes cleanly, that it keeps
serving an honest client, and that its threads and descriptors come back
down afterwards. The proxy is the sanitizer build: anything AddressSanitizer
or UBSan reports in its output fails the case that caused it.
"""
import os
import socket
import struct
import threading
import time

import pytest

from harness.client import read_until_close, status_lines
from harness.peers import Nginx
from harness.quillvane import Quillvane, free_port, wait_for

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "System Unstable")
# Descriptors the proxy may hold beyond its idle count once a storm is over
# (pooled upstream sockets, a log reopened, a worker finishing its close).
FD_SLACK = 16


def proc_threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# Reads end at close, after 20 s without data, or at 1 MiB.
READ_LIMIT = 1 << 20


class Probe:
    """An honest client: one absolute-form GET for nginx's index page. The
    answer it got first (200 once the proxy fetches from origins, a
    connection-failure page before) is what every later probe must get."""

    def __init__(self, proxy_port, origin):
        self.proxy_port = proxy_port
        self.request = (f"GET {origin.url}/index.html HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                        "Connection: close\r\n\r\n").encode()
        self.expected = None

    def status(self):
        with socket.create_connection(("127.0.0.1", self.proxy_port), timeout=20) as sock:
            sock.sendall(self.request)
            lines = status_lines(read_until_close(sock, 20, READ_LIMIT))
        return lines[0] if lines else b"(nothing)"

    def check(self):
        got = self.status()
        if self.expected is None:
            self.expected = got
        assert got == self.expected, f"honest client got {got!r}, earlier {self.expected!r}"


@pytest.fixture(scope="module")
def origin():
    with Nginx() as nginx:
        yield nginx


@pytest.fixture(scope="module")
def running(tmp_path_factory, origin):
    proxy = Quillvane(tmp_path_factory.mktemp("robustness") / "proxy").start()
    probe = Probe(proxy.port, origin)
    probe.check()
    time.sleep(1.5)  # idle workers end after a second
    baseline = {"fds": proc_fds(proxy.proc.pid), "threads": proc_threads(proxy.proc.pid)}
    yield proxy, probe, baseline
    status = proxy.stop()
    output = proxy.output()
    for mark in SANITIZER_MARKS:
        assert mark not in output, output[output.find(mark) - 2000:output.find(mark) + 4000]
    assert status == 0, output[-4000:]


@pytest.fixture
def proxy(running):
    """The shared proxy; after each case it must still serve the honest
    client, hold no more descriptors than before, and have printed no
    sanitizer report."""
    proxy, probe, baseline = running
    yield proxy
    assert proxy.proc.poll() is None, proxy.output()[-4000:]
    probe.check()
    pid = proxy.proc.pid
    wait_for(lambda: proc_fds(pid) <= baseline["fds"] + FD_SLACK, timeout=60,
             what=f"descriptors back near {baseline['fds']} (now {proc_fds(pid)})")
    output = proxy.output()
    for mark in SANITIZER_MARKS:
        assert mark not in output, output[output.find(mark) - 2000:output.find(mark) + 4000]


def connect(proxy):
    return socket.create_connection(("127.0.0.1", proxy.port), timeout=20)


def test_slow_header_clients_hold_one_worker_each_and_others_are_served(proxy, origin):
    """Slowloris: many clients each trickle a header line now and then. They
    hold a worker each and nothing more; an honest client still gets its
    answer while they wait, and everything is released when they leave."""
    pid = proxy.proc.pid
    before = proc_threads(pid)
    slow = []
    try:
        for n in range(60):
            sock = connect(proxy)
            sock.sendall(f"GET {origin.url}/index.html HTTP/1.1\r\nHost: x\r\n".encode())
            slow.append(sock)
        for round_ in range(3):
            time.sleep(1)
            for n, sock in enumerate(slow):
                sock.sendall(f"X-Slow-{round_}: {n}\r\n".encode())
            assert Probe(proxy.port, origin).status() != b"(nothing)", "honest client starved"
        threads = proc_threads(pid)
        assert threads <= before + len(slow) + 8, (before, threads)
        # Whoever finally completes the header gets an answer.
        slow[0].sendall(b"Connection: close\r\n\r\n")
        assert status_lines(read_until_close(slow[0], 20, READ_LIMIT))
    finally:
        for sock in slow:
            sock.close()


def test_slow_header_clients_are_closed_within_the_header_timeout(proxy_factory, origin):
    """500 clients each trickle their first request header a byte a second.
    Every one is closed once the header time-out (60 s) has passed since its
    first byte (the bytes that keep coming do not restart it), while fresh
    clients are served as usual."""
    # A connection's first request has the default header time-out: the
    # general rule that could change it is chosen by the request.
    timeout, grace = 60, 8
    slow_proxy = proxy_factory("slow-headers").start()
    probe = Probe(slow_proxy.port, origin)
    probe.check()
    header = f"GET {origin.url}/index.html HTTP/1.1\r\nHost: x\r\nX-Slow: ".encode() + b"a" * 200
    first_byte, closed_after = {}, {}
    sent = {}
    clients = []
    try:
        for _ in range(500):
            sock = socket.create_connection(("127.0.0.1", slow_proxy.port), timeout=20)
            sock.sendall(header[:1])
            sock.setblocking(False)
            first_byte[sock], sent[sock] = time.monotonic(), 1
            clients.append(sock)
        started = time.monotonic()
        while len(closed_after) < len(clients) and time.monotonic() - started < timeout + grace + 2:
            for sock in clients:
                if sock in closed_after:
                    continue
                try:
                    gone = sock.recv(65536) == b""  # the refusal page comes before the close
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if not gone:
                    try:
                        sock.send(header[sent[sock]:sent[sock] + 1])
                        sent[sock] += 1
                    except BlockingIOError:
                        pass
                    except OSError:
                        gone = True
                if gone:
                    closed_after[sock] = time.monotonic() - first_byte[sock]
            probe.check()
            time.sleep(1)
        held = len(clients) - len(closed_after)
        assert held == 0, f"{held} of {len(clients)} slow clients still open after {timeout + grace} s"
        late = sorted(after for after in closed_after.values() if after > timeout + grace)
        assert not late, f"closed {late[:5]} s after their first byte (time-out {timeout} s)"
    finally:
        for sock in clients:
            sock.close()
    assert "timeout waiting for request" in slow_proxy.log_text()
    assert not any(mark in slow_proxy.output() for mark in SANITIZER_MARKS)


def test_slow_header_clients_beyond_the_thread_cap_are_closed(proxy_factory, origin):
    """With more slow clients than workers the surplus is closed at once, the
    thread count stays at the cap, and the proxy serves again once they go."""
    capped = proxy_factory("capped", args=["-t", "24"]).start()
    pid = capped.proc.pid
    slow, closed = [], 0
    try:
        for n in range(40):
            sock = socket.create_connection(("127.0.0.1", capped.port), timeout=20)
            sock.sendall(b"GET http://127.0.0.1:1/ HTTP/1.1\r\n")
            slow.append(sock)
        time.sleep(1)
        assert proc_threads(pid) <= 24 + 1, proc_threads(pid)
        for sock in slow:
            sock.settimeout(0.2)
            try:
                closed += sock.recv(1) == b""
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed += 1
        assert closed >= 40 - 24, closed
    finally:
        for sock in slow:
            sock.close()
    wait_for(lambda: Probe(capped.port, origin).status() != b"(nothing)", timeout=30,
             what="the capped proxy to serve again")
    assert not any(mark in capped.output() for mark in SANITIZER_MARKS)


def test_client_that_never_reads_its_answers(proxy):
    """A client pipelines many requests and reads nothing: the worker blocks
    on a full socket, and is released when the client goes away."""
    request = b"GET http://127.0.0.1:1/never-read HTTP/1.1\r\nHost: x\r\n\r\n"
    sock = connect(proxy)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    try:
        for _ in range(2000):
            sock.sendall(request)
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass  # the proxy stopped reading: its answers fill the socket
    time.sleep(1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("name, request_bytes", [
    ("one huge header line", b"GET http://127.0.0.1:1/ HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n"),
    ("many header lines", b"GET http://127.0.0.1:1/ HTTP/1.1\r\n" + b"X-Many: aaaaaaaaaaaaaaaaaaaa\r\n" * 5000 + b"\r\n"),
    ("huge request line", b"GET http://127.0.0.1:1/" + b"p" * 100000 + b" HTTP/1.1\r\n\r\n"),
])
def test_headers_over_the_limit_are_refused_and_closed(proxy, name, request_bytes):
    with connect(proxy) as sock:
        try:
            sock.sendall(request_bytes)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the proxy may refuse before it has read everything
        data = read_until_close(sock, 20, READ_LIMIT)
    lines = status_lines(data)
    assert len(lines) <= 1, lines
    if lines:
        code = int(lines[0].split()[1])
        assert code in (400, 414, 431), lines


# Framings that a proxy and an origin could read differently. A second request
# for /smuggled follows each; it must never be answered as a request of its
# own, and a refused framing closes the connection.
SMUGGLED = b"GET http://127.0.0.1:%d/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
SMUGGLING = [
    ("CL and TE", b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n", True),
    ("TE and CL", b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", b"0\r\n\r\n", True),
    ("TE not chunked", b"Transfer-Encoding: gzip\r\n", b"0\r\n\r\n", True),
    ("TE chunked not last", b"Transfer-Encoding: chunked, identity\r\n", b"0\r\n\r\n", True),
    ("TE xchunked", b"Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n", True),
    ("TE twice", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n", True),
    ("TE space before colon", b"Transfer-Encoding : chunked\r\nContent-Length: 4\r\n", b"0\r\n\r\n", True),
    ("TE folded", b"Transfer-Encoding:\r\n chunked\r\n", b"0\r\n\r\n", True),
    ("two lengths", b"Content-Length: 4\r\nContent-Length: 10\r\n", b"abcd", True),
    ("length list", b"Content-Length: 4, 10\r\n", b"abcd", True),
    ("signed length", b"Content-Length: +4\r\n", b"abcd", True),
    ("negative length", b"Content-Length: -1\r\n", b"", True),
    ("overflowing length", b"Content-Length: 184467440737095516160\r\n", b"", True),
    ("hex length", b"Content-Length: 0x4\r\n", b"abcd", True),
    ("bad chunk size", b"Transfer-Encoding: chunked\r\n", b"zz\r\nabcd\r\n0\r\n\r\n", False),
    ("overflowing chunk size", b"Transfer-Encoding: chunked\r\n",
     b"10000000000000000\r\nabcd\r\n0\r\n\r\n", False),
    ("negative chunk size", b"Transfer-Encoding: chunked\r\n", b"-4\r\nabcd\r\n0\r\n\r\n", False),
    ("NUL in header", b"X-Nul: a\x00b\r\nContent-Length: 0\r\n", b"", False),
]


@pytest.mark.parametrize("name, headers, body, refused", SMUGGLING, ids=[case[0] for case in SMUGGLING])
def test_smuggling_framings_never_yield_a_second_request(proxy, origin, name, headers, body, refused):
    log_before = proxy.access_log.read_text(errors="replace") if proxy.access_log.exists() else ""
    with connect(proxy) as sock:
        sock.sendall(b"POST " + origin.url.encode() + b"/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     headers + b"\r\n" + body + SMUGGLED % origin.port)
        data = read_until_close(sock, 20, READ_LIMIT)
    lines = status_lines(data)
    assert len(lines) <= 1, (name, lines)
    if refused:
        assert lines and lines[0].split()[1] == b"400", (name, lines)
    assert b"/smuggled" not in data
    time.sleep(0.2)
    log_after = proxy.access_log.read_text(errors="replace") if proxy.access_log.exists() else ""
    assert "/smuggled" not in log_after[len(log_before):]


@pytest.mark.parametrize("target", [
    "http://127.0.0.1:{port}/",
    "http://localhost:{port}/",
    "http://0.0.0.0:{port}/",
    "http://127.1:{port}/",
    "http://127.0.0.1:{port}/x",
])
def test_request_naming_the_proxy_itself_is_answered_once(proxy, target):
    """However it names the proxy, such a request is answered once; the
    proxy never feeds it back to itself in a loop."""
    pid = proxy.proc.pid
    url = target.format(port=proxy.port)
    with connect(proxy) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = read_until_close(sock, 30, READ_LIMIT)
    lines = status_lines(data)
    assert len(lines) == 1, lines
    assert proc_threads(pid) < 64


def test_thousands_of_short_connections(proxy, origin):
    """Connections that close at once, after half a request, after a whole
    request without reading, or with a reset: the proxy serves on and its
    workers do not pile up."""
    pid = proxy.proc.pid
    full = (f"GET http://127.0.0.1:{free_port()}/ HTTP/1.1\r\nHost: x\r\n\r\n").encode()
    kinds = [b"", b"GET http://127.0.0.1/ HT", full, b"reset"]
    peak = [0]
    errors = []

    def storm(offset):
        for n in range(500):
            kind = kinds[(n + offset) % len(kinds)]
            try:
                with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as sock:
                    if kind == b"reset":
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    elif kind:
                        sock.sendall(kind)
            except OSError as error:
                errors.append(error)
            if n % 50 == 0:
                peak[0] = max(peak[0], proc_threads(pid))

    workers = [threading.Thread(target=storm, args=(k,)) for k in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=170)
    assert not any(worker.is_alive() for worker in workers)
    assert not errors, errors[:5]
    assert peak[0] < 256, peak[0]


@pytest.mark.parametrize("how", ["close", "reset"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_clients_vanishing_mid_body(proxy, origin, how, framing):
    for _ in range(20):
        sock = connect(proxy)
        if framing == "length":
            head = b"Content-Length: 1000000\r\n"
            part = b"x" * 5000
        else:
            head = b"Transfer-Encoding: chunked\r\n"
            part = b"1000\r\n" + b"y" * 4096 + b"\r\n400\r\n" + b"z" * 100
        sock.sendall(b"POST " + origin.url.encode() + b"/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     head + b"\r\n" + part)
        if how == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()


def test_threads_return_to_idle(running):
    """After every storm the idle workers end again."""
    proxy, _, baseline = running
    wait_for(lambda: proc_threads(proxy.proc.pid) <= baseline["threads"] + 2, timeout=30,
             what="idle workers to end")
