"""Bounded soak: 100 parallel keep-alive clients fetch bodies of mixed sizes
from nginx through the proxy for a fixed time and check every digest, while
the proxy's resident memory is sampled.

QV_SOAK_SECONDS lengthens the run (default 90 s, which keeps it within CI's
budget); each client also stops after MAX_REQUESTS requests.
"""
import hashlib
import http.client
import os
import random
import threading
import time

import pytest

from harness.peers import Nginx
from harness.quillvane import Quillvane

CLIENTS = 100
SECONDS = int(os.environ.get("QV_SOAK_SECONDS", "90"))
MAX_REQUESTS = 2000
SIZES = [0, 1, 100, 1024, 4096, 10000, 65536, 100000, 300000, 1048576, 2097159]
# Resident memory may grow this much between the end of the warm-up and the
# end of the run: the worker stacks and pools are all in use by then, so more
# is a leak or unbounded buffering. Generous for the sanitizer build, whose
# allocator quarantine is capped below.
RSS_GROWTH_LIMIT_KB = 48 * 1024
WARMUP = min(20, SECONDS // 4)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


@pytest.fixture(scope="module")
def origin():
    nginx = Nginx(extra_locations='location = /tag { default_type text/plain; return 200 "$arg_id"; }')
    files = {}
    rng = random.Random(1234)
    for size in SIZES:
        body = rng.randbytes(size)
        (nginx.www / f"f{size}").write_bytes(body)
        files[f"/f{size}"] = hashlib.sha256(body).hexdigest()
    with nginx:
        yield nginx, files


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    # The sanitizer build's quarantine would otherwise look like growth.
    asan = os.environ.get("ASAN_OPTIONS", "detect_leaks=1")
    instance = Quillvane(tmp_path_factory.mktemp("soak") / "proxy",
                         env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=16"})
    instance.start()
    yield instance
    status = instance.stop()
    output = instance.output()
    for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                 "System Unstable"):
        assert mark not in output, output[output.find(mark) - 2000:output.find(mark) + 4000]
    assert status == 0


def fetch(connection, url):
    connection.request("GET", url, headers={"Host": "127.0.0.1"})
    response = connection.getresponse()
    return response.status, response.read(), response.will_close


def test_parallel_clients_get_their_own_bodies_and_memory_stays_bounded(proxy, origin):
    nginx, files = origin
    probe = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    try:
        status, body, _ = fetch(probe, f"{nginx.url}/index.html")
    finally:
        probe.close()
    if status != 200:
        pytest.skip(f"the proxy does not fetch from origins yet (plain GET got {status})")

    pid = proxy.proc.pid
    deadline = time.monotonic() + SECONDS
    failures = []
    counts = [0] * CLIENTS
    paths = list(files)

    def client(number):
        rng = random.Random(number)
        connection = None
        try:
            for n in range(MAX_REQUESTS):
                if time.monotonic() > deadline or failures:
                    return
                if connection is None or n % 25 == 0:
                    if connection:
                        connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=60)
                if n % 4 == 3:
                    tag = f"{number}-{n}"
                    status, body, closing = fetch(connection, f"{nginx.url}/tag?id={tag}")
                    if status != 200 or body != tag.encode():
                        failures.append(f"client {number}: /tag?id={tag} got {status} {body[:40]!r}")
                        return
                else:
                    path = rng.choice(paths)
                    status, body, closing = fetch(connection, f"{nginx.url}{path}")
                    digest = hashlib.sha256(body).hexdigest()
                    if status != 200 or digest != files[path]:
                        failures.append(f"client {number}: {path} got {status}, {len(body)} bytes")
                        return
                counts[number] += 1
                if closing:
                    connection.close()
                    connection = None
        except (OSError, http.client.HTTPException) as error:
            failures.append(f"client {number}: {error!r}")
        finally:
            if connection:
                connection.close()

    workers = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(CLIENTS)]
    for worker in workers:
        worker.start()
    samples = []
    started = time.monotonic()
    while any(worker.is_alive() for worker in workers) and time.monotonic() < deadline + 60:
        samples.append((time.monotonic() - started, rss_kb(pid), threads(pid)))
        time.sleep(1)
    for worker in workers:
        worker.join(timeout=60)

    assert not failures, failures[:10]
    assert sum(counts) > CLIENTS, counts
    warm = [rss for at, rss, _ in samples if at >= WARMUP]
    assert len(warm) >= 10, samples
    # Averages over ten samples, so that one busy moment is not taken for growth.
    start, end = sum(warm[:10]) // 10, sum(warm[-10:]) // 10
    most_threads = max(t for _, _, t in samples)
    print(f"soak: {sum(counts)} requests in {SECONDS} s by {CLIENTS} clients; resident "
          f"{start} KiB after warm-up, {end} KiB at the end, peak {max(warm)} KiB; "
          f"threads at most {most_threads}")
    assert end - start <= RSS_GROWTH_LIMIT_KB, warm
    # One worker per busy client, and workers that finished a connection
    # wait a second for another before they end.
    assert most_threads <= 2 * CLIENTS + 32, samples
