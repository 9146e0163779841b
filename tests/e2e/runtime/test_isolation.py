"""One client's slow work never holds up or leaks into the others: a login
that PAM refuses slowly, a client that reads a large body slowly, and
keep-alive connections whose requests interleave, each with its own client
id on every log line. Workers that share a loop thread show these faults
first (a blocking call on the loop, a busy wait, per-thread state that
outlives a wait); the checks hold just as well for one thread per
connection."""
import base64
import hashlib
import os
import pathlib
import re
import socket
import threading
import time

import pytest

from harness.client import Connection
from harness.config import document, entry, section
from harness.peers import Nginx
from harness.quillvane import Quillvane, stall_report, wait_for, wait_records

# Everything the diagnostic log can print, debug lines included.
ALL_LOG_LEVELS = str(0x0FFFFFFF)


def proxy_get(url, *lines):
    host = url.split("/")[2]
    return (f"GET {url} HTTP/1.1\r\nHost: {host}\r\n" + "".join(l + "\r\n" for l in lines)
            + "\r\n").encode()


def children_of(pid):
    """Command lines of the processes `pid`'s threads have started."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            children = pathlib.Path(f"/proc/{pid}/task/{task}/children").read_text().split()
        except OSError:
            continue
        for child in children:
            try:
                found.append(pathlib.Path(f"/proc/{child}/cmdline").read_bytes()
                             .replace(b"\0", b" ").decode().strip())
            except OSError:
                pass
    return found


BIG = 32 << 20


@pytest.fixture(scope="module")
def origin():
    """nginx with its index page, a 32 MiB file and a page answered after a
    fifth of a second; yields it and the file's digest."""
    nginx = Nginx(extra_locations='location = /pause { default_type text/plain; echo_sleep 0.2; '
                                  'echo "paused"; }')
    body = os.urandom(BIG)
    (nginx.www / "big.bin").write_bytes(body)
    with nginx:
        yield nginx, hashlib.sha256(body).hexdigest()


# ---- a slow PAM refusal ---------------------------------------------------------

PAM_DELAY = 2  # seconds PAM takes to refuse
OTHER_CLIENTS = 50


@pytest.fixture
def slow_pam_service():
    """A PAM service that waits PAM_DELAY seconds, then refuses everyone."""
    if os.geteuid() != 0:
        pytest.skip("the PAM service file goes to /etc/pam.d, which needs root")
    service = f"quillvane-e2e-slow-{os.getpid()}"
    path = pathlib.Path("/etc/pam.d") / service
    path.write_text(f"auth     requisite pam_exec.so quiet /bin/sleep {PAM_DELAY}\n"
                    "auth     required  pam_deny.so\n"
                    "account  required  pam_permit.so\n")
    try:
        yield service
    finally:
        path.unlink()


def test_slow_pam_refusal_does_not_delay_other_clients(proxy_factory, origin, slow_pam_service):
    # 127.0.0.1 must log in through PAM; 127.0.0.2 is let in as it is.
    config = document(section("access", entry("access", "allow", iprange="127.0.0.2"),
                              entry("access", "allow", iprange="127.0.0.1", authmode="1"),
                              allowfirst=True))
    proxy = proxy_factory(config=config, args=["-x", slow_pam_service, "-H", "proxy.test"])
    proxy.start()
    url = origin[0].url + "/index.html"
    with Connection(proxy.port, source="127.0.0.2") as warm:
        assert warm.exchange(proxy_get(url)).status == 200

    credentials = base64.b64encode(b"someone:secret").decode()
    refused = {}

    def slow_login():
        with Connection(proxy.port, source="127.0.0.1", timeout=60) as login:
            started = time.monotonic()
            refused["status"] = login.exchange(
                proxy_get(url, f"Proxy-Authorization: Basic {credentials}")).status
            refused["took"] = time.monotonic() - started
            refused["at"] = time.monotonic()

    login_thread = threading.Thread(target=slow_login)
    login_thread.start()
    try:
        wait_for(lambda: any("/bin/sleep" in line for line in children_of(proxy.proc.pid)), 30,
                 interval=0.01, what="PAM's delay under way")
        started = time.monotonic()
        others = [Connection(proxy.port, source="127.0.0.2", timeout=30)
                  for _ in range(OTHER_CLIENTS)]
        try:
            for other in others:
                other.send(proxy_get(url, "Connection: close"))
            answers = [other.read_response() for other in others]
        finally:
            for other in others:
                other.close()
        others_done = time.monotonic()
    finally:
        login_thread.join(timeout=60)

    assert [(a.status, a.body) for a in answers] == [(200, b"hello\n")] * OTHER_CLIENTS
    assert refused.get("status") == 407, refused
    assert refused["took"] >= PAM_DELAY - 0.5, f"PAM refused at once ({refused['took']:.2f} s)"
    burst = others_done - started
    print(f"{OTHER_CLIENTS} clients answered in {burst:.2f} s while PAM took {refused['took']:.2f} s")
    # Held behind the refusal, they would end after it.
    assert others_done < refused["at"], "the other clients waited for the PAM refusal"
    assert burst < 1, f"{OTHER_CLIENTS} clients took {burst:.2f} s"
    assert "PAM_AUTH_ERR" in proxy.log_text()


# ---- a slow reader of a large body ------------------------------------------------

def test_slow_reader_of_a_large_body_does_not_stall_others(proxy_factory, origin):
    nginx, digest = origin
    proxy = proxy_factory().start()

    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)  # the proxy feels the pace
    slow.settimeout(30)
    slow.connect(("127.0.0.1", proxy.port))
    slow.sendall(proxy_get(f"{nginx.url}/big.bin", "Connection: close"))
    hurry = threading.Event()
    received = {"bytes": 0, "raw": bytearray(), "error": None}

    def read_slowly():
        try:
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                block = slow.recv(65536 if hurry.is_set() else 4096)
                if not block:
                    return
                received["raw"] += block
                received["bytes"] = len(received["raw"])
                if not hurry.is_set():
                    time.sleep(0.02)
        except OSError as error:
            received["error"] = error

    reader = threading.Thread(target=read_slowly)
    reader.start()
    try:
        wait_for(lambda: received["bytes"] >= 65536, 30, what="the slow body under way")
        started = time.monotonic()
        others = [Connection(proxy.port, timeout=30) for _ in range(20)]
        try:
            for other in others:
                other.send(proxy_get(f"{nginx.url}/index.html", "Connection: close"))
            answers = [other.read_response() for other in others]
        finally:
            for other in others:
                other.close()
        took = time.monotonic() - started
        read_meanwhile = received["bytes"]
    finally:
        hurry.set()
        reader.join(timeout=240)
        slow.close()

    print(f"20 requests took {took:.2f} s; the slow reader had {read_meanwhile} bytes by then")
    assert [(a.status, a.body) for a in answers] == [(200, b"hello\n")] * 20
    assert read_meanwhile < BIG, "the slow reader was not slow: the check proves nothing"
    assert took < 5, f"20 requests took {took:.2f} s beside the slow reader"
    assert not reader.is_alive(), "the slow reader never got the rest of the body"
    assert received["error"] is None, received["error"]
    head, _, body = bytes(received["raw"]).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head[:200]
    assert len(body) == BIG
    assert hashlib.sha256(body).hexdigest() == digest


# ---- interleaved keep-alive connections and the log's client ids ------------------

RECORD_START = re.compile(r"^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[(\d+)\] ", re.M)


def log_records_with_ids(text):
    """(client id, record text) of every diagnostic-log record; a record's
    continuation lines (header dumps) belong to it."""
    starts = list(RECORD_START.finditer(text))
    return [(int(match.group(1)), text[match.start():starts[n + 1].start() if n + 1 < len(starts)
                                       else len(text)])
            for n, match in enumerate(starts)]


def test_interleaved_keepalive_connections_keep_their_own_client_ids(proxy_factory, origin):
    nginx = origin[0]
    proxy = proxy_factory(args=["-d", ALL_LOG_LEVELS]).start()
    rounds = 5
    # One connection more than there are CPUs, so that at least two of them
    # share a loop however connections are spread over the loops.
    tags = [f"c{number}x" for number in range(max(2, (os.cpu_count() or 1) + 1))]

    # The origin holds each answer a moment, so all the requests of a round
    # are under way (and waiting) at once.
    def url(tag, n):
        return f"{nginx.url}/pause?qvconn={tag}{n}"

    connections = [Connection(proxy.port) for _ in tags]
    try:
        for n in range(rounds):
            # Each round starts with another connection.
            order = [(connections[i], tags[i]) for i in range(len(tags))]
            order = order[n % len(order):] + order[:n % len(order)]
            for connection, tag in order:
                connection.send(proxy_get(url(tag, n)))
            for connection, tag in order:
                answer = connection.read_response()
                assert (answer.status, answer.body) == (200, b"paused\n"), (tag, n)
        wait_records(proxy, len(tags) * rounds)
    finally:
        for connection in connections:
            connection.close()

    records = log_records_with_ids(proxy.log_text())
    ids = {}
    for tag in tags:
        mine = [(client, text) for client, text in records if f"qvconn={tag}" in text]
        request_lines = [text for _, text in mine if f"request: GET {nginx.url}/pause" in text]
        assert len(request_lines) == rounds, f"{tag}: expected {rounds} request lines:\n{mine}"
        ids[tag] = {client for client, _ in mine}
        assert len(ids[tag]) == 1, (f"connection {tag}'s lines carry the client ids {ids[tag]}:\n"
                                    + "".join(text for _, text in mine))
    distinct = set().union(*ids.values())
    assert len(distinct) == len(tags) and 0 not in distinct, ids
    mixed = [text for _, text in records if sum(f"qvconn={tag}" in text for tag in tags) > 1]
    assert not mixed, f"records about several connections:\n{''.join(mixed)}"


# ---- the harness's stall check ----------------------------------------------------

def test_the_harness_reports_stall_lines_once(tmp_path):
    proxy = Quillvane(tmp_path / "proxy")
    quiet = "2026 12 13 09:00:00 [0] network: listening\n"
    proxy.log.write_text(quiet)
    assert stall_report([proxy]) == ""
    line = ("2026 12 13 09:00:01 [7] warn: stall: worker ran 180 ms without yielding, client 7, "
            "GET http://x/")
    proxy.log.write_text(quiet + line + "\n")
    watched = [proxy]
    report = stall_report(watched)
    assert "stall watchdog" in report and line in report and str(proxy.dir) in report
    assert watched == [], "a stopped proxy is read once more, then no longer watched"
    assert stall_report([proxy]) == "", "a line is reported once"
