"""Forwarding rules through the real proxy: loops between instances end at
the first proxy that sees its own Via entry, a rule naming this proxy is not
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


def test_a_loop_between_proxies_ends_where_it_started(proxy_factory, nginx):
    proxies = [proxy_factory(name=f"member{i}") for i in range(3)]
    for i, proxy in enumerate(proxies):
        parent = proxies[(i + 1) % 3]
        proxy.config.write_text(document(forwarding(rule("127.0.0.1", parent.port))))
    for proxy in proxies:
        proxy.start()
    started = time.monotonic()
    status, _, body = fetch(proxies[0], f"{nginx.url}/index.html?loop", timeout=30)
    assert time.monotonic() - started < 20
    # Refused as a loop, never served by the origin.
    assert body != b"hello\n"
    assert origin_hits(nginx, "/index.html?loop") == 0
    # Each proxy saw the request once on the way round (the first twice:
    # from the client and from the last member).
    counts = [p.access_log.read_text().count("loop") if p.access_log.exists() else 0
              for p in proxies]
    assert counts[1] <= 1 and counts[2] <= 1 and counts[0] <= 2, counts
    for proxy in proxies:
        assert proxy.proc.poll() is None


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


def icp_query(address, port, url, number, source="127.0.0.1", timeout=1.0):
    """One ICP query; returns (opcode, number, url) of the answer or None."""
    payload = struct.pack("!I", 0) + url.encode() + b"\0"
    packet = struct.pack("!BBHIIII", 1, 2, 20 + len(payload), number, 0, 0, 0) + payload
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


def test_carp_members_agree_and_serve_their_own_share(proxy_factory, nginx):
    """Three members on three loopback addresses, each with all three in its
    rules: whichever member a URL is asked of, the same member fetches it
    from the origin (its own share is served there, not forwarded again)."""
    import http.client
    members = ["127.0.0.1", "127.0.0.2", "127.0.0.4"]
    port = free_port()
    rules = [rule(member, port, comment=f"member {member}") for member in members]
    config = document(forwarding(*rules, carp=True))
    proxies = [proxy_factory(name=f"carp{i}", config=config, listen=False,
                             args=["-L", f"{member}:{port}", "-H", member]).start()
               for i, member in enumerate(members)]
    urls = [f"{nginx.url}/index.html?carp-{i}" for i in range(30)]
    for url in urls:
        for member in members:
            connection = http.client.HTTPConnection(member, port, timeout=30)
            connection.request("GET", url)
            response = connection.getresponse()
            assert (response.status, response.read()) == (200, b"hello\n"), (member, url)
            connection.close()
    for proxy in proxies:
        proxy.stop()
    logs = [proxy.access_log.read_text() for proxy in proxies]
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
