"""Both access logs for every way a request can end, through the real program
and a real nginx: served by the origin, blocked by the URL filter, refused by
the access rules (by address and by a 407 challenge), unreadable, tunnelled;
then rotation by size and by the rotation signal under concurrent load, where
no record may be lost or cut.
"""
import gzip
import signal
import socket
import threading
import time

import pytest

from harness.client import Connection, exchange
from harness.peers import Nginx
from harness.config import document, entry, general_section, section
from harness.quillvane import access_fields, extended_fields, log_records, wait_for, wait_records


@pytest.fixture(scope="module")
def nginx():
    # Its own directory under /tmp: the workers run as nobody.
    with Nginx() as peer:
        yield peer


def access_section(allowfirst, *rules):
    """The access section with `rules`, each a (kind, fields) pair."""
    return section("access", *(entry("access", kind, **fields) for kind, fields in rules),
                   allowfirst=allowfirst)


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


def check_pair(proxy, access, extended, expected, extended_expected):
    """Checks one request's records in both logs: the fields `expected`
    names in the access record, those and `extended_expected` in the
    extended one, and what both must share."""
    fields = access_fields(access)
    ext = extended_fields(extended)
    for name, value in expected.items():
        assert fields[name] == value, (name, access)
        if name in ext:
            assert ext[name] == value, (name, extended)
    for name, value in extended_expected.items():
        assert ext[name] == value, (name, extended)
    for name in ("start", "client", "method", "url", "status", "size", "mime"):
        assert fields[name] == ext[name], (name, access, extended)
    assert ext["record_client_id"] == ext["client_id"]
    assert ext["record_ip"] == ext["interface"] == "127.0.0.1"
    assert int(ext["record_port"]) == int(ext["port"]) == proxy.port
    assert abs(float(fields["start"]) - time.time()) < 120
    return fields, ext


def test_served_blocked_unreadable_and_tunnelled_requests(proxy_factory, nginx):
    filter_section = section("url-filtering",
                             entry("url-filtering", "deny", comment="private", file_="^/private"),
                             enabled=True, allowfirst=False, template="")
    # CONNECT is allowed to the origin's plain port: a tunnel to any TCP server.
    proxy = proxy_factory(config=document(general_section(cportrange=str(nginx.port)), filter_section))
    proxy.start()
    base = f"http://127.0.0.1:{nginx.port}"
    count = 0

    # Served by the origin.
    answer = exchange(proxy, b"GET %s/index.html HTTP/1.0\r\nUser-Agent: probe/1\r\n"
                             b"Referer: http://ref.test/\r\n\r\n" % base.encode(), until_close=True)
    assert answer.startswith(b"HTTP/1.1 200 ") and body_of(answer) == b"hello\n", answer
    count += 1
    [access], [extended] = wait_records(proxy, count)
    check_pair(proxy, access, extended,
               {"client": "127.0.0.1", "cachecode": "TCP_MISS", "status": "200", "size": "6",
                "method": "GET", "url": base + "/index.html", "username": "anonymous@127.0.0.1",
                "peercode": "DIRECT", "peer": "127.0.0.1", "mime": "text/html"},
               {"referer": "http://ref.test/", "useragent": "probe/1", "filter": "-", "reason": "-"})

    # Blocked by the URL filter: the page goes out with 200, the record says 403.
    answer = exchange(proxy, b"GET %s/private/x HTTP/1.0\r\n\r\n" % base.encode(), until_close=True)
    assert answer.startswith(b"HTTP/1.1 200 ") and b"Page Blocked" in answer, answer[:200]
    count += 1
    access, extended = (r[-1] for r in wait_records(proxy, count))
    check_pair(proxy, access, extended,
               {"cachecode": "TCP_DENIED", "status": "403", "size": str(len(body_of(answer))),
                "method": "GET", "url": base + "/private/x", "mime": "text/html", "peercode": "DIRECT", "peer": "quillvane"},
               {"filter": "url-filter", "reason": "-", "useragent": "-", "referer": "-"})

    # A request line the proxy cannot read.
    answer = exchange(proxy, b"NOT HTTP AT ALL\r\n\r\n", until_close=True)
    assert answer.startswith(b"HTTP/1.1 400 "), answer[:200]
    count += 1
    access, extended = (r[-1] for r in wait_records(proxy, count))
    check_pair(proxy, access, extended,
               {"cachecode": "TCP_DENIED", "status": "400", "size": str(len(body_of(answer))),
                "method": "-", "url": "-", "peercode": "DIRECT", "peer": "quillvane"},
               {"filter": "security-restrictions", "reason": "invalid headers"})

    # A tunnel: the size counts the bytes of both directions.
    inner = b"GET /index.html HTTP/1.0\r\n\r\n"
    answer = exchange(proxy, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n%s" %
                      (nginx.port, nginx.port, inner), until_close=True)
    established, _, tunnelled = answer.partition(b"\r\n\r\n")
    assert established.startswith(b"HTTP/1.1 200 Connection Established"), answer[:200]
    assert tunnelled.startswith(b"HTTP/1.1 200 OK") and tunnelled.endswith(b"hello\n"), tunnelled
    count += 1
    access, extended = (r[-1] for r in wait_records(proxy, count))
    check_pair(proxy, access, extended,
               {"cachecode": "TCP_MISS", "status": "200", "size": str(len(inner) + len(tunnelled)),
                "method": "CONNECT", "url": f"127.0.0.1:{nginx.port}", "peercode": "DIRECT",
                "peer": "127.0.0.1", "mime": "-"},
               {"filter": "-", "reason": "-"})

    assert proxy.stop() == 0
    assert len(log_records(proxy.access_log)) == len(log_records(proxy.extended_log)) == count


@pytest.mark.parametrize("case", ["address", "challenge"])
def test_requests_refused_by_the_access_rules(proxy_factory, nginx, case):
    if case == "address":
        rules = access_section(False, ("deny", {"iprange": "127.0.0.1"}))
        expected = {"status": "403"}
        extended_expected = {"filter": "access-section", "reason": "access policy restrictions"}
    else:
        rules = access_section(True, ("allow", {"username": "bob", "password": "bob-pass"}))
        expected = {"status": "407"}
        extended_expected = {"filter": "access-restrictions", "reason": "Proxy Authentication Required"}
    proxy = proxy_factory(config=document(general_section(), rules)).start()
    url = f"http://127.0.0.1:{nginx.port}/index.html"
    answer = exchange(proxy, b"GET %s HTTP/1.0\r\n\r\n" % url.encode(), until_close=True)
    assert b"hello\n" != body_of(answer), answer
    if case == "challenge":
        assert answer.startswith(b"HTTP/1.1 407 ") and b"Proxy-Authenticate: Basic" in answer, answer[:300]
        expected.update(size="0", mime="-")
    else:
        # The refusal page is logged with its size and type.
        assert b"Access denied" in body_of(answer), answer[:300]
        expected.update(size=str(len(body_of(answer))), mime="text/html")
    [access], [extended] = wait_records(proxy, 1)
    check_pair(proxy, access, extended,
               {"cachecode": "TCP_DENIED", "method": "GET", "url": url, "peercode": "DIRECT",
                "peer": "quillvane", **expected}, extended_expected)
    assert proxy.stop() == 0


# ---- rotation under load -------------------------------------------------------

THREADS, PER_THREAD = 8, 50


def whole_logs(proxy, path):
    """The texts of the current log and all its rotated copies. A copy being
    compressed is read from its plain file until that is gone."""
    name = path.name
    texts = []
    for part in sorted(proxy.dir.iterdir()):
        if part.name.endswith("-" + name):
            texts.append(part.read_text())
        elif part.name.endswith("-" + name + ".gz"):
            if not part.with_suffix("").exists():
                texts.append(gzip.decompress(part.read_bytes()).decode())
    if path.exists():
        texts.append(path.read_text())
    return texts


def rotated_copies(proxy, name):
    return [p for p in proxy.dir.iterdir() if p.name.endswith("-" + name) or p.name.endswith("-" + name + ".gz")]


def records_of(texts, legend_start):
    lines = []
    for text in texts:
        parts = text.split("\n")
        assert parts[0].startswith(legend_start), "every file starts with its legend"
        lines += [line for line in parts[1:] if line]
    return lines


@pytest.mark.parametrize("action", [0, 1, 2])
def test_rotation_by_size_and_signal_under_load_loses_no_record(proxy_factory, nginx, action):
    proxy = proxy_factory(args=["-J", "6000", "-j", str(action)]).start()
    base = f"http://127.0.0.1:{nginx.port}/index.html"
    failures, done = [], []

    def client(number):
        for i in range(PER_THREAD):
            try:
                answer = exchange(proxy, b"GET %s?t=%d&n=%d HTTP/1.0\r\n\r\n" % (base.encode(), number, i),
                                  until_close=True)
                if not answer.startswith(b"HTTP/1.1 200 "):
                    failures.append(answer[:100])
            except OSError as error:
                failures.append(error)
            done.append(1)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    # The rotation signal at a quarter, half and three quarters of the load.
    total = THREADS * PER_THREAD
    for quarter in (1, 2, 3):
        wait_for(lambda: len(done) >= quarter * total // 4, 60, interval=0.005, what="requests")
        proxy.signal(signal.SIGUSR1)
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, failures[:3]
    wanted = sorted(f"{base}?t={n}&n={i}" for n in range(THREADS) for i in range(PER_THREAD))

    for path, parse, legend in ((proxy.access_log, access_fields, "#start_time"),
                                (proxy.extended_log, extended_fields, '#"record_id"')):
        if action == 0:
            # Old logs are deleted: no copy is left and what remains is whole
            # (the last rotation may have left no current file).
            assert rotated_copies(proxy, path.name) == []
            text = path.read_text() if path.exists() else legend
            urls = [parse(line)["url"] for line in records_of([text], legend)]
            assert len(urls) == len(set(urls)) and set(urls) <= set(wanted)
            continue

        def counted():
            try:
                return len(records_of(whole_logs(proxy, path), legend)) == total
            except (OSError, EOFError, gzip.BadGzipFile):
                return False
        wait_for(counted, 30, what=f"{total} records in {path.name}")
        urls = sorted(parse(line)["url"] for line in records_of(whole_logs(proxy, path), legend))
        assert urls == wanted, path.name
        copies = rotated_copies(proxy, path.name)
        assert len(copies) >= 3, path.name
        if action == 2:
            assert not any(p.suffix == ".gz" for p in copies)
            # The size limit ends files at 6000 bytes or more; the signal
            # ended the shorter ones in the middle of the load.
            assert any(p.stat().st_size < 6000 for p in copies), path.name
    assert proxy.stop() == 0


def test_sigterm_under_load_writes_a_record_for_every_answered_request(proxy_factory):
    """Clients keep asking (some answers take a third of a second) when
    SIGTERM comes: the listeners close at once, the requests in progress are
    answered, and every answered request, and no other, has its records in
    both logs when the process has ended."""
    with Nginx(extra_locations='location = /pause { default_type text/plain; '
                               'echo_sleep 0.3; echo "paused"; }') as origin:
        proxy = proxy_factory().start()
        answered = []

        def client(number):
            # Keep-alive: an answer is whole when its body is in, before the
            # proxy has finished the request behind it.
            connection = None
            for i in range(100000):
                path = "pause" if i % 5 == 0 else "index.html"
                url = f"http://127.0.0.1:{origin.port}/{path}?t={number}&n={i}"
                try:
                    connection = connection or Connection(proxy.port)
                    answer = connection.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
                except OSError:
                    if connection is None:
                        return  # refused once the listeners closed
                    connection.close()
                    connection = None
                    continue
                if answer.status == 200 and answer.body in (b"paused\n", b"hello\n"):
                    answered.append(url)
                if "close" in answer.head.lower():
                    connection.close()
                    connection = None

        def slow_client():
            # Three seconds in the making when SIGTERM comes: still answered.
            url = f"http://127.0.0.1:{origin.port}/slow?in-progress"
            with Connection(proxy.port, timeout=60) as connection:
                answer = connection.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
                if answer.status == 200 and answer.body == b"slow done\n":
                    answered.append(url)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        threads.append(threading.Thread(target=slow_client))
        for thread in threads:
            thread.start()
        wait_for(lambda: len(answered) >= 100, 60, interval=0.01, what="answers before SIGTERM")
        proxy.signal(signal.SIGTERM)
        assert proxy.proc.wait(timeout=60) == 0
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
        assert f"http://127.0.0.1:{origin.port}/slow?in-progress" in answered
    for path, parse in ((proxy.access_log, access_fields), (proxy.extended_log, extended_fields)):
        logged = sorted(parse(line)["url"] for line in log_records(path)
                        if parse(line)["status"] == "200")
        assert logged == sorted(answered), (path.name, set(answered) ^ set(logged))
    assert "Received TERM Signal to EXIT" in proxy.log_text()


def test_clients_that_vanish_during_a_buffered_upload_get_records(proxy_factory, nginx):
    """A client that sends a request header and part of its body, then goes,
    got no answer: its request still gets a record in both logs, with no
    status (0) and the reason."""
    proxy = proxy_factory().start()
    count = 50
    for n in range(count):
        url = f"http://127.0.0.1:{nginx.port}/echo?vanished={n}"
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
            sock.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n".encode()
                         + b"x" * 100)
    access, extended = wait_records(proxy, count)
    assert len(access) == len(extended) == count
    urls = sorted(access_fields(line)["url"] for line in access)
    assert urls == sorted(f"http://127.0.0.1:{nginx.port}/echo?vanished={n}" for n in range(count))
    for line in access:
        assert (access_fields(line)["method"], access_fields(line)["status"]) == ("POST", "0"), line
    for line in extended:
        fields = extended_fields(line)
        assert (fields["status"], fields["reason"]) == ("0", "incomplete body"), line
