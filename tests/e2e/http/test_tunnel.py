"""CONNECT tunnels through the real program: curl's proxy tunnel to a TLS
nginx, direct and through squid as the parent proxy; exact bytes and the
records of both access logs; refusals by port and by permission; a parent's
refusal passed on to the client.

The TLS origin listens on port 443 (the CONNECT port allowed when no rule
says otherwise) of a loopback address of its own, so that tests running at
the same time do not meet.
"""
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from harness.client import read_until_close
from harness.config import document, forward_section, general_section
from harness.peers import Dante, Squid
from harness.tls import TlsOrigin, own_loopback_address
from harness.quillvane import (access_fields, extended_fields, free_port, log_records as records,
                               wait_for, wait_records)

ESTABLISHED = (b"HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
               b"Proxy-Connection: Keep-Alive\r\n\r\n")
MIB = 1 << 20


@pytest.fixture(scope="module")
def origin():
    with TlsOrigin(own_loopback_address()) as peer:
        yield peer


def curl_tunnel(proxy, origin, output, *extra):
    """curl's proxy tunnel to the origin's /data; returns (exit status,
    CONNECT answer code, stderr)."""
    done = subprocess.run(["curl", "-sS", "-p", "-x", f"http://127.0.0.1:{proxy.port}",
                           "--cacert", str(origin.ca), "--max-time", "60", "-o", str(output),
                           "-w", "%{http_connect}", *extra,
                           f"https://{origin.address}/data"],
                          capture_output=True, text=True, timeout=90)
    return done.returncode, int(done.stdout or 0), done.stderr


def test_curl_tunnel_to_tls_origin_direct(proxy_factory, origin, tmp_path):
    proxy = proxy_factory().start()
    output = tmp_path / "data"
    status, code, err = curl_tunnel(proxy, origin, output)
    assert (status, code) == (0, 200), err
    assert output.read_bytes() == (origin.www / "data").read_bytes()

    [access], [extended] = wait_records(proxy, 1)
    fields = access_fields(access)
    # The user name is the access section's to give.
    assert fields | {"start": "", "elapsed": "", "size": "", "username": ""} == {
        "start": "", "elapsed": "", "client": "127.0.0.1", "cachecode": "TCP_MISS",
        "status": "200", "size": "", "method": "CONNECT", "url": f"{origin.address}:443",
        "username": "", "peercode": "DIRECT", "peer": origin.address, "mime": "-"}
    # Both directions: the TLS handshake and request, then 1 MiB and a little.
    assert MIB < int(fields["size"]) < MIB + 64 * 1024
    ext = extended_fields(extended)
    assert (ext["method"], ext["url"], ext["status"], ext["size"]) == (
        "CONNECT", f"{origin.address}:443", "200", fields["size"])
    assert ext["start"] == fields["start"]
    assert ext["useragent"].startswith("curl/")
    assert (ext["filter"], ext["reason"], ext["mime"]) == ("-", "-", "-")
    assert int(ext["port"]) == int(ext["record_port"]) == proxy.port
    assert proxy.stop() == 0


class PlainTarget:
    """A TCP target on port 443 of a loopback address of its own: records
    what it receives until the client ends its side, then answers `reply`
    and closes."""

    def __init__(self, reply):
        self.address = own_loopback_address()
        self.reply = reply
        self.received = b""
        self.sock = socket.socket()
        self.sock.bind((self.address, 443))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            peer, _ = self.sock.accept()
        except OSError:
            return
        with peer:
            peer.settimeout(30)
            for _ in range(10000):
                block = peer.recv(65536)
                if not block:
                    break
                self.received += block
            peer.sendall(self.reply)

    def close(self):
        self.thread.join(timeout=30)
        self.sock.close()


def test_raw_tunnel_bytes_half_close_and_exact_counts(proxy_factory):
    """Bytes sent right behind the CONNECT header reach the target first; the
    client ends its side and still gets the whole answer; both logs count
    the bytes of both directions. A client that leaves in the middle of its
    header is not logged."""
    proxy = proxy_factory().start()
    reply = os.urandom(200_000)
    target = PlainTarget(reply)
    early, later = b"early bytes", os.urandom(50_000)
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
            client.sendall(b"CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" %
                           (target.address.encode(), target.address.encode()) + early)
            client.sendall(later)
            client.shutdown(socket.SHUT_WR)
            answer = read_until_close(client, limit=10 * MIB)
    finally:
        target.close()
    assert answer == ESTABLISHED + reply
    assert target.received == early + later

    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
        client.sendall(b"CONNECT %s:443 HTTP/1.1\r\n" % target.address.encode())
    [access], [extended] = wait_records(proxy, 1)
    fields = access_fields(access)
    total = len(early) + len(later) + len(reply)
    assert (fields["cachecode"], fields["status"], fields["size"], fields["url"]) == (
        "TCP_MISS", "200", str(total), f"{target.address}:443")
    assert (fields["peercode"], fields["peer"]) == ("DIRECT", target.address)
    ext = extended_fields(extended)
    assert (ext["status"], ext["size"], ext["useragent"]) == ("200", str(total), "-")
    assert proxy.stop() == 0
    assert len(records(proxy.access_log)) == len(records(proxy.extended_log)) == 1


def test_connect_to_a_port_outside_the_connect_ports_is_refused(proxy_factory, origin):
    proxy = proxy_factory().start()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
        client.sendall(b"CONNECT %s:8443 HTTP/1.1\r\n\r\n" % origin.address.encode())
        answer = read_until_close(client, limit=10 * MIB)
    # The refusal page goes with an error status, then the connection ends;
    # the record counts the page.
    assert answer.startswith(b"HTTP/1.1 404 "), answer
    page = answer.split(b"\r\n\r\n", 1)[1]
    [access], [extended] = wait_records(proxy, 1)
    fields = access_fields(access)
    assert (fields["cachecode"], fields["status"], fields["size"], fields["method"], fields["url"],
            fields["peercode"], fields["peer"]) == (
        "TCP_DENIED", "403", str(len(page)), "CONNECT", f"{origin.address}:8443", "DIRECT",
        "quillvane")
    ext = extended_fields(extended)
    assert (ext["status"], ext["filter"], ext["reason"]) == ("403", "security-restrictions",
                                                             "CONNECT:8443")
    assert "Breach: general section: denied: method: CONNECT:8443" in proxy.log_text()


def test_connect_without_the_permission_is_refused(proxy_factory, origin, tmp_path):
    # Proxying in absolute and origin form, but no CONNECT (0x10).
    config = ("<quillvane><access><allowfirst>false</allowfirst><ntlm>false</ntlm>"
              "<defaultpermissions>14</defaultpermissions><ntlmhost></ntlmhost>"
              "<ntlmport>8080</ntlmport></access></quillvane>\n")
    proxy = proxy_factory(config=config).start()
    status, code, _ = curl_tunnel(proxy, origin, tmp_path / "data")
    assert status != 0 and code != 200
    [access], [extended] = wait_records(proxy, 1)
    fields = access_fields(access)
    assert (fields["cachecode"], fields["status"], fields["method"]) == ("TCP_DENIED", "403",
                                                                         "CONNECT")
    ext = extended_fields(extended)
    assert (ext["filter"], ext["reason"]) == ("security", "CONNECT Method")
    assert "attempted a CONNECT request" in proxy.log_text()


def parent_config(port, user="", password="", kind="http"):
    """One forwarding rule: CONNECT (and http) through the upstream on
    127.0.0.1:`port`; `kind` "http" a parent proxy, "socks5", or "connect"
    for a parent used through CONNECT."""
    return document(forward_section(port, kind, user, password, protocols=5, comment="parent"))


def squid_log(squid):
    path = squid.dir / "access.log"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("auth", [False, True], ids=["open", "basic-auth"])
def test_curl_tunnel_through_squid_parent(proxy_factory, origin, tmp_path, auth):
    with Squid(auth=auth) as squid:
        user, password = (Squid.USER, Squid.PASSWORD) if auth else ("", "")
        proxy = proxy_factory(config=parent_config(squid.port, user, password)).start()
        output = tmp_path / "data"
        status, code, err = curl_tunnel(proxy, origin, output)
        assert (status, code) == (0, 200), err
        assert output.read_bytes() == (origin.www / "data").read_bytes()
        [access], [extended] = wait_records(proxy, 1)
        fields = access_fields(access)
        assert (fields["cachecode"], fields["status"], fields["url"], fields["peer"]) == (
            "TCP_MISS", "200", f"{origin.address}:443", "127.0.0.1")
        assert MIB < int(fields["size"]) < MIB + 64 * 1024
        assert extended_fields(extended)["size"] == fields["size"]
        # squid logs a tunnel when it ends.
        wait_for(lambda: f"CONNECT {origin.address}:443" in squid_log(squid), 20,
                 what="the tunnel in squid's log")
        if auth:
            assert Squid.USER in squid_log(squid)


def test_parent_refusal_is_passed_to_the_client(proxy_factory, origin, tmp_path):
    with Squid(auth=True) as squid:
        proxy = proxy_factory(config=parent_config(squid.port, Squid.USER, "wrong")).start()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
            client.sendall(b"CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" %
                           (origin.address.encode(), origin.address.encode()))
            answer = read_until_close(client, limit=10 * MIB)
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 407 "), answer[:200]
        # The parent's challenge is not the client's business.
        assert b"proxy-authenticate" not in head.lower()
        length = re.search(rb"(?im)^content-length: *(\d+)", head)
        assert length and int(length[1]) == len(body) > 0
        [access], _ = wait_records(proxy, 1)
        fields = access_fields(access)
        assert (fields["cachecode"], fields["status"], fields["size"]) == (
            "TCP_CONNECTION_FAILED", "407", str(len(body)))


def general_config(timeout):
    """A configuration whose one general rule gives every request a time-out
    of `timeout` seconds."""
    return document(general_section(comment="short time-outs", ctimeout=timeout,
                                    timeout=timeout, keeptimeout=timeout))


def test_idle_tunnel_outlives_the_timeout(proxy_factory):
    """A tunnel in which nothing moves for longer than the general time-out
    (SSH, WebSockets, IMAP IDLE) stays open, and is logged with its bytes
    when it ends."""
    proxy = proxy_factory(config=general_config(2)).start()
    target = PlainTarget(b"pong")
    try:
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=60) as client:
            client.sendall(b"CONNECT %s:443 HTTP/1.1\r\n\r\nping" % target.address.encode())
            time.sleep(4)
            client.shutdown(socket.SHUT_WR)
            answer = read_until_close(client, limit=10 * MIB)
    finally:
        target.close()
    assert target.received == b"ping"
    assert answer == ESTABLISHED + b"pong"
    [access], [extended] = wait_records(proxy, 1)
    assert (access_fields(access)["status"], access_fields(access)["size"]) == ("200", "8")
    assert extended_fields(extended)["size"] == "8"


@pytest.mark.parametrize("kind", ["socks5", "connect"], ids=["socks5", "connect-parent"])
def test_curl_tunnel_through_an_upstream_that_is_already_a_tunnel(proxy_factory, origin, tmp_path,
                                                                 kind):
    """Through SOCKS5 or a parent used by CONNECT, connection set-up already
    made the tunnel: only the relay is left."""
    with (Dante() if kind == "socks5" else Squid()) as upstream:
        proxy = proxy_factory(config=parent_config(upstream.port, kind=kind)).start()
        output = tmp_path / "data"
        status, code, err = curl_tunnel(proxy, origin, output)
        assert (status, code) == (0, 200), err
        assert output.read_bytes() == (origin.www / "data").read_bytes()
        [access], _ = wait_records(proxy, 1)
        fields = access_fields(access)
        assert (fields["status"], fields["peer"]) == ("200", "127.0.0.1")
        assert MIB < int(fields["size"]) < MIB + 64 * 1024


def test_refusal_of_a_parent_used_through_connect_is_passed_on(proxy_factory, origin):
    with Squid(auth=True) as squid:
        proxy = proxy_factory(config=parent_config(squid.port, kind="connect")).start()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
            client.sendall(b"CONNECT %s:443 HTTP/1.1\r\n\r\n" % origin.address.encode())
            answer = read_until_close(client, limit=10 * MIB)
        assert answer.startswith(b"HTTP/1.1 407 "), answer[:200]
        assert b"proxy-authenticate" not in answer.lower()
        [access], _ = wait_records(proxy, 1)
        assert access_fields(access)["status"] == "407"
