"""What connections cost the proxy: thousands of idle keep-alive clients
beside busy ones must not cost a thread or a stack's worth of memory each,
nor do clients whose request header is still coming, and a table with no
worker slot at all closes every connection without an answer instead of
failing."""
import os
import re
import resource
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness.client import Connection, read_until_close
from harness.config import document, general_section
from harness.interface import curl, interface_config, login, page
from harness.peers import Nginx
from harness.quillvane import wait_for

IDLE = 2000
ACTIVE = 50
ACTIVE_SECONDS = 5
# Loop threads (one per CPU), the service threads and the offload pool at
# its caps (29 threads of all kinds): far fewer than one per connection, and
# 40 on two CPUs.
THREAD_LIMIT = (os.cpu_count() or 1) + 38
# What an idle keep-alive connection may add to the resident memory: a few
# pages of a parked worker's stack and its buffers, never a whole stack.
IDLE_COST_KB = 64
# Descriptors beyond the clients' own: listeners, logs, pooled and in-flight
# upstream sockets of the active clients.
FD_SLACK = 2 * ACTIVE + 64
CRASH_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
               "System Unstable", "ASSERTION:")


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} line")


def usage(pid):
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "rss_kb": proc_status(pid, "VmRSS")}


def assert_no_crash(proxy):
    output = proxy.output() + proxy.log_text()
    for mark in CRASH_MARKS:
        assert mark not in output, output[max(0, output.find(mark) - 2000):output.find(mark) + 4000]


@pytest.fixture
def many_descriptors():
    """This process's descriptor limit raised to the hard limit (the proxy
    inherits it), for the clients' sockets and the proxy's."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * IDLE + 4 * ACTIVE + 512
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"the hard descriptor limit {hard} is below the {needed} this test needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class OverBound(AssertionError):
    """A resource figure above its bound."""


def request(url):
    return f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode()


def test_idle_keepalive_clients_cost_no_thread_each(proxy_factory, many_descriptors):
    # The idle clients' page closes its upstream connection, so what the
    # proxy holds for them is their own sockets.
    nginx = Nginx(extra_locations='location = /once { keepalive_timeout 0; default_type text/plain; '
                                  'return 200 "once\\n"; }')
    # Parked clients must outlast the test. The sanitizer build's quarantine
    # of freed blocks would otherwise count as growth.
    asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=1")
    proxy = proxy_factory(config=document(general_section(keeptimeout="600")),
                          env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
    with nginx:
        proxy.start()
        pid = proxy.proc.pid
        with Connection(proxy.port) as warm:
            for _ in range(20):
                assert warm.exchange(request(f"{nginx.url}/index.html")).status == 200
        time.sleep(2)  # workers of the warm-up end or park
        start = usage(pid)
        peak = dict(start)
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.2):
                try:
                    figures = usage(pid)
                except OSError:
                    return  # the proxy is gone; the checks below say so
                for name, value in figures.items():
                    peak[name] = max(peak[name], value)

        sampler = threading.Thread(target=sample)
        sampler.start()
        idle = []
        try:
            def open_idle(_):
                connection = Connection(proxy.port, timeout=60)
                answer = connection.exchange(request(f"{nginx.url}/once"))
                return connection, (answer.status, answer.body)

            with ThreadPoolExecutor(16) as pool:
                for connection, outcome in pool.map(open_idle, range(IDLE)):
                    idle.append(connection)
                    assert outcome == (200, b"once\n")
            # A served client waits a moment for its next request with its
            # worker, then goes to the pool: what it costs from then on is
            # what an idle client costs.
            time.sleep(3)
            after_idle = usage(pid)

            failures, counts = [], [0] * ACTIVE
            stop = threading.Event()

            def active(number):
                try:
                    with Connection(proxy.port, timeout=30) as connection:
                        while not stop.is_set():
                            answer = connection.exchange(request(f"{nginx.url}/index.html"))
                            if (answer.status, answer.body) != (200, b"hello\n"):
                                failures.append((number, answer.status_line))
                                return
                            counts[number] += 1
                except OSError as error:
                    failures.append((number, repr(error)))

            clients = [threading.Thread(target=active, args=(n,)) for n in range(ACTIVE)]
            for client in clients:
                client.start()
            time.sleep(ACTIVE_SECONDS)
            busy = usage(pid)
            stop.set()
            for client in clients:
                client.join(timeout=60)

            # Every idle client is still served on its own connection.
            def reuse(connection):
                try:
                    answer = connection.exchange(request(f"{nginx.url}/once"))
                    return answer.status, answer.body
                except OSError as error:
                    return repr(error)

            with ThreadPoolExecutor(16) as pool:
                reused = list(pool.map(reuse, idle))
        finally:
            sampling.set()
            sampler.join()
            for connection in idle:
                connection.close()

    print(f"start {start}, after {IDLE} idle {after_idle}, with {ACTIVE} active {busy}, peak {peak}; "
          f"{sum(counts)} requests of {ACTIVE} active clients")
    assert not failures, failures[:10]
    assert all(counts), f"active clients that got nothing done: {counts.count(0)}"
    lost = [r for r in reused if r != (200, b"once\n")]
    assert not lost, f"{len(lost)} idle clients were not served again: {lost[:10]}"
    assert peak["fds"] <= start["fds"] + IDLE + FD_SLACK, (start, peak)
    assert proxy.proc.poll() is None
    assert_no_crash(proxy)
    # The burst of 2,000 openings costs more for a moment (each worker's
    # stack until it parks its client): the bound is on the settled figures.
    growth_kb = max(after_idle["rss_kb"], busy["rss_kb"]) - start["rss_kb"]
    over = []
    if peak["threads"] >= THREAD_LIMIT:
        over.append(f"{peak['threads']} threads (limit {THREAD_LIMIT})")
    if growth_kb >= IDLE * IDLE_COST_KB:
        over.append(f"resident memory grew {growth_kb} KiB (limit {IDLE * IDLE_COST_KB})")
    if over:
        raise OverBound(f"for {IDLE} idle and {ACTIVE} active clients: " + "; ".join(over))


PENDING = 300
# Clients that end their side mid-header, and how soon they must be let go
# (the request time-out is far longer).
ENDING = 50
ENDED_WITHIN = 15


def test_clients_whose_header_is_still_coming_wait_without_a_worker(proxy_factory):
    """Clients that sent part of a request header wait in the client pool,
    not each in a worker of its own (the loops' fibers stay few). Each is
    answered once the rest of its header comes, in one piece or several,
    and so is its next request on the same connection."""
    token = "pending-clients"
    proxy = proxy_factory(config=interface_config(metricstoken=token)).start()
    cookie = login(proxy)

    def pooled():
        body = page(proxy, "connections", cookie)[2]
        return int(re.search(r"Client Connections in pool: (\d+)", body).group(1))

    def fibers():
        body = curl(proxy, "/metrics", "-H", f"Authorization: Bearer {token}")[2]
        return sum(int(float(value)) for value in
                   re.findall(r'^quillvane_loop_fibers\{loop="\d+"\} (\S+)', body, re.M))

    with Nginx() as nginx:
        url = f"{nginx.url}/index.html"
        head = f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n"
        clients = [Connection(proxy.port, timeout=20) for _ in range(PENDING)]
        try:
            for number, client in enumerate(clients):
                client.send(head[:number % len(head) + 1])
            wait_for(lambda: pooled() >= PENDING, timeout=30,
                     what=f"{PENDING} clients waiting in the pool")
            assert fibers() < 20
            for number, client in enumerate(clients):
                rest = head[number % len(head) + 1:] + "X-Client: %d\r\n\r\n" % number
                # Half of them send the rest in two pieces.
                cut = len(rest) // 2 if number % 2 else len(rest)
                client.send(rest[:cut])
                client.send(rest[cut:])
            for client in clients:
                answer = client.read_response()
                assert (answer.status, answer.body) == (200, b"hello\n"), answer.head
            # The next request of a kept connection, in pieces too.
            for piece in (head, "\r\n"):
                for client in clients[:20]:
                    client.send(piece)
            for client in clients[:20]:
                assert client.read_response().status == 200
        finally:
            for client in clients:
                client.close()

    # Clients that end their side with part of a header sent (whole lines)
    # are let go at once: the end of the stream the pool read is not hidden
    # from the worker that judges the header, which would hold the client
    # and its stack until the request time-out.
    ending = [Connection(proxy.port, timeout=20) for _ in range(ENDING)]
    try:
        for client in ending:
            client.send("GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n")
        wait_for(lambda: pooled() >= ENDING, timeout=30,
                 what=f"{ENDING} clients with part of a header in the pool")
        for client in ending:
            client.shutdown_write()
        started = time.monotonic()
        for client in ending:
            client.read_until_close(timeout=ENDED_WITHIN)
        assert time.monotonic() - started < ENDED_WITHIN, "a worker waited for the rest of the header"
    finally:
        for client in ending:
            client.close()
    assert_no_crash(proxy)


def test_single_slot_table_closes_every_connection_unanswered(proxy_factory):
    # The main thread's slot is the only one: no worker can take a client.
    proxy = proxy_factory(args=["-t", "1"]).start()
    for _ in range(5):
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
            started = time.monotonic()
            client.sendall(request(f"http://127.0.0.1:{proxy.port + 1}/"))
            answer = read_until_close(client, timeout=10)
            took = time.monotonic() - started
        assert answer == b"", answer[:200]
        assert took < 5, f"the connection was held {took:.1f} s"
    assert proxy.proc.poll() is None, proxy.output()[-4000:]
    assert_no_crash(proxy)
    proxy.stop()


def test_single_slot_table_still_stops_on_sigterm(proxy_factory):
    proxy = proxy_factory(args=["-t", "1"]).start()
    proxy.signal(signal.SIGTERM)
    try:
        wait_for(lambda: proxy.proc.poll() is not None, 15, what="exit on SIGTERM")
    finally:
        if proxy.proc.poll() is None:
            proxy.proc.kill()
    assert proxy.stop() == 0



def test_sigterm_answers_the_clients_already_in_the_listen_queue(proxy_factory):
    """Clients whose connections the kernel took while the proxy had not yet
    accepted them (held here with SIGSTOP) when SIGTERM comes are answered,
    not reset by the closing listener: to a proxy that asked a stopping
    member of its array, they are requests in progress."""
    queued = 300
    with Nginx() as origin:
        proxy = proxy_factory().start()
        url = f"http://127.0.0.1:{origin.port}/index.html"
        proxy.signal(signal.SIGSTOP)
        connections = []
        try:
            for n in range(queued):
                connection = Connection(proxy.port, timeout=60)
                connection.send(f"GET {url}?n={n} HTTP/1.1\r\nHost: x\r\n\r\n")
                connections.append(connection)
            proxy.signal(signal.SIGTERM)
        finally:
            proxy.signal(signal.SIGCONT)
        answers = []
        for connection in connections:
            try:
                answer = connection.read_response()
                answers.append((answer.status, answer.body))
            except OSError as error:
                answers.append((0, str(error)))
            connection.sock.close()
        assert proxy.proc.wait(timeout=60) == 0
    failed = [answer for answer in answers if answer != (200, b"hello\n")]
    assert not failed, (len(failed), failed[:3])
