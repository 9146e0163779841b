"""Upstream choices through the real proxy: squid as an HTTP parent (plain,
with Basic credentials, and through CONNECT), dante as SOCKS4 and SOCKS5
(with a user and password), and the pages for origins that cannot be
reached or named."""
import os
import re

import pytest

from harness.client import fetch, proxy_connection
from harness.config import FORWARD_TYPES, document, entry, forward_section, general_section, section
from harness.origin import pattern
from harness.peers import Dante, Nginx, Origin, Squid
from harness.quillvane import free_port, wait_for


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        (peer.www / "data").write_bytes(os.urandom(300_000))
        yield peer


def through(proxy_factory, kind, port, user="", password=""):
    return proxy_factory(config=document(forward_section(port, kind, user, password))).start()


def squid_log(squid):
    path = squid.dir / "access.log"
    return path.read_text() if path.exists() else ""


@pytest.mark.parametrize("auth", [False, True], ids=["open", "basic-auth"])
def test_http_parent(proxy_factory, nginx, auth):
    with Squid(auth=auth) as squid:
        user, password = (Squid.USER, Squid.PASSWORD) if auth else ("", "")
        proxy = through(proxy_factory, "http", squid.port, user, password)
        status, _, data = fetch(proxy, f"{nginx.url}/data")
        assert status == 200
        assert data == (nginx.www / "data").read_bytes()
        connection = proxy_connection(proxy)
        for _ in range(2):
            connection.request("GET", f"{nginx.url}/index.html")
            response = connection.getresponse()
            assert (response.status, response.read()) == (200, b"hello\n")
        connection.close()
        log = squid_log(squid)
        assert f"{nginx.url}/data" in log
        if auth:
            assert Squid.USER in log


def test_http_parent_refusing_credentials_passes_its_407_on_without_challenge(proxy_factory, nginx):
    with Squid(auth=True) as squid:
        proxy = through(proxy_factory, "http", squid.port, Squid.USER, "wrong")
        status, headers, _ = fetch(proxy, f"{nginx.url}/index.html")
        assert status == 407
        # The client cannot answer a challenge meant for the proxy's own
        # credentials.
        assert "proxy-authenticate" not in headers


def test_parent_through_connect(proxy_factory, nginx):
    with Squid() as squid:
        proxy = through(proxy_factory, "connect", squid.port)
        status, _, data = fetch(proxy, f"{nginx.url}/index.html")
        assert (status, data) == (200, b"hello\n")
        # squid logs a tunnel when it ends: after the proxy let go of it.
        proxy.stop()
        wait_for(lambda: re.search(r"CONNECT 127\.0\.0\.1:%d" % nginx.port, squid_log(squid)),
                 timeout=20, what="the tunnel in squid's log")


@pytest.mark.parametrize("kind,auth", [("socks4", False), ("socks5", False), ("socks5", True)],
                         ids=["socks4", "socks5", "socks5-user"])
def test_socks(proxy_factory, nginx, kind, auth):
    with Dante(auth=auth) as dante:
        user, password = (Dante.USER, Dante.PASSWORD) if auth else ("", "")
        proxy = through(proxy_factory, kind, dante.port, user, password)
        status, _, data = fetch(proxy, f"{nginx.url}/data")
        assert status == 200
        assert data == (nginx.www / "data").read_bytes()
        status, _, data = fetch(proxy, f"{nginx.url}/echo", "POST", pattern(5000))
        assert (status, data) == (200, pattern(5000))


def test_socks5_with_a_wrong_password_is_noconnect(proxy_factory, nginx):
    with Dante(auth=True) as dante:
        proxy = through(proxy_factory, "socks5", dante.port, Dante.USER, "wrong")
        status, _, data = fetch(proxy, f"{nginx.url}/index.html")
        assert status == 503
        assert b"Connection to 127.0.0.1:" in data


def test_unreachable_origin_is_noconnect(proxy_factory):
    proxy = proxy_factory().start()
    status, _, data = fetch(proxy, f"http://127.0.0.1:{free_port()}/")
    assert status == 503
    assert b"Connection to 127.0.0.1:" in data
    # The record is written once the answer has gone out.
    wait_for(lambda: proxy.access_log.exists() and
             "TCP_CONNECTION_FAILED/503 " in proxy.access_log.read_text(),
             timeout=20, what="the access-log record")


def test_unknown_name_is_nodns(proxy_factory):
    proxy = proxy_factory().start()
    status, _, data = fetch(proxy, "http://no-such-host.invalid/")
    assert status == 503
    assert b"DNS Lookup for no-such-host.invalid failed" in data


def test_a_pooled_socket_serves_only_requests_taking_its_route(proxy_factory, nginx):
    """After a request through a SOCKS4 parent, a request to the same origin
    whose rule says SOCKS5 with a wrong password does not take the pooled
    SOCKS4 connection: it is refused as that rule's parent refuses it."""
    with Dante() as open_socks, Dante(auth=True) as guarded_socks:
        def marked(word):
            return entry("profiles", "profile", enabled=True, comment=word, file_=word,
                         addprofiles=word)

        def parent(word, kind, port, user="", password=""):
            return entry("forward", "rule", enabled=True, comment=word, profiles=word,
                         proxy="127.0.0.1", port=port, type_=FORWARD_TYPES[kind],
                         username=user, password=password, protocols=7)

        config = document(general_section(),
                          section("profiles", marked("four"), marked("five")),
                          section("forward", parent("four", "socks4", open_socks.port),
                                  parent("five", "socks5", guarded_socks.port, Dante.USER,
                                         "wrong"), enabled=True))
        proxy = proxy_factory(config=config).start()
        connection = proxy_connection(proxy)
        for query, status in [("four", 200), ("five", 503), ("four", 200)]:
            connection.request("GET", f"{nginx.url}/index.html?{query}")
            response = connection.getresponse()
            response.read()
            assert response.status == status, query
        connection.close()


def test_a_late_answer_never_reaches_the_next_client(proxy_factory):
    """The origin answers client A after A's connect time-out: A gets the
    "noconnect" page, and client B, on a connection of its own, gets its own
    answer, not A's late one."""
    with Origin() as origin:
        proxy = proxy_factory(config=document(general_section(ctimeout="2"))).start()
        _, _, data = fetch(proxy, f"{origin.url}/slow?s=4")
        assert b"Connection to 127.0.0.1:" in data, data
        wait_for(lambda: proxy.access_log.exists()
                 and "TCP_CONNECTION_FAILED/503 " in proxy.access_log.read_text(),
                 timeout=20, what="the access-log record")
        status, _, data = fetch(proxy, f"{origin.url}/next")
        assert (status, data) == (200, b"hello\n")
