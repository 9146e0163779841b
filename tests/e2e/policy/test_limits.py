"""Transfer limits through the real proxy against nginx: request counts,
download allowances shared by the requests of an entry, a bandwidth shared
by the clients of an entry while others run at full speed, and counters of
a time-ranged entry that start again once its range has passed."""
import os
import pathlib
import re
import threading
import time

import pytest

from harness.client import Connection, dechunk
from harness.config import document, entry, general_section, section
from harness.peers import Nginx, RecordingOrigin
from harness.quillvane import (access_fields, access_log_line, extended_fields, wait_for,
                               wait_records)

KIB = 1024
FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        for folder in ("files", "limited", "free"):
            (peer.www / folder).mkdir()
        for n in range(1, 5):
            (peer.www / "files" / f"f{n}").write_bytes(os.urandom(300 * KIB))
        for folder in ("limited", "free"):
            (peer.www / folder / "big").write_bytes(os.urandom(250 * KIB))
        yield peer


def limits(*entries):
    return section("limits", *entries, enabled=True)


def limit(**values):
    return entry("limits", "limit", **values)


def get(proxy, url):
    with Connection(proxy.port, timeout=60) as connection:
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return connection.read_response()


def test_maxrequests_refuses_the_request_after_the_last_allowed(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(), limits(limit(maxrequests=3)))).start()
    url = f"http://127.0.0.1:{nginx.port}/index.html"
    for n in range(3):
        answer = get(proxy, url + f"?n={n}")
        assert answer.status == 200 and answer.body == b"hello\n", n
        # A request counts once its worker has finished it (before its record).
        access_log_line(proxy, f"?n={n}")
    refused = get(proxy, url + "?n=3")
    assert refused.headers.get("x-template") == "maxrequests"
    record = access_fields(access_log_line(proxy, "?n=3"))
    assert (record["cachecode"], record["status"]) == ("TCP_DENIED", "403"), record
    extended = wait_for(lambda: next((extended_fields(line) for line in
                                      proxy.extended_log.read_text().splitlines()
                                      if "?n=3" in line), None),
                        timeout=10, what="the extended record")
    assert (extended["filter"], extended["reason"]) == ("limit-section",
                                                       "max-requests restrictions")


def test_counting_under_concurrent_requests_loses_nothing(proxy_factory, nginx):
    # Four clients with keep-alive connections make 100 requests at once;
    # every one of them counts, so the 101st is the first refused.
    proxy = proxy_factory(config=document(general_section(),
                                          limits(limit(maxrequests=100)))).start()
    url = f"http://127.0.0.1:{nginx.port}/index.html"
    statuses = []

    def client(n):
        with Connection(proxy.port, timeout=60) as connection:
            for i in range(25):
                connection.send(f"GET {url}?{n}-{i} HTTP/1.1\r\nHost: x\r\n\r\n")
                statuses.append(connection.read_response().headers.get("x-template"))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert statuses == [None] * 100
    # A request is counted before its record is written.
    wait_for(lambda: proxy.access_log.read_text().count("/index.html?") >= 100, timeout=10,
             what="100 records")
    assert get(proxy, url + "?last").headers.get("x-template") == "maxrequests"


def test_a_download_limit_cuts_a_body_that_keeps_no_copy(proxy_factory):
    """A large body kept nowhere goes from socket to socket unread by the
    proxy; the download limit still counts it and ends it at the limit (a
    body without a length, so that only the count can stop it)."""
    proxy = proxy_factory(config=document(general_section(),
                                          limits(limit(downloadlimit="1M")))).start()
    body = os.urandom(4 * 1024 * KIB)
    answer = b"HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n" + body
    with RecordingOrigin(lambda data: answer) as origin:
        with Connection(proxy.port, timeout=60) as connection:
            connection.send(f"GET {origin.url}/big HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n")
            received = connection.read_until_close()
    assert received.startswith(b"HTTP/1.1 200")
    assert len(received) < len(body)
    wait_for(lambda: "download limit reached" in proxy.log_text(), timeout=10,
             what="the download-limit line")


@pytest.mark.parametrize("version", ["1.1", "1.0"])
def test_a_body_ended_by_the_close_and_cut_at_the_limit_never_looks_whole(proxy_factory, version):
    """A body without a length goes to an HTTP/1.1 client in chunks: cut at
    the download limit, it ends without the last chunk, so the client sees
    it failed. An HTTP/1.0 client can only see the close. The cut body is
    not kept by the cache (the next request is fetched again), and the
    record counts the bytes the client was sent."""
    cache = section("cache", entry("cache", "refresh", enabled=True, comment="all", keep=True,
                                   minage=0, maxage=86400, defaultage=0, lmfactor=10),
                    maxsize="32M", memsize="64M")
    config = document(general_section(), cache,
                      limits(limit(downloadlimit="1M", options="perrequest")))
    proxy = proxy_factory(config=config).start()
    body = os.urandom(4 * 1024 * KIB)
    answer = b"HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n\r\n" + body
    with RecordingOrigin(lambda data: answer) as origin:
        for count, attempt in enumerate(("first", "again"), start=1):
            with Connection(proxy.port, timeout=60) as connection:
                connection.send(f"GET {origin.url}/big HTTP/{version}\r\nHost: x\r\n\r\n")
                received = connection.read_until_close()
            head, _, rest = received.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200") and b"X-Cache: MISS" in head, (attempt, head)
            if version == "1.1":
                assert b"Transfer-Encoding: chunked" in head
                sent, last_chunk = dechunk(rest)
                assert not last_chunk
            else:
                assert b"Transfer-Encoding" not in head and b"Content-Length" not in head
                sent = rest
            assert 0 < len(sent) < len(body) and body.startswith(sent)
            record = access_fields(wait_records(proxy, count)[0][-1])
            assert int(record["size"]) == len(sent), (record, len(sent))
        assert len(origin.received) == 2


def test_a_download_limit_cuts_the_file_that_would_pass_it(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(),
                                          limits(limit(downloadlimit="1M")))).start()
    base = f"http://127.0.0.1:{nginx.port}/files/"
    for n in (1, 2, 3):
        answer = get(proxy, base + f"f{n}")
        assert answer.status == 200 and answer.body == (nginx.www / "files" / f"f{n}").read_bytes()
        access_log_line(proxy, f"/files/f{n}")
    # 900 KiB of 1 MiB are used: the fourth 300 KiB file does not fit.
    refused = get(proxy, base + "f4")
    assert refused.headers.get("x-template") == "downloadlimit"
    assert (nginx.www / "files" / "f4").read_bytes() not in refused.body
    assert "TCP_DENIED/403" in access_log_line(proxy, "/files/f4")


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_an_upload_limit_is_shared_by_the_requests_of_its_entry(proxy_factory, nginx, framing):
    """A body with a Content-Length past what is left is refused before the
    origin sees it. A chunked body announces no length: its chunks count as
    they pass, and the chunk that would pass the limit ends the upload."""
    proxy = proxy_factory(config=document(general_section(),
                                          limits(limit(uploadlimit="100K")))).start()
    body = os.urandom(60 * KIB)
    if framing == "length":
        framing_header, sent = f"Content-Length: {len(body)}", body
    else:
        pieces = [body[at:at + 16 * KIB] for at in range(0, len(body), 16 * KIB)]
        framing_header = "Transfer-Encoding: chunked"
        sent = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"

    def post(tag):
        with Connection(proxy.port, timeout=60) as connection:
            connection.send(f"POST http://127.0.0.1:{nginx.port}/echo?{tag} HTTP/1.1\r\n"
                            f"Host: x\r\n{framing_header}\r\n"
                            "Connection: close\r\n\r\n".encode() + sent)
            return connection.read_response()

    first = post("first")
    assert first.status == 200 and first.body == body
    # 60 of 100 KiB are used: another 60 KiB do not fit (a chunked upload
    # ends at its third 16 KiB chunk).
    access_log_line(proxy, "?first")
    second = post("second")
    assert second.headers.get("x-template") == "uploadlimit"
    assert "TCP_DENIED/403" in access_log_line(proxy, "?second")
    refused_at = 60 * KIB if framing == "length" else 48 * KIB
    assert f"blocked: upload size: {refused_at} limit: {40 * KIB}" in proxy.log_text()


def post_with_body(proxy, url, body):
    """POSTs `body` with its Content-Length, sending it from a thread (a
    proxy that refuses without reading it may close under the sender), and
    returns the answer."""
    with Connection(proxy.port, timeout=60) as connection:
        connection.send(f"POST {url} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                        "Connection: close\r\n\r\n")

        def send_body():
            try:
                connection.send(body)
            except OSError:
                pass

        sender = threading.Thread(target=send_body)
        sender.start()
        try:
            return connection.read_response()
        finally:
            sender.join(60)


def test_an_upload_limit_the_access_rule_brings_stops_a_body_before_the_origin(proxy_factory):
    """The limit applies through a profile that only the access rule gives:
    the allowance is decided once that profile is there, and a body with a
    Content-Length past it, buffered (200 KiB) or streamed (3 MiB, past the
    upload buffer), never reaches the origin. Once a body used the whole
    allowance, the next one, however small, is refused the same way."""
    access = section("access", entry("access", "allow", comment="uploaders",
                                     addprofiles="uploader"), allowfirst=True)
    config = document(general_section(), access,
                      limits(limit(profiles="uploader", uploadlimit="50K")))
    proxy = proxy_factory(config=config).start()
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n",
                         request_complete=lambda data: b"\r\n\r\n" in data and
                         len(data.partition(b"\r\n\r\n")[2]) >=
                         int(re.search(rb"Content-Length: (\d+)", data).group(1))) as origin:
        for name, size in (("buffered", 200 * KIB), ("streamed", 3 * 1024 * KIB)):
            answer = post_with_body(proxy, f"{origin.url}/{name}", os.urandom(size))
            assert answer.headers.get("x-template") == "uploadlimit", (name, answer.head)
            assert "TCP_DENIED/403" in access_log_line(proxy, f"/{name}")
        whole = post_with_body(proxy, f"{origin.url}/whole", os.urandom(50 * KIB))
        assert whole.status == 200 and whole.body == b"ok\n"
        access_log_line(proxy, "/whole")
        after = post_with_body(proxy, f"{origin.url}/after", b"0123456789")
        assert after.headers.get("x-template") == "uploadlimit", after.head
        assert "TCP_DENIED/403" in access_log_line(proxy, "/after")
        # Only the body within the allowance reached the origin.
        assert [data.split(b" ")[1].rsplit(b"/", 1)[1] for data in origin.received] == [b"whole"]


def timed_download(proxy, url, results, key):
    start = time.monotonic()
    answer = get(proxy, url)
    results[key] = (time.monotonic() - start, len(answer.body), answer.status)


def test_a_shared_rate_holds_its_clients_together_while_others_run_free(proxy_factory, nginx):
    profiles = section("profiles", entry("profiles", "profile", file_="^/limited/",
                                         addprofiles="limited"))
    config = document(general_section(), profiles,
                      limits(limit(profiles="limited", bandwidth="100K", options="sharedrate")))
    proxy = proxy_factory(config=config).start()
    base = f"http://127.0.0.1:{nginx.port}"
    size = (nginx.www / "limited" / "big").stat().st_size
    results = {}
    limited = [threading.Thread(target=timed_download,
                                args=(proxy, f"{base}/limited/big?c={n}", results, n))
               for n in range(2)]
    start = time.monotonic()
    for thread in limited:
        thread.start()
    # An unlimited client fetching the same amount meanwhile.
    time.sleep(0.5)
    timed_download(proxy, f"{base}/free/big", results, "free")
    for thread in limited:
        thread.join(60)
    together = time.monotonic() - start
    assert all(results[n][1:] == (size, 200) for n in range(2)), results
    rate = 2 * size / together / KIB
    # Two transfers of a bounded size: their common rate within 20 %.
    assert 80 <= rate <= 120, (rate, results)
    free_time, free_size, _ = results["free"]
    assert free_size == size
    # At full speed: many times the shared rate, while it is in force.
    assert size / free_time / KIB > 500, results


def test_clients_sharing_a_rate_are_served_in_turn(proxy_factory, nginx):
    """Two clients in one shared 100 KiB/s group each get their share as
    they go: neither waits seconds with nothing while the other takes the
    whole rate."""
    profiles = section("profiles", entry("profiles", "profile", file_="^/limited/",
                                         addprofiles="limited"))
    config = document(general_section(), profiles,
                      limits(limit(profiles="limited", bandwidth="100K", options="sharedrate")))
    proxy = proxy_factory(config=config).start()
    size = (nginx.www / "limited" / "big").stat().st_size
    arrivals = {0: [], 1: []}  # (seconds since the start, bytes so far)
    start = time.monotonic()

    def download(n):
        with Connection(proxy.port, timeout=60) as connection:
            connection.send(f"GET http://127.0.0.1:{nginx.port}/limited/big?c={n} HTTP/1.1\r\n"
                            "Host: x\r\nConnection: close\r\n\r\n")
            total = 0
            while block := connection.sock.recv(65536):
                total += len(block)
                arrivals[n].append((time.monotonic() - start, total))

    clients = [threading.Thread(target=download, args=(n,)) for n in range(2)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(60)
    for n in range(2):
        times = [0.0] + [at for at, _ in arrivals[n]]
        assert arrivals[n][-1][1] > size, (n, arrivals[n][-1])
        longest = max(later - earlier for earlier, later in zip(times, times[1:]))
        assert longest < 1.0, (n, longest)
    # Served in turn, both finish together (each had about half the rate).
    ends = [arrivals[n][-1][0] for n in range(2)]
    assert abs(ends[0] - ends[1]) < 1.0, ends


@pytest.mark.skipif(not FAKETIME.exists(), reason="libfaketime is not installed")
def test_counters_of_a_time_ranged_entry_start_again_after_its_range(proxy_factory, nginx,
                                                                     tmp_path):
    # The proxy's clock comes from a file the test rewrites: 10:30 is inside
    # the entry's hour, 11:30 after it.
    clock = tmp_path / "faketime"
    clock.write_text("@2026-12-14 10:30:00\n")
    environment = {"LD_PRELOAD": str(FAKETIME), "FAKETIME_TIMESTAMP_FILE": str(clock),
                   "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                   "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                   ":verify_asan_link_order=0"}
    config = document(general_section(),
                      limits(limit(maxrequests=1, hour="10,10", alltime=True)))
    proxy = proxy_factory(config=config, env=environment).start()
    url = f"http://127.0.0.1:{nginx.port}/index.html"
    assert get(proxy, url + "?a").status == 200
    access_log_line(proxy, "?a")
    assert get(proxy, url + "?b").headers.get("x-template") == "maxrequests"

    # The range ends; the one-second timer zeroes the counters.
    clock.write_text("@2026-12-14 11:30:00\n")
    assert get(proxy, url + "?c").body == b"hello\n"
    time.sleep(2.5)
    # The next day's range starts from nothing.
    clock.write_text("@2026-12-15 10:30:00\n")
    assert get(proxy, url + "?d").body == b"hello\n"
    access_log_line(proxy, "?d")
    assert get(proxy, url + "?e").headers.get("x-template") == "maxrequests"
