"""Access log (-a) and extended log (-e) of the real program: the records of
real requests, rotation by size and by the rotation signal.

Requests go to a closed loopback port, so every one ends in a logged 503
without depending on an origin. The program opens each log only for its first
record; the rotation signal also rotates a file an earlier run left behind.
"""
import gzip
import re
import signal
import time

import pytest

from harness.client import exchange
from harness.quillvane import free_port, wait_for

ACCESS_LEGEND = ("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
                 "method url username peercode/peer mime\n")
ACCESS_TEXT = ACCESS_LEGEND + "\n1700000000.005 250 127.0.0.1 TCP_MISS/200 5 GET http://h/ - DIRECT/h text/html"
EXTENDED_TEXT = ('#"record_id" elapsed_time client\n'
                 '\n"1700000000.005-1-127.0.0.1-3128" 250 127.0.0.1 "-" "1" [14/Nov/2023:17:13:20] '
                 '"GET http://h/" 200 5 "-" "-" text/html "- -" "-" "127.0.0.1:3128"')


def rotated(proxy, name):
    return sorted(p for p in proxy.dir.iterdir() if p.name.endswith("-" + name) or
                  p.name.endswith("-" + name + ".gz"))


@pytest.mark.parametrize("action", [0, 1, 2])
def test_rotation_signal_rotates_access_logs(proxy_factory, action):
    proxy = proxy_factory(args=["-j", str(action)])
    proxy.access_log.write_text(ACCESS_TEXT)
    proxy.extended_log.write_text(EXTENDED_TEXT)
    proxy.start()

    proxy.signal(signal.SIGUSR1)
    logs = {"access.log": ACCESS_TEXT, "extended.log": EXTENDED_TEXT}

    def done():
        if proxy.access_log.exists() or proxy.extended_log.exists():
            return False
        if action == 0:
            return True
        # With -j 1 the signal's work ends once both copies are compressed.
        suffix = ".gz" if action == 1 else ""
        return all(len(rotated(proxy, name)) == 1 and rotated(proxy, name)[0].name.endswith(name + suffix)
                   for name in logs)
    wait_for(done, 30, what="rotated access logs")

    for name, text in logs.items():
        old = rotated(proxy, name)
        if action == 0:
            assert old == [], name
            continue
        stamp = old[0].name.split("-")[0]
        assert len(stamp) == 14 and stamp.isdigit(), old[0].name
        content = gzip.decompress(old[0].read_bytes()).decode() if action == 1 else old[0].read_text()
        assert content == text, name

    # A second signal finds no access log to rotate; the program goes on.
    # The signal thread takes the lower-numbered pending signal first.
    proxy.signal(signal.SIGUSR1)
    proxy.signal(signal.SIGUSR2)
    wait_for(lambda: "Received Test Signal for USR2" in proxy.log_text(), 30, what="second signal handled")
    for name in logs:
        assert len(rotated(proxy, name)) == (0 if action == 0 else 1), name
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0


def request(proxy, raw):
    """Sends one HTTP/1.0 request; returns the status line once the proxy closes."""
    return exchange(proxy, raw, until_close=True).split(b"\r\n", 1)[0].decode()


def records(text):
    """The records of a log text: its lines after the legend, blank ones skipped."""
    lines = text.split("\n")
    assert lines[0].startswith("#"), "a log file starts with its legend"
    return [line for line in lines[1:] if line]


def read_log(path):
    return gzip.decompress(path.read_bytes()).decode() if path.suffix == ".gz" else path.read_text()


def test_request_records_then_rotation_signal(proxy_factory):
    proxy = proxy_factory(args=["-j", "1"]).start()
    closed = free_port()
    url = "http://127.0.0.1:%d/p?q=1" % closed
    before = time.time()
    status = request(proxy, b"GET http://bob:secret@127.0.0.1:%d/p?q=1 HTTP/1.0\r\n"
                            b"User-Agent: e2e \"agent\"/1.0\r\nReferer: http://ref.example/\r\n\r\n" % closed)
    assert status.startswith("HTTP/1.1 503 ")
    wait_for(lambda: proxy.extended_log.exists() and records(proxy.extended_log.read_text()),
             10, what="extended record")

    access = proxy.access_log.read_text()
    assert access.startswith(ACCESS_LEGEND + "\n"), "legend, blank line, record"
    [line] = records(access)
    match = re.fullmatch(r"(\d+)\.(\d{3}) (\d+) 127\.0\.0\.1 TCP_CONNECTION_FAILED/503 \d+ GET (\S+) "
                         r"anonymous@127\.0\.0\.1 DIRECT/quillvane (.+)", line)
    assert match, line
    start = int(match[1]) + int(match[2]) / 1000
    assert before - 1 <= start <= time.time()
    assert match[4] == url, "no credentials reach the log"
    assert "secret" not in access

    [line] = records(proxy.extended_log.read_text())
    match = re.fullmatch(r'"(\d+\.\d{3})-(\d+)-127\.0\.0\.1-(\d+)" (\d+) 127\.0\.0\.1 "anonymous@127\.0\.0\.1" "(\d+)" '
                         r'\[([^\]]+)\] "GET (\S+)" 503 \d+ "http://ref\.example/" '
                         r'"e2e \\"agent\\"/1\.0" \S+ "- -" "[^"]*" "127\.0\.0\.1:(\d+)"', line)
    assert match, line
    assert float(match[1]) == start
    assert match[2] == match[5], "record id and client id name the same connection"
    assert int(match[3]) == int(match[8]) == proxy.port
    assert match[7] == url
    # The date is local time (the tests run in a zone that is not UTC).
    written = start + int(match[4]) / 1000
    assert match[6] in {time.strftime("%d/%b/%Y:%H:%M:%S", time.localtime(t))
                        for t in (written - 1, written, written + 1)}, match[6]

    # The rotation signal closes both logs, compresses them and the next
    # request starts new files.
    old_access, old_extended = access, proxy.extended_log.read_text()
    proxy.signal(signal.SIGUSR1)
    wait_for(lambda: not proxy.access_log.exists() and len(rotated(proxy, "access.log")) == 1
             and rotated(proxy, "access.log")[0].suffix == ".gz"
             and len(rotated(proxy, "extended.log")) == 1
             and rotated(proxy, "extended.log")[0].suffix == ".gz", 30, what="compressed logs")
    assert read_log(rotated(proxy, "access.log")[0]) == old_access
    assert read_log(rotated(proxy, "extended.log")[0]) == old_extended

    assert request(proxy, b"GET http://127.0.0.1:%d/next HTTP/1.0\r\n\r\n" % closed).startswith("HTTP/1.1 503 ")
    wait_for(lambda: proxy.access_log.exists() and records(proxy.access_log.read_text()), 10,
             what="record in the new access log")
    [line] = records(proxy.access_log.read_text())
    assert " GET http://127.0.0.1:%d/next " % closed in line
    assert proxy.stop() == 0


def test_size_rotation_keeps_every_record(proxy_factory):
    proxy = proxy_factory(args=["-J", "1000", "-j", "2"]).start()
    closed = free_port()
    count = 25
    for i in range(count):
        status = request(proxy, b"GET http://127.0.0.1:%d/r%d HTTP/1.0\r\n\r\n" % (closed, i))
        assert status.startswith("HTTP/1.1 503 ")
    for name, path in (("access.log", proxy.access_log), ("extended.log", proxy.extended_log)):
        def snapshot():
            """The rotated files and the URLs of every record; None when the
            size check turned the log while its files were read."""
            old = rotated(proxy, name)
            try:
                texts = [read_log(part) for part in old + ([path] if path.exists() else [])]
            except FileNotFoundError:
                return None
            if rotated(proxy, name) != old:
                return None
            return old, [re.search(r'GET ([^\s"]+)', line)[1]
                         for text in texts if text for line in records(text)]

        found = []

        def all_written():
            taken = snapshot()
            found[:] = [taken] if taken and len(taken[1]) == count else []
            return bool(found)
        wait_for(all_written, 10, what=f"{count} records in {name}")
        [(old, urls)] = found
        assert len(old) >= 2, name
        for part in old:
            assert part.stat().st_size >= 1000, part
        assert sorted(urls) == sorted("http://127.0.0.1:%d/r%d" % (closed, i) for i in range(count))
    assert proxy.stop() == 0
