"""Disk stores: copies kept across restarts (orderly or killed, a 204's too), a write cut
by SIGKILL never served afterwards, a full disk giving misses and a log line,
cleaning of a full store that spares objects in use, many clients asking for
one new URL at once, and a 100 MiB copy served again byte for byte."""
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.quillvane import wait_for, wait_records

MIB = 1024 * 1024


class Origin(CountingOrigin):
    """/obj/<name>?size=N: N bytes (the same for a name every time), fresh
    for an hour; /slow/<name>?size=N sends them in ten pieces over a second.
    Counts the requests per path."""

    def __init__(self):
        super().__init__(Handler)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        with self.server.lock:
            self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        if path.startswith("/empty/"):
            self.send_response(204)
            self.send_header("Cache-Control", "max-age=3600")
            self.end_headers()
            return
        size = int(query.split("=")[1]) if query.startswith("size=") else 1024
        body = self.server.body(self.path, size)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        try:
            if path.startswith("/slow/"):
                step = max(1, len(body) // 10)
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            else:
                self.wfile.write(body)
        except OSError:
            pass


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def store_config(directory, size="100M", memsize="64M", maxsize="16M", **store):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    # md5 None: the schema's default.
    checks = {} if store.get("md5", True) is None else {"md5": store.get("md5", True)}
    disk = entry("cache", "store", enabled=True, comment="disk", directory=str(directory),
                 size=size, cleansize=store.get("cleansize", "0"), **checks)
    return document(general_section(),
                    section("cache", disk, refresh, memsize=memsize, maxsize=maxsize))


def cached(reply):
    return reply[1]["x-cache"].startswith("HIT")


def object_files(directory):
    return [name for sub in directory.iterdir() if sub.is_dir() for name in os.listdir(sub)]


@pytest.mark.parametrize("ending", ["orderly", "killed"])
def test_copies_survive_a_restart(proxy_factory, origin, tmp_path, ending):
    store = tmp_path / "store"
    config = store_config(store)
    # A 204 is a copy without a body.
    paths = [f"/obj/restart-{ending}-{size}?size={size}" for size in (1024, 5 * MIB)]
    paths.append(f"/empty/restart-{ending}")
    first = proxy_factory("first", config=config).start()
    for path in paths:
        assert not cached(fetch(first, origin.url(path)))
        assert cached(fetch(first, origin.url(path)))
    if ending == "killed":
        # Once every answer is logged, the writers have synced their files
        # and journalled them; then the journal as appended, no rewrite.
        wait_records(first, 2 * len(paths))
        first.proc.kill()
        first.proc.wait()
    first.stop()
    assert (store / "journal").exists()
    second = proxy_factory("second", config=config).start()
    for path in paths:
        reply = fetch(second, origin.url(path))
        assert cached(reply), path
        assert reply[2] == origin.bodies.get(path, b"")
        assert origin.count(path) == 1


@pytest.mark.parametrize("damage", ["flipped byte", "swapped files"])
def test_damaged_files_are_misses_with_the_default_checks(proxy_factory, origin, tmp_path, damage):
    """With the store's checksums as shipped, a file changed while the proxy
    was down is fetched again, never answered as it stands."""
    store = tmp_path / "store"
    config = store_config(store, md5=None)
    paths = [f"/obj/damage-{damage.replace(' ', '-')}-{n}?size=300000" for n in (1, 2)]
    first = proxy_factory("first", config=config).start()
    for path in paths:
        fetch(first, origin.url(path))
    first.stop()
    files = sorted((sub / name for sub in store.iterdir() if sub.is_dir()
                    for name in os.listdir(sub)), key=lambda f: f.stat().st_size)
    assert len(files) == 2
    if damage == "flipped byte":
        data = bytearray(files[0].read_bytes())
        data[-1000] ^= 0x01
        files[0].write_bytes(bytes(data))
        damaged = 1
    else:
        one, two = files[0].read_bytes(), files[1].read_bytes()
        files[0].write_bytes(two)
        files[1].write_bytes(one)
        damaged = 2
    second = proxy_factory("second", config=config).start()
    replies = [fetch(second, origin.url(path)) for path in paths]
    for path, reply in zip(paths, replies):
        assert reply[2] == origin.bodies[path]
    assert sum(origin.count(path) for path in paths) == 2 + damaged
    assert "mismatch, expected" in second.log_text()


def test_sigkill_during_a_write_never_serves_a_partial_copy(proxy_factory, origin, tmp_path):
    store = tmp_path / "store"
    config = store_config(store)
    path = "/slow/killed-while-written?size=3000000"
    first = proxy_factory("first", config=config).start()
    with socket.create_connection(("127.0.0.1", first.port), timeout=30) as reader:
        reader.sendall(f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # Part of the body has passed the proxy: it is in the object's file.
        received = b""
        while len(received) < 600000:
            received += reader.recv(65536)
        assert object_files(store)
        first.proc.kill()
        first.proc.wait()
    second = proxy_factory("second", config=config).start()
    reply = fetch(second, origin.url(path))
    assert not cached(reply)
    assert reply[2] == origin.bodies[path]
    assert origin.count(path) == 2
    # Now whole: kept and served again.
    assert cached(fetch(second, origin.url(path)))


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs for the store, when this machine lets the test mount one."""
    where = tmp_path / "small"
    where.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(where)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("no tmpfs can be mounted here: " + mounted.stderr.decode(errors="replace"))
    yield where
    subprocess.run(["umount", "-l", str(where)], check=False)


def test_full_disk_gives_misses_and_a_log_line(proxy_factory, origin, small_disk):
    proxy = proxy_factory(config=store_config(small_disk, size="100M")).start()
    path = "/obj/too-big-for-the-disk?size=3000000"
    for _ in range(2):
        reply = fetch(proxy, origin.url(path))
        assert reply[0] == 200 and not cached(reply)
        assert reply[2] == origin.bodies[path]
    assert origin.count(path) == 2
    wait_for(lambda: "No space left on device" in proxy.log_text(), 10, what="the log line")
    # What fits is still kept.
    small = "/obj/fits-on-the-disk?size=1024"
    fetch(proxy, origin.url(small))
    assert cached(fetch(proxy, origin.url(small)))


def test_cleaning_brings_a_full_store_to_its_target_and_spares_copies_in_use(
        proxy_factory, origin, tmp_path):
    store = tmp_path / "store"
    proxy = proxy_factory(config=store_config(store, size="25M", memsize="200M",
                                              maxsize="64M")).start()
    big = "/obj/in-use?size=20000000"
    fetch(proxy, origin.url(big))
    # A client that reads only the start keeps the copy in use.
    held = socket.create_connection(("127.0.0.1", proxy.port))
    held.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    held.sendall(f"GET {origin.url(big)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert b"HIT" in held.recv(4096)
    try:
        small = [f"/obj/filler-{n}?size=1000000" for n in range(12)]
        for path in small:
            fetch(proxy, origin.url(path))
            time.sleep(0.05)
        # 20 MB + 7 MB > 25 MiB: the cleaning aims at 10 MB below that, and
        # only the copy in use (and the one being stored) is left.
        wait_for(lambda: "after cleaning" in proxy.log_text(), 10, what="a cleaning")
        line = [l for l in proxy.log_text().splitlines() if "after cleaning: disk store" in l][-1]
        left = int(re.search(r"bytes: (\d+)", line).group(1))
        assert left <= 22_000_000, line
        assert cached(fetch(proxy, origin.url(big)))
        assert not cached(fetch(proxy, origin.url(small[0])))
        # The files of the evicted copies go too.
        wait_for(lambda: len(object_files(store)) <= 7, 10, what="the deletions")
    finally:
        held.close()


def test_fifty_clients_asking_one_new_url_get_one_upstream_fetch(proxy_factory, origin,
                                                                 tmp_path):
    proxy = proxy_factory(config=store_config(tmp_path / "store")).start()
    path = "/slow/crowd-at-once?size=300000"
    with ThreadPoolExecutor(50) as pool:
        results = list(pool.map(lambda _: fetch(proxy, origin.url(path)), range(50)))
    assert all(status == 200 and body == origin.bodies[path] for status, _, body in results)
    assert origin.count(path) == 1


def test_a_100_mib_copy_is_served_again_byte_for_byte(proxy_factory, origin, tmp_path):
    proxy = proxy_factory(config=store_config(tmp_path / "store", size="1G", memsize="256M",
                                              maxsize="200M")).start()
    path = f"/obj/huge?size={100 * MIB}"
    first = fetch(proxy, origin.url(path), timeout=300)
    second = fetch(proxy, origin.url(path), timeout=300)
    digest = hashlib.md5(origin.bodies[path]).hexdigest()
    assert hashlib.md5(first[2]).hexdigest() == hashlib.md5(second[2]).hexdigest() == digest
    assert not cached(first) and cached(second)
    assert origin.count(path) == 1


def test_copies_completed_before_sigterm_under_load_survive_the_restart(proxy_factory, origin,
                                                                       tmp_path):
    """Eight clients store copies of every kind (small, 1 MiB, a 204, one
    without a length) at once, and SIGTERM comes the moment the last answer
    is in: every copy answered before the signal is a hit after the
    restart, however busy the machine was."""
    store = tmp_path / "store"
    config = store_config(store)
    paths = [f"/obj/burst-{n}?size={1024 if n % 2 else MIB}" for n in range(16)]
    paths += [f"/empty/burst-{n}" for n in range(8)]
    first = proxy_factory("first", config=config).start()
    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda path: fetch(first, origin.url(path)), paths))
    assert all(reply[0] in (200, 204) for reply in replies)
    assert first.stop() == 0
    second = proxy_factory("second", config=config).start()
    for path in paths:
        assert cached(fetch(second, origin.url(path))), path
        assert origin.count(path) == 1, path


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_object_files_and_journal_lines_are_written_off_the_loops(proxy_factory, origin, tmp_path):
    """The proxy runs under strace while it stores copies, replaces one and
    drops one: no event loop's thread creates, reserves, writes or deletes a
    store's file or writes its journal (the offload pool, the journal thread
    and the deletion queue do)."""
    store = tmp_path / "store"
    proxy = proxy_factory(config=store_config(store))
    trace = tmp_path / "trace"
    proxy.wrapper = ["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                     "trace=openat,mkdir,unlink,fallocate,write,ftruncate,fsync,rename"]
    proxy.start()
    # Start-up reads the journals on the main thread before it runs loop 0.
    started_at = len(trace.read_text(errors="replace").splitlines())
    paths = [f"/obj/offloop-{n}?size={1024 if n % 2 else 300000}" for n in range(6)]
    for path in paths:
        assert fetch(proxy, origin.url(path))[0] == 200
    # A POST kills the copy of its URL (its file is deleted).
    fetch(proxy, origin.url(paths[0]), method="POST", body=b"x")
    pid = proxy.program_pid()
    loops = {pid} | {int(task) for task in os.listdir(f"/proc/{pid}/task")
                     if pathlib.Path(f"/proc/{pid}/task/{task}/comm").read_text().startswith("loop ")}
    assert proxy.stop() == 0
    on_loops = []
    for line in trace.read_text(errors="replace").splitlines()[started_at:]:
        tid = int(line.split(None, 1)[0])
        if tid in loops and str(store) in line:
            on_loops.append(line)
    assert not on_loops, "\n".join(on_loops[:10])
