"""A long soak (opt-in: `ctest -C soak -L soak`, about 30 minutes; QV_SOAK_SECONDS
shortens it): 100 clients on keep-alive connections ask for bodies of mixed
sizes through the proxy with the disk cache, the header, MIME and keyword
filters and clamd scanning on. Every answer must be whole (its digest
checked), no request may fail, the resident memory must stay flat after the
warm-up, and every request must have its access-log record."""
import hashlib
import http.client
import os
import random
import statistics
import threading
import time

import pytest

from harness.config import document, entry, general_section, section
from harness.peers import Clamd, Nginx
from harness.quillvane import wait_for

SECONDS = int(os.environ.get("QV_SOAK_SECONDS", "1800"))
CLIENTS = 100
SAMPLE_EVERY = 10
# Sizes of the bodies, small ones asked for most.
SIZES = {"1k": 1 << 10, "16k": 16 << 10, "100k": 100 << 10, "1m": 1 << 20, "4m": 4 << 20}
WEIGHTS = {"1k": 40, "16k": 30, "100k": 20, "1m": 8, "4m": 2}
# The resident memory of the last fifth of the run (its median: the bodies
# in flight make single samples swing by a tenth) may lie this much above
# that of the fifth after the warm-up (the first fifth).
GROWTH_LIMIT = 1.10
CRASH_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
               "System Unstable", "ASSERTION:")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def soak_config(store, clamd):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    disk = entry("cache", "store", enabled=True, comment="disk", directory=str(store),
                 size="200M", cleansize="0", md5=True)
    return document(
        general_section(maxdbuffer="8M"),
        section("cache", disk, refresh, memsize="32M", maxsize="8M"),
        section("header-filtering",
                entry("header-filtering", "deny", comment="tracking", name="^x-tracking-",
                      applyto="request,response"),
                entry("header-filtering", "insert", comment="mark", name="X-Soak",
                      value="1", applyto="request"),
                enabled=True, allowfirst=False),
        section("mime-filtering", entry("mime-filtering", "deny", comment="video",
                                        mimetype="^video/"),
                enabled=True, allowfirst=False, template=""),
        section("keywords-filtering",
                entry("keywords-filtering", "keyword", keyword="casino", score=6),
                entry("keywords-filtering", "keyword", keyword="poker", score=5),
                enabled=True, threshold=10, template=""),
        section("clamav", entry("clamav", "rule"), enabled=True, host="127.0.0.1",
                port=clamd.port))


def test_soak(proxy_factory, tmp_path):
    rng = random.Random(7)
    with Nginx() as nginx, Clamd() as clamd:
        digests = {}
        for name, size in SIZES.items():
            body = rng.randbytes(size)
            (nginx.www / f"{name}.bin").write_bytes(body)
            digests[name] = hashlib.sha256(body).hexdigest()
        proxy = proxy_factory(config=soak_config(tmp_path / "store", clamd)).start()
        pid = proxy.proc.pid
        names, weights = list(WEIGHTS), list(WEIGHTS.values())
        lock = threading.Lock()
        counts = {"requests": 0, "bytes": 0}
        errors = []
        deadline = time.monotonic() + SECONDS

        def client(number):
            local = random.Random(number)
            connection = None
            while time.monotonic() < deadline:
                name = local.choices(names, weights)[0]
                # A few hundred URLs per size: misses, stores and hits.
                url = f"{nginx.url}/{name}.bin?soak={local.randrange(300)}"
                try:
                    if connection is None:
                        connection = http.client.HTTPConnection("127.0.0.1", proxy.port,
                                                                timeout=120)
                    connection.request("GET", url, headers={"X-Tracking-Id": str(number)})
                    response = connection.getresponse()
                    body = response.read()
                    ok = (response.status == 200 and
                          hashlib.sha256(body).hexdigest() == digests[name])
                    if response.getheader("Connection", "").lower() == "close":
                        connection.close()
                        connection = None
                except (OSError, http.client.HTTPException) as error:
                    ok, body = False, repr(error).encode()
                    connection = None
                with lock:
                    counts["requests"] += 1
                    counts["bytes"] += len(body)
                    if not ok:
                        errors.append((url, body[:200]))
            if connection:
                connection.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        samples = []  # (seconds since start, RSS in KiB)
        while any(thread.is_alive() for thread in threads):
            samples.append((round(time.monotonic() - started), rss_kb(pid)))
            time.sleep(SAMPLE_EVERY)
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started

        def records():
            if not proxy.access_log.exists():
                return 0
            return sum("?soak=" in line for line in proxy.access_log.read_text().splitlines())
        logged = wait_for(lambda: records() >= counts["requests"] and records(), timeout=60,
                          what="access records") and records()
        log = proxy.log_text() + proxy.output()
        proxy.stop()

    def level(start, end):
        window = [rss for at, rss in samples if start * elapsed <= at <= end * elapsed]
        return statistics.median(window or [samples[-1][1]])
    baseline, late = level(0.2, 0.4), level(0.8, 1.0)
    peak = max(rss for at, rss in samples if at >= elapsed / 5)
    print(f"\nsoak: {elapsed:.0f} s, {CLIENTS} clients, {counts['requests']} requests, "
          f"{counts['bytes'] / (1 << 20):.0f} MiB, {counts['requests'] / elapsed:.1f} req/s, "
          f"{len(errors)} errors, {logged} access records")
    print("soak: RSS KiB every 10 s: " + " ".join(str(rss) for _, rss in samples))
    print(f"soak: RSS median after warm-up {baseline:.0f} KiB, in the last fifth "
          f"{late:.0f} KiB, peak after warm-up {peak} KiB")
    assert not errors, errors[:10]
    assert logged == counts["requests"]
    assert late <= baseline * GROWTH_LIMIT, (baseline, late)
    assert not any(mark in log for mark in CRASH_MARKS)
