"""Performance log (-r) of the real program: the legend, a record every two
seconds with its 63 values, totals and deltas that follow real traffic through
nginx, rotation by the rotation signal, and no file at all with -r ""."""
import re
import shutil
import signal
import socket
import time

import pytest

from harness.peers import Nginx
from harness.quillvane import wait_for

LEGEND_TEXTS = [
    "Time Stamp (YYYYMMDDhhmmss) ", " Elapsed Time ", " Client Connections Handled ",
    " Client Connections Closed ", " Client Transactions Handled ", " Client Connections in Pool ",
    " Spare Client Threads ", " Client Threads in Use ", " Client Threads in Waiting ",
    " Threads Starting up ", " Threads Reserved for Prefetching ", " Threading Errors ",
    " Outbound Connections created ", " Outbound Connections Failed ",
    " Outbound Connection Pool Reused ", " Outbound Connections in Pool ", " Bytes in (KBytes) ",
    " Bytes Out (KBytes) ", " Caching Objects Created in Memory ",
    " Caching Objects Removed from Memory ", " DNS Queries Reused ", " New DNS Queries ",
    " DNS Query failures ", " Total System Memory (KBytes) ", " Free System Memory (KBytes) ",
    " Quillvane Virtual Memory (KBytes) ", " Quillvane Resident Memory (KBytes) ",
    " Quillvane Shared Memory (KBytes) ", " Quillvane Code Memory (KBytes) ",
    " Quillvane Data Memory (KBytes) ", " Quillvane Library Memory (KBytes) ",
    " Connections Handled Delta ", " Connections Closed Delta ", " Transactions Handled Delta ",
    " Client Pool Delta ", " Spare Threads Delta ", " Active Threads Delta ",
    " Threads Waiting Delta ", " Threads Starting up Delta ", " Threads Prefetching Delta ",
    " Threading Errors Delta ", " Outbound Connections created Delta ",
    " Outbound Connections Failed Delta ", " Outbound Connection Pool Reused Delta ",
    " Outbound Connections in Pool Delta ", " Bytes in (KBytes) Delta ", " Bytes Out (KBytes) Delta ",
    " Caching Objects Created in Memory Delta ", " Caching Objects Removed from Memory Delta ",
    " DNS Queries Reused Delta ", " New DNS Queries Delta ", " DNS Query failures Delta",
    " load avg.(1 min)", " load avg.(5 min)", " load avg.(15 min)", " Running Processes",
    " Waiting Processes", " User Time", " System Time", " Total (user + system) Time ",
    " User Time Delta ", " System Time Delta ", " Total Time Delta\n",
]
LEGEND = ",".join(LEGEND_TEXTS)

UNSIGNED, SIGNED, LOAD, SECONDS = r"\d+", r"-?\d+", r"\d+\.\d{2}", r"-?\d+\.\d{6}"
FORMATS = ([r"\d{14}"] + [UNSIGNED] * 30 + [SIGNED] * 21 + [LOAD] * 3 + [UNSIGNED] * 2
           + [SECONDS] * 6)
# Columns (1-based) whose delta column follows 29 places later, counters and
# thread slots.
TOTAL_COLUMNS = list(range(3, 24))
TIMES = (58, 59, 60)


def records(path):
    """The records of a performance log as lists of 63 values, after checking
    the file's frame: the legend, a blank line, records that each begin with
    a line break, and no line break at the end."""
    text = path.read_text()
    assert text.startswith(LEGEND + "\n"), text[:300]
    assert not text.endswith("\n")
    body = text[len(LEGEND):]
    lines = body.split("\n")[1:]
    result = []
    for line in lines:
        values = line.split(",")
        assert len(values) == 63, line
        for number, (value, pattern) in enumerate(zip(values, FORMATS), 1):
            assert re.fullmatch(pattern, value), (number, value, line)
        result.append(values)
    return result


def col(record, number):
    value = record[number - 1]
    return float(value) if "." in value else int(value)


def wait_records(path, count, timeout=60):
    return wait_for(lambda: path.exists() and len(records(path)) >= count and records(path),
                    timeout, interval=0.2, what=f"{count} performance records")


def get_close(proxy, url):
    """GET through the proxy on a connection of its own that closes after."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
        sock.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    return data


def check_deltas(previous, record):
    for number in TOTAL_COLUMNS:
        before = col(previous, number) if previous else 0
        assert col(record, number + 29) == col(record, number) - before, (number, record)
    for number in TIMES:
        before = col(previous, number) if previous else 0
        assert abs(col(record, number + 3) - (col(record, number) - before)) < 2e-6, (number, record)


def test_fresh_proxy_records_follow_the_traffic(proxy_factory, tmp_path):
    with Nginx() as nginx:
        (nginx.www / "20k").write_bytes(b"x" * 20480)
        proxy = proxy_factory()
        path = proxy.dir / "performance.log"
        proxy.start()
        first = wait_records(path, 2)
        assert col(first[0], 2) == 0, "the first record of a new file"
        assert col(first[1], 2) >= 1

        # Local time stamps, a record every two seconds.
        stamps = [time.mktime(time.strptime(r[0], "%Y%m%d%H%M%S")) for r in first]
        assert abs(stamps[-1] - time.time()) < 30
        assert 1 <= stamps[1] - stamps[0] <= 4

        meminfo = dict(line.split(":", 1) for line in open("/proc/meminfo"))
        total_kb = int(meminfo["MemTotal"].split()[0])
        loadavg = open("/proc/loadavg").read().split()
        for record in first:
            assert abs(col(record, 24) - total_kb) <= total_kb * 0.02
            assert 0 < col(record, 25) <= col(record, 24)
            assert col(record, 26) >= col(record, 27) > 0, "virtual >= resident > 0"
            assert abs(col(record, 58) + col(record, 59) - col(record, 60)) < 2e-6
            # The 15-minute load moves slowly; the entity count is the
            # machine's order of magnitude.
            assert abs(col(record, 55) - float(loadavg[2])) <= max(1.0, float(loadavg[2]) * 0.2)
            assert col(record, 57) > 0
        check_deltas(None, first[0])
        check_deltas(first[0], first[1])

        # Six 20 KiB answers, each on a connection of its own.
        before = records(path)[-1]
        for n in range(6):
            answer = get_close(proxy, f"{nginx.url}/20k")
            assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"x" * 20480)

        def settled():
            latest = records(path)[-1]
            return (col(latest, 3) - col(before, 3) >= 6 and col(latest, 5) - col(before, 5) >= 6
                    and col(latest, 4) - col(before, 4) >= 6 and latest)
        after = wait_for(settled, 30, interval=0.2, what="a record with the six requests")
        assert col(after, 3) - col(before, 3) == 6, "connections handled"
        assert col(after, 5) - col(before, 5) == 6, "transactions"
        assert col(after, 13) - col(before, 13) >= 1, "outbound connections created"
        assert 118 <= col(after, 18) - col(before, 18) <= 124, "about 120 KB out"

        every = records(path)
        for previous, record in zip(every, every[1:]):
            check_deltas(previous, record)

        # Quiet records: no counter or thread slot moves.
        count = len(every)
        quiet = wait_records(path, count + 2)[-1]
        for number in range(32, 53):
            assert col(quiet, number) == 0, (number, quiet)
        assert proxy.stop() == 0


def test_rotation_signal_keeps_the_old_file_uncompressed(proxy_factory):
    proxy = proxy_factory(args=["-j", "1"])
    path = proxy.dir / "performance.log"
    proxy.start()
    old = wait_records(path, 2)
    proxy.signal(signal.SIGUSR1)

    def moved():
        found = [p for p in proxy.dir.iterdir() if p.name.endswith("-performance.log")]
        return found if found else None
    rotated = wait_for(moved, 30, what="time-stamped performance log")
    assert len(rotated) == 1
    stamp = rotated[0].name.split("-")[0]
    assert len(stamp) == 14 and stamp.isdigit()
    kept = records(rotated[0])
    assert kept[:len(old)] == old, "the earlier records, uncompressed"
    assert not any(p.name.endswith("performance.log.gz") for p in proxy.dir.iterdir())

    fresh = wait_records(path, 1)
    assert col(fresh[0], 2) == 0, "a new file starts its count"
    assert proxy.stop() == 0


def test_empty_path_writes_no_file(proxy_factory):
    proxy = proxy_factory(args=["-r", ""])
    proxy.start()
    proxy.signal(signal.SIGUSR1)
    proxy.signal(signal.SIGUSR2)
    wait_for(lambda: "Received Test Signal for USR2" in proxy.log_text(), 30, what="signals handled")
    time.sleep(2.5)  # a record would be due meanwhile
    assert not [p for p in proxy.dir.iterdir() if "performance" in p.name]
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0


def test_removed_log_directory_is_reported_and_recovered(proxy_factory, tmp_path):
    directory = tmp_path / "perf"
    directory.mkdir()
    path = directory / "performance.log"
    proxy = proxy_factory(args=["-r", str(path)])
    proxy.start()
    wait_records(path, 1)
    shutil.rmtree(directory)
    wait_for(lambda: f"failed to open {path}" in proxy.log_text(), 30, what="open failure line")
    time.sleep(4.5)  # two more records are due meanwhile
    text = proxy.log_text()
    assert text.count(f"performance log {path} was removed") == 1, text
    assert text.count(f"failed to open {path}") == 1, "logged once until it opens"

    directory.mkdir()
    fresh = wait_records(path, 1)
    assert col(fresh[0], 2) == 0
    assert proxy.stop() == 0
