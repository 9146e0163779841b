"""Forwarding rules through the real proxy: loops between instances end at
the first proxy that sees its own Via entry (on the first lap, whatever
address the request comes back on), a rule naming this proxy is not
followed, an NTLM parent gets the three-message exchange, ICP picks the
sibling that has the object (squid answering HIT) and falls back when peers
stay silent, and the ICP server answers peers about this cache."""
import base64
import re
import shutil
import socket
import struct
import time

import pytest

from harness.client import Connection, fetch
from harness.config import FORWARD_TYPES, document, entry, general_section, section
from harness.peers import Nginx, RecordingOrigin, Squid
from harness.quillvane import access_log_line, free_port, wait_for, wait_tcp
from harness.scripted import ScriptedPeer


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        yield peer


def rule(proxy, port, kind="http", peertype=0, peerport=0, user="", password="", comment="rule"):
    return entry("forward", "rule", enabled=True, comment=comment, proxy=proxy, port=port,
                 type=FORWARD_TYPES[kind], peertype=peertype, peerport=peerport,
                 username=user, password=password, protocols=7)


def forwarding(*rules, **globals_):
    return section("forward", *rules, enabled=True, **globals_)


def origin_hits(nginx, path):
    log = nginx.dir / "access.log"
    return log.read_text().count(path) if log.exists() else 0


def loop_records(proxy, path):
    return proxy.access_log.read_text().count(path) if proxy.access_log.exists() else 0


@pytest.mark.parametrize("middle", ["quillvane", "squid"])
def test_a_loop_between_proxies_ends_on_its_first_lap(proxy_factory, nginx, middle):
    """A ring A -> B -> C -> A where C reaches A at another address than the
    client did: A knows its own Via entry all the same, so the request is
    refused when it first comes back, at once. The middle member is another
    quillvane or squid (which passes the Via entries on)."""
    first, second = proxy_factory(name="member0"), proxy_factory(name="member1")
    # The ring comes back to the first member on a second listener.
    back_port = free_port()
    back = entry("network", "listen", enabled=True, port=back_port, address="127.0.0.2")
    first.config.write_text(document(section("network", back),
                                     forwarding(rule("127.0.0.1", second.port))))
    first.start()
    wait_tcp(back_port, host="127.0.0.2")
    squid = None
    if middle == "squid":
        squid = Squid(parent=("127.0.0.2", back_port)).start()
        members = [first, second]
        second.config.write_text(document(forwarding(rule("127.0.0.1", squid.port))))
    else:
        third = proxy_factory(name="member2")
        third.config.write_text(document(forwarding(rule("127.0.0.2", back_port))))
        third.start()
        members = [first, second, third]
        second.config.write_text(document(forwarding(rule("127.0.0.1", third.port))))
    try:
        second.start()
        path = f"/index.html?loop-{middle}"
        started = time.monotonic()
        status, _, body = fetch(first, f"{nginx.url}{path}", timeout=40)
        elapsed = time.monotonic() - started
        # Refused as a loop, never served by the origin, without waiting on
        # the fetch that the request itself started
        # (the proxy's own page, sent as 200 and logged as TCP_DENIED/405)
        assert body != b"hello\n"
        assert elapsed < 5, elapsed
        assert origin_hits(nginx, path) == 0
        # One lap: every member saw the request once, the first twice (from
        # the client and back from the ring), and refused it the second time.
        # (each record is written once its answer went out)
        assert wait_for(lambda: [loop_records(m, path) for m in members] ==
                        [2] + [1] * (len(members) - 1), timeout=10), \
            [loop_records(m, path) for m in members]
        assert "Breach: denied" in first.log_text()
        for proxy in members:
            assert proxy.proc.poll() is None
    finally:
        if squid:
            squid.stop()


def test_a_rule_naming_this_proxy_is_not_followed(proxy_factory, nginx):
    proxy = proxy_factory()
    proxy.config.write_text(document(forwarding(rule("127.0.0.1", proxy.port))))
    proxy.start()
    status, _, body = fetch(proxy, f"{nginx.url}/index.html?self")
    assert (status, body) == (200, b"hello\n")
    # nginx writes its record once the answer has gone out.
    assert wait_for(lambda: origin_hits(nginx, "/index.html?self") == 1, timeout=10)


class NtlmParent(ScriptedPeer):
    """A parent proxy that insists on NTLM: 407 to anything without NTLM, a
    challenge to the negotiate message, and `final` to the authenticate
    message (200 with the origin's stand-in body, or 407 for a refusal)."""

    CHALLENGE = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) +
                 struct.pack("<I", 0x00008201) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" +
                 b"\0" * 8 + struct.pack("<HHI", 0, 0, 48))

    def __init__(self, final=200):
        self.final = final
        self.seen = []  # (method, Proxy-Authorization) per request
        super().__init__(backlog=8)

    def handle(self, conn):
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                try:
                    more = conn.recv(4096)
                except OSError:
                    return
                if not more:
                    return
                data += more
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin1").split("\r\n")
            fields = {k.strip().lower(): v.strip() for k, v in
                      (line.split(":", 1) for line in lines[1:] if ":" in line)}
            length = int(fields.get("content-length", "0"))
            while len(data) < length:
                data += conn.recv(4096)
            data = data[length:]
            authorization = fields.get("proxy-authorization", "")
            self.seen.append((lines[0].split(" ")[0], authorization))
            if authorization.startswith("NTLM "):
                message = base64.b64decode(authorization[5:])
                if message[8] == 1:
                    challenge = base64.b64encode(self.CHALLENGE).decode()
                    self.answer(conn, 407, f"Proxy-Authenticate: NTLM {challenge}\r\n")
                    continue
                if self.final == 200:
                    self.answer(conn, 200, "", b"through ntlm\n")
                else:
                    self.answer(conn, 407, "Proxy-Authenticate: NTLM\r\n", b"denied\n")
                continue
            self.answer(conn, 407, "Proxy-Authenticate: NTLM\r\n", b"who are you\n")

    @staticmethod
    def answer(conn, code, extra, body=b""):
        reason = "OK" if code == 200 else "Proxy Authentication Required"
        conn.sendall(f"HTTP/1.1 {code} {reason}\r\n{extra}Content-Length: {len(body)}\r\n"
                     "Connection: keep-alive\r\n\r\n".encode() + body)


@pytest.mark.parametrize("final", [200, 407], ids=["accepted", "refused"])
def test_ntlm_parent_gets_the_three_messages(proxy_factory, final):
    parent = NtlmParent(final)
    try:
        # The POST body is buffered, so that it can follow the handshake.
        proxy = proxy_factory(config=document(general_section(), forwarding(
            rule("127.0.0.1", parent.port, user="alice", password="secret")))).start()
        status, _, body = fetch(proxy, "http://origin.test/ntlm", method="POST", body=b"payload")
        methods = [method for method, _ in parent.seen]
        kinds = [auth.split(" ")[0] for _, auth in parent.seen]
        # The negotiation goes as GET without a body; the real POST carries
        # the authenticate message.
        assert kinds[-2:] == ["NTLM", "NTLM"], parent.seen
        assert methods[-2:] == ["GET", "POST"], parent.seen
        last = base64.b64decode(parent.seen[-1][1][5:])
        assert last[:8] == b"NTLMSSP\0" and last[8] == 3
        if final == 200:
            assert (status, body) == (200, b"through ntlm\n")
        else:
            # The parent's refusal reaches the client as its 407.
            assert status == 407
    finally:
        parent.close()


def test_a_large_post_through_squid_asking_for_ntlm(proxy_factory):
    """squid answers a 70 KB POST without credentials with its 407 and then
    says nothing more on that connection: the negotiation goes on a new
    connection after a short wait, and the POST with its whole body reaches
    the origin through squid as an authenticated user."""
    body = bytes(range(256)) * 280
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nreceived\n"
    with Squid(ntlm=True) as squid, RecordingOrigin(
            lambda data: answer,
            request_complete=lambda data: data.endswith(body)) as origin:
        proxy = proxy_factory(config=document(general_section(), forwarding(
            rule("127.0.0.1", squid.port, user="alice", password="secret")))).start()
        status, _, received = fetch(proxy, origin.url + "/upload", method="POST", body=body,
                                    timeout=60)
        assert (status, received) == (200, b"received\n")
        assert [data.partition(b"\r\n\r\n")[2] for data in origin.received] == [body]
        line = wait_for(lambda: next((line for line in (squid.dir / "access.log").read_text()
                                      .splitlines() if " POST " in line and "/200 " in line),
                                     None), timeout=10, what="squid's record of the POST")
        # squid names the user its NTLM helper vouched for ("-": nobody).
        assert line.split()[7] != "-", line


def icp_query(address, port, url, number, source="127.0.0.1", timeout=1.0, version=2):
    """One ICP query; returns (opcode, number, url) of the answer or None."""
    payload = struct.pack("!I", 0) + url.encode() + b"\0"
    packet = struct.pack("!BBHIIII", 1, version, 20 + len(payload), number, 0, 0, 0) + payload
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind((source, 0))
        udp.settimeout(timeout)
        udp.sendto(packet, (address, port))
        try:
            data, _ = udp.recvfrom(65535)
        except socket.timeout:
            return None
    opcode, _, _, answered = struct.unpack("!BBHI", data[:8])
    return opcode, answered, data[20:].rstrip(b"\0").decode()


class IcpSquid(Squid):
    """squid keeping objects and answering ICP on 127.0.0.3 (it ignores
    queries from the address of its own ICP socket)."""

    def __init__(self, extra=""):
        super().__init__()
        self.icp_port = free_port()
        self.extra = extra

    def start(self):
        shutil.chown(self.dir, "proxy")
        (self.dir / "squid.conf").write_text(f"""http_port 127.0.0.1:{self.port}
http_port 127.0.0.3:{self.port}
icp_port {self.icp_port}
udp_incoming_address 127.0.0.3
pid_filename {self.dir}/squid.pid
visible_hostname squid-icp
cache_effective_user proxy
cache_log {self.dir}/cache.log
access_log stdio:{self.dir}/access.log
log_icp_queries on
cache_store_log none
coredump_dir {self.dir}
cache_mem 16 MB
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
pinger_enable off
acl lo src 127.0.0.0/8
http_access deny !lo
http_access allow lo
http_access deny all
icp_access allow lo
icp_access deny all
{self.extra}
""")
        self.spawn(["/usr/sbin/squid", "-N", "-f", str(self.dir / "squid.conf")])
        wait_tcp(self.port)
        return self


def test_icp_picks_the_sibling_that_has_the_object(proxy_factory, nginx):
    with IcpSquid() as squid:
        url = f"{nginx.url}/cacheable"
        # squid keeps the object: its ICP answer for it is HIT.
        status, _, _ = fetch(squid, url)
        assert status == 200
        assert wait_for(lambda: (icp_query("127.0.0.3", squid.icp_port, url, 7) or (0,))[0] == 2,
                        timeout=10)
        silent = free_port()
        proxy = proxy_factory(config=document(
            forwarding(rule("127.0.0.3", squid.port, peertype=2, peerport=squid.icp_port),
                       rule("127.0.0.4", 9, peertype=2, peerport=silent, comment="silent"))))
        proxy.start()
        status, _, body = fetch(proxy, url)
        assert (status, body) == (200, b"cache me\n")
        # squid writes its records once the transactions have ended.
        assert wait_for(lambda: (squid.dir / "access.log").read_text().count("GET " + url) == 2,
                        timeout=10)
        assert access_log_line(proxy, "SIBLING_HIT")
        # A URL squid does not have: its MISS leaves no candidate, and the
        # request goes direct.
        status, _, body = fetch(proxy, f"{nginx.url}/index.html?icp-miss")
        assert (status, body) == (200, b"hello\n")
        assert wait_for(lambda: "UDP_MISS" in (squid.dir / "access.log").read_text(), timeout=10)
        assert "GET " + f"{nginx.url}/index.html?icp-miss" not in (
            squid.dir / "access.log").read_text()
        # The peer lived through our queries.
        assert squid.proc.poll() is None


def test_icp_server_answers_peers_from_the_cache(proxy_factory, nginx):
    icp_port = free_port()
    config = document(
        section("cache", icpport=icp_port),
        forwarding(rule("127.0.0.5", 3128, peertype=2, peerport=3130),
                   rule("localhost", 3128, peertype=2, peerport=3130, comment="by name"),
                   rule("", 3128, comment="everything else direct")))
    proxy = proxy_factory(config=config).start()
    url = f"{nginx.url}/cacheable"
    assert fetch(proxy, url)[0] == 200
    # A peer named in the rules gets HIT for the cached URL, MISS for another,
    # with its own request number back.
    assert wait_for(lambda: (icp_query("127.0.0.1", icp_port, url, 0x5151, source="127.0.0.5")
                             or (0,))[0] == 2, timeout=10)
    answer = icp_query("127.0.0.1", icp_port, url, 0x5151, source="127.0.0.5")
    assert answer == (2, 0x5151, url)
    answer = icp_query("127.0.0.1", icp_port, f"{nginx.url}/never", 0x77, source="127.0.0.5")
    assert answer == (3, 0x77, f"{nginx.url}/never")
    # A peer named by host name is known by its address.
    assert icp_query("127.0.0.1", icp_port, url, 0x31, source="127.0.0.1") == (2, 0x31, url)
    # A stranger gets nothing at all.
    assert icp_query("127.0.0.1", icp_port, url, 0x99, source="127.0.0.9") is None
    # A malformed datagram from a peer gets ICP_OP_INVALID, and the server
    # keeps serving.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.5", 0))
        udp.settimeout(1)
        udp.sendto(b"\x01\x02\x00\x30abc", ("127.0.0.1", icp_port))
        data, _ = udp.recvfrom(100)
        assert data[0] == 0 and len(data) == 20
    assert icp_query("127.0.0.1", icp_port, url, 0x42, source="127.0.0.5")[0] == 2


def test_icp_server_refuses_line_ends_and_unknown_versions(proxy_factory, nginx):
    """ICP comes over UDP, so any allowed peer's address can be forged: a
    query URL holding a line end is refused (it would write a line of its
    own into the diagnostic log), and a datagram of a version this server
    does not speak gets no answer at all. Version 3 queries are answered."""
    icp_port = free_port()
    config = document(section("cache", icpport=icp_port),
                      forwarding(rule("127.0.0.5", 3128, peertype=2, peerport=3130),
                                 rule("", 3128, comment="everything else direct")))
    proxy = proxy_factory(config=config).start()
    url = f"{nginx.url}/icp-version"
    assert wait_for(lambda: icp_query("127.0.0.1", icp_port, url, 1, source="127.0.0.5"),
                    timeout=10)
    forged = f"{nginx.url}/x\r\n2030 01 01 00:00:00 [0] ICP: forged line"
    assert icp_query("127.0.0.1", icp_port, forged, 0x11, source="127.0.0.5") == (0, 0x11, "")
    for version in (0, 1, 4, 255):
        assert icp_query("127.0.0.1", icp_port, url, version, source="127.0.0.5",
                         version=version, timeout=0.5) is None, version
    assert icp_query("127.0.0.1", icp_port, url, 0x33, source="127.0.0.5", version=3) == (
        3, 0x33, url)
    assert not any(line.startswith("2030 01 01") or "forged line" in line and
                   "\\x0d\\x0a" not in line for line in proxy.log_text().splitlines())


@pytest.mark.parametrize("password", [Squid.PASSWORD, "wrong", ""], ids=["right", "wrong", "none"])
def test_parent_through_connect_asking_basic(proxy_factory, nginx, password):
    """A parent used through CONNECT that asks for Basic gets the rule's
    credentials; a wrong or missing one ends in the parent's 407, never in a
    503 of ours."""
    with Squid(auth=True) as squid:
        user = Squid.USER if password else ""
        proxy = proxy_factory(config=document(forwarding(
            rule("127.0.0.1", squid.port, kind="connect", user=user, password=password)))).start()
        # A client's own CONNECT through the same rule (port 443, the one
        # CONNECT may reach by default; nothing listens there, so squid
        # itself answers once it accepted the credentials).
        with Connection(proxy.port) as client:
            client.send("CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n")
            head = client._line().decode()
            while (line := client._line()):
                head += "\n" + line.decode()
        code = head.split(" ")[1]
        if password == Squid.PASSWORD:
            # squid's own answer about port 443, past its authentication.
            assert code != "407" and "squid" in head.lower(), head
        else:
            assert code == "407", head
        path = f"/index.html?via-connect-{len(password)}"
        status, headers, body = fetch(proxy, nginx.url + path)
        if password == Squid.PASSWORD:
            assert (status, body) == (200, b"hello\n")
            # squid logs a tunnel when it ends.
            proxy.stop()
            assert wait_for(lambda: re.search(rf"CONNECT \S+ {Squid.USER}",
                                              (squid.dir / "access.log").read_text()), timeout=15)
        else:
            assert status == 407
            assert origin_hits(nginx, path) == 0


def carp_array(proxy_factory):
    """Three CARP members on three loopback addresses, one port, each with
    all three in its rules: (addresses, port, proxies)."""
    members = ["127.0.0.1", "127.0.0.2", "127.0.0.4"]
    port = free_port()
    rules = [rule(member, port, comment=f"member {member}") for member in members]
    config = document(forwarding(*rules, carp=True))
    proxies = [proxy_factory(name=f"carp{i}", config=config, listen=False,
                             args=["-L", f"{member}:{port}", "-H", member]).start()
               for i, member in enumerate(members)]
    return members, port, proxies


def test_carp_members_agree_and_serve_their_own_share(proxy_factory, nginx):
    """Three members on three loopback addresses, each with all three in its
    rules: whichever member a URL is asked of, the same member fetches it
    from the origin (its own share is served there, not forwarded again)."""
    import http.client
    members, port, proxies = carp_array(proxy_factory)
    urls = [f"{nginx.url}/index.html?carp-{i}" for i in range(30)]
    for url in urls:
        for member in members:
            connection = http.client.HTTPConnection(member, port, timeout=30)
            connection.request("GET", url)
            response = connection.getresponse()
            assert (response.status, response.read()) == (200, b"hello\n"), (member, url)
            connection.close()

    def logs():
        return [p.access_log.read_text() if p.access_log.exists() else "" for p in proxies]
    # Each URL: asked of all three, and forwarded to its owner by the other
    # two. The records are written once their answers went out.
    assert wait_for(lambda: sum(log.count("?carp-") for log in logs()) == 5 * len(urls),
                    timeout=10)
    logs = logs()
    owners = {}
    for url in urls:
        fetched_by = [members[i] for i, log in enumerate(logs)
                      if re.search(re.escape(url) + r" \S+ DIRECT/", log)]
        # Exactly one member fetched it, for each of the three entry points.
        assert len(fetched_by) == 1, (url, fetched_by)
        owner = fetched_by[0]
        assert logs[members.index(owner)].count(url + " ") == 3, url
        owners[url] = owner
    assert len(set(owners.values())) == 3, owners


def test_a_stopped_carp_member_costs_no_request(proxy_factory, nginx):
    """Under load through a proxy that shares URLs by CARP with two others
    (which fetch directly), one of them stops: the request that finds it gone
    (its connection refused, or its pooled connection closed) goes to the
    next member by hash, or is served here, and so does every request after
    it, the member left out; every request succeeds."""
    import http.client
    import threading
    members = ["127.0.0.1", "127.0.0.2", "127.0.0.4"]
    port = free_port()
    rules = [rule(member, port, comment=f"member {member}") for member in members]
    configs = [document(forwarding(*rules, carp=True))] + [None] * 2
    proxies = [proxy_factory(name=f"carp{i}", config=configs[i], listen=False,
                             args=["-L", f"{member}:{port}", "-H", member]).start()
               for i, member in enumerate(members)]
    results = []  # (started, ended, status)
    lock = threading.Lock()
    stop_at = time.monotonic() + 1.5
    deadline = stop_at + 4

    def client(number):
        count = 0
        while time.monotonic() < deadline:
            count += 1
            started = time.monotonic()
            try:
                connection = http.client.HTTPConnection(members[0], port, timeout=30)
                connection.request("GET", f"{nginx.url}/index.html?failover-{number}-{count}")
                response = connection.getresponse()
                status = response.status if response.read() == b"hello\n" else -response.status
                connection.close()
            except OSError:
                status = 0
            with lock:
                results.append((started, time.monotonic(), status))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(max(0, stop_at - time.monotonic()))
    proxies[1].stop()
    for thread in threads:
        thread.join()
    failures = sorted(r for r in results if r[2] != 200)
    assert len(results) > 40, len(results)
    assert not failures, (len(failures), failures[:5])
    # The member did own a share of the URLs asked after it stopped.
    log = proxies[0].log_text()
    assert "left out for 30 s" in log
    assert f"CARP member {members[1]}:{port} not reached: asking the next" in log


def test_squid_asks_our_icp_server_and_fetches_our_copy(proxy_factory, nginx):
    icp_port = free_port()
    proxy = proxy_factory()
    # squid's queries come from its ICP address, 127.0.0.3: the allow-list
    # names it.
    proxy.config.write_text(document(
        section("cache", icpport=icp_port),
        forwarding(rule("", 3128, comment="direct"), icpallow="127.0.0.3-127.0.0.3")))
    proxy.start()
    url = f"{nginx.url}/cacheable"
    assert fetch(proxy, url)[0] == 200
    # squid would fetch a loopback origin itself (closest direct) unless told
    # not to; with a HIT from its sibling it fetches from it.
    sibling = (f"cache_peer 127.0.0.1 sibling {proxy.port} {icp_port} proxy-only\n"
               "never_direct allow all\n"
               # Its own guess of the ICP time-out may be a few milliseconds.
               "icp_query_timeout 3000")
    with IcpSquid(extra=sibling) as squid:
        status, _, body = fetch(squid, url)
        assert (status, body) == (200, b"cache me\n")
        # squid writes its record once the transaction has ended.
        assert wait_for(lambda: "SIBLING_HIT/127.0.0.1" in (squid.dir / "access.log").read_text(),
                        timeout=10)
    assert wait_for(lambda: proxy.access_log.exists() and
                    proxy.access_log.read_text().count(url) == 2, timeout=10)
