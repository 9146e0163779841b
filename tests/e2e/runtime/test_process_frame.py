"""The process frame under faults: a crash on a fiber's stack logs its
backtrace, a fiber that keeps its loop's thread is named while it runs,
fiber stacks too small for a request are refused at start-up, and no
descriptor the proxy opens leaks into the programs it starts."""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from harness.client import fetch, read_until_close
from harness.config import document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import BIN, run, wait_for

# Built with the unit tests; the copy named libqvfault.so loads the fault
# functions (see tests/unit/http/module_fixture/qvtest.cpp).
MODULE = pathlib.Path(BIN).parent / "tests" / "libqvtest_module.so"


@pytest.fixture(scope="module")
def origin():
    with Nginx() as nginx:
        yield nginx


def with_fault_module(proxy):
    modules = proxy.dir / "modules"
    modules.mkdir(exist_ok=True)
    shutil.copyfile(MODULE, modules / "libqvfault.so")
    (modules / "qvfault.xml").write_text("<sections/>\n")
    return proxy


def smallest_stack_power():
    usage = run(["-h"]).stderr
    found = re.search(r" -z <stack_size> .*at least (\d+), at most (\d+)", usage)
    assert found, usage
    return int(found.group(1)), int(found.group(2))


def test_stack_overflow_on_a_fiber_logs_a_backtrace(proxy_factory):
    proxy = with_fault_module(proxy_factory()).start()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
        sock.sendall(b"GET http://127.0.0.1:1/overflow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        read_until_close(sock, 30, 1 << 16)
    status = proxy.proc.wait(timeout=60)
    assert status != 0
    log = proxy.log_text()
    assert "Received Signal for Segmentation violation" in log, log[-3000:]
    # The frames of the recursion that ran the stack out.
    frames = [line for line in log.splitlines() if "libqvfault.so" in line]
    assert len(frames) >= 5, log[-3000:]


def test_a_fiber_that_never_waits_is_named_while_it_runs(proxy_factory, tmp_path):
    release = tmp_path / "release"
    proxy = with_fault_module(
        proxy_factory(env={"QVFAULT_RELEASE": str(release)})).start()
    answer = {}

    def client():
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=90) as sock:
            sock.sendall(b"GET http://127.0.0.1:1/spin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer["data"] = read_until_close(sock, 90, 1 << 16)

    spinning = threading.Thread(target=client)
    spinning.start()
    try:
        line = wait_for(lambda: next((line for line in proxy.log_text().splitlines()
                                      if "stall: loop " in line), None),
                        timeout=30, what="the loop watchdog's line while the fiber spins")
        assert "data" not in answer, "answered before the watchdog named the fiber"
        assert re.search(r"stall: loop \d+ has run the worker of client \d+, "
                         r"http://127\.0\.0\.1:1/spin for \d+ ms", line), line
    finally:
        release.write_text("")
        spinning.join(90)
    assert answer.get("data", b"").startswith(b"HTTP/1.1 ")
    # The fiber's own stall line is expected here: when it ran long enough on
    # the processor to be reported at all, which a loaded machine may deny
    # it. It is written when the fiber first waits or ends, which may come
    # after its answer has left, so it is collected once the proxy stopped.
    proxy.stop()
    proxy.stalls_reported.update(proxy.stall_lines())


def test_fiber_stacks_too_small_for_a_request_are_refused(proxy_factory, origin):
    smallest, largest = smallest_stack_power()
    for power in (smallest - 1, 14, 0, largest + 1):
        refused = proxy_factory(f"z{power}", args=["-z", str(power)])
        refused.start(wait=False)
        assert refused.proc.wait(timeout=60) == 1
        assert (f"-z {power}: the stack size must be 2 to the power of {smallest} to {largest}"
                in refused.output())
    # The smallest accepted stack serves requests of every common kind.
    store = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                  maxage=86400, defaultage=0, lmfactor=10)
    proxy = proxy_factory("smallest", args=["-z", str(smallest)],
                          config=document(general_section(compressout=True),
                                          section("cache", store))).start()
    for _ in range(2):
        assert fetch(proxy, origin.url + "/cacheable")[0] == 200
    assert fetch(proxy, origin.url + "/echo", method="POST", body=b"x" * 100000)[2] == b"x" * 100000
    status, headers, body = fetch(proxy, origin.url + "/index.html",
                                  headers={"Accept-Encoding": "gzip"})
    assert status == 200
    assert fetch(proxy, "http://127.0.0.1:1/refused")[0] >= 400
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0


def strace_available():
    return shutil.which("strace") is not None


@pytest.mark.skipif(not strace_available(), reason="strace is not installed")
def test_every_descriptor_is_opened_close_on_exec(proxy_factory, origin, tmp_path):
    """The proxy runs under strace while it stores copies on disk, stops in
    order (syncing them) and starts again (reading the journal): every
    descriptor it opened for its own files, and every duplicate it made, is
    close-on-exec, so no program it starts inherits one."""
    store_dir = tmp_path / "store"
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    disk = entry("cache", "store", enabled=True, comment="disk", directory=str(store_dir),
                 size="100M", cleansize="0", md5=True)
    config = document(general_section(), section("cache", disk, refresh))
    traces = []
    for run_number in range(2):
        proxy = proxy_factory(f"run{run_number}", config=config)
        trace = tmp_path / f"trace{run_number}"
        traces.append(trace)
        proxy.wrapper = ["strace", "-f", "-qq", "-o", str(trace), "-e",
                         "trace=open,openat,creat,dup,dup2,dup3,fcntl"]
        proxy.start()
        for _ in range(2):
            assert fetch(proxy, origin.url + "/cacheable")[0] == 200
        assert proxy.stop() == 0
    leaks = []
    for trace in traces:
        for line in trace.read_text(errors="replace").splitlines():
            own_file = str(tmp_path) in line and re.search(r"\bopen(at)?\(", line)
            if own_file and "O_CLOEXEC" not in line and "= -1" not in line:
                leaks.append(line)
            if re.search(r"\bdup2?\(", line) or ("F_DUPFD," in line and "= -1" not in line):
                leaks.append(line)
    assert not leaks, "\n".join(leaks[:20])
