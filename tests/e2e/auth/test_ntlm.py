"""NTLM through the outside authentication service: the proxy relays the
client's type 1 and type 3 messages over one service connection, answers the
type 1 with exactly the service's challenge on a connection that stays open,
pins the user the service names to the client connection, never forwards the
credentials, and survives services that are silent, close, talk garbage or
name unusable users. Kerberos is not set up here (no -K, no keytab)."""
import os
import subprocess

import pytest

from harness.client import Connection
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin, RecordingHandler
from harness.ntlm_service import TYPE2, NtlmService, browse, type1, type3
from harness.quillvane import free_port, wait_for

ALL_LOG_BITS = "536870911"


@pytest.fixture(scope="module")
def origin():
    server = CountingOrigin(RecordingHandler)
    yield server
    server.shutdown()
    server.server_close()


def start(proxy_factory, service_port, timeout="60", host="127.0.0.1", username=""):
    allow = entry("access", "allow", comment="users the service proves", authmode="1",
                  username=username, permissions="30")
    config = document(general_section(timeout=timeout),
                      section("access", allow, allowfirst=True, ntlm=True, ntlmhost=host,
                              ntlmport=str(service_port)))
    proxy = proxy_factory("proxy", config=config, args=["-d", ALL_LOG_BITS])
    proxy.start()
    return proxy


def request(url, credential=None, method="GET", body=b""):
    lines = [f"{method} {url} HTTP/1.1", f"Host: {url.split('/')[2]}"]
    if credential:
        lines.append(f"Proxy-Authorization: {credential}")
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def challenges(response):
    return [line.split(":", 1)[1].strip() for line in response.head.split("\r\n")[1:]
            if line.lower().startswith("proxy-authenticate:")]


def records(proxy):
    return proxy.access_log.read_text() if proxy.access_log.exists() else ""


def test_handshake_pins_the_user_to_the_connection(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        url = origin.url("/ntlm")
        with Connection(proxy.port) as client:
            first = client.exchange(request(url))
            assert first.status == 407
            assert challenges(first)[:2] == ["Negotiate", "NTLM"]
            assert challenges(first)[2].startswith("Basic realm=")
        with Connection(proxy.port) as client:
            answer = client.exchange(request(url, type1()))
            assert answer.status == 407
            assert challenges(answer) == [TYPE2]
            assert client.exchange(request(url, type3("alice"))).status == 200
            # Later requests on the connection need no credentials.
            assert client.exchange(request(url)).body == b"hello\n"
        assert origin.count("/ntlm") == 2
        seen = [headers for _, path, headers, _ in origin.seen if path == "/ntlm"]
        assert not any("Proxy-Authorization" in headers for headers in seen)

        heads = service.heads()
        assert len(heads) == 2 and heads[0][0] == heads[1][0], heads
        host = "127.0.0.1"
        for head, message in zip((h for _, h in heads), (type1(), type3("alice"))):
            assert head.startswith(f"GET http://{host}/authenticate HTTP/1.1\r\nHost: {host}\r\n")
            assert "X-Forwarded-For: 127.0.0.1\r\n" in head
            assert f"Proxy-Authorization: {message}\r\n" in head
            assert "Connection: Keep-Alive" in head
        wait_for(lambda: " alice@127.0.0.1 " in records(proxy), 10, what="alice in the access log")
        # The credentials never show in the logs.
        log = proxy.log_text()
        assert type3("alice").split()[1] not in log + records(proxy)
        assert "[hidden]" in log


def test_refused_type3_gets_a_fresh_challenge(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        url = origin.url("/refused")
        with Connection(proxy.port) as client:
            assert challenges(client.exchange(request(url, type1()))) == [TYPE2]
            refused = client.exchange(request(url, type3("mallory")))
            assert refused.status == 407
            assert challenges(refused)[:2] == ["Negotiate", "NTLM"]
        with Connection(proxy.port) as client:
            assert client.exchange(request(url)).status == 407
        with Connection(proxy.port) as client:
            assert challenges(client.exchange(request(url, type1()))) == [TYPE2]
            assert client.exchange(request(url, type3("alice"))).status == 200
        assert origin.count("/refused") == 1


def test_proven_user_the_rules_refuse(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port, username="^bob$")
        url = origin.url("/bob-only")
        with Connection(proxy.port) as client:
            assert challenges(client.exchange(request(url, type1()))) == [TYPE2]
            assert client.exchange(request(url, type3("alice"))).status == 407
        wait_for(lambda: "NTLM user [alice] denied by access restrictions" in proxy.log_text(), 10,
                 what="the refusal's log line")
        assert origin.count("/bob-only") == 0


def test_post_answered_with_the_challenge_is_served_with_the_next_body(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        url = origin.url("/post")
        with Connection(proxy.port) as client:
            answer = client.exchange(request(url, type1(), "POST", b"first body"))
            assert answer.status == 407 and answer.body == b""
            done = client.exchange(request(url, type3("alice"), "POST", b"second body"))
            assert done.status == 200
            after = client.exchange(request(url, None, "POST", b"third"))
            assert after.status == 200
        bodies = [body for method, path, _, body in origin.seen if path == "/post"]
        assert bodies == [b"second body", b"third"]


def test_curl_proxy_ntlm(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        done = subprocess.run(["curl", "-sS", "-m", "30", "--proxy-ntlm", "-U", "alice:secret",
                               "-x", f"http://127.0.0.1:{proxy.port}", origin.url("/curl")],
                              capture_output=True, text=True, timeout=60)
        assert done.stdout == "hello\n", done.stderr
        assert len({number for number, _ in service.heads()}) == 1


@pytest.mark.parametrize("mode, line", [
    ("silent", "socket read failed"),
    ("garbage", "response corrupted"),
    ("close", "socket read failed"),
    ("huge-user", "response corrupted"),
    ("control-user", "response corrupted"),
])
def test_unusable_service_gives_a_challenge(proxy_factory, origin, mode, line):
    with NtlmService(users=["alice"], mode=mode) as service:
        proxy = start(proxy_factory, service.port, timeout="2")
        url = origin.url("/hostile")
        with Connection(proxy.port) as client:
            answer = client.exchange(request(url, type1()))
            if mode in ("huge-user", "control-user"):
                assert challenges(answer) == [TYPE2]
                answer = client.exchange(request(url, type3("alice")))
            assert answer.status == 407
            assert challenges(answer)[:2] == ["Negotiate", "NTLM"]
        wait_for(lambda: line in proxy.log_text(), 10, what=line)
        assert origin.count("/hostile") == 0
        # Another client is still served.
        with Connection(proxy.port) as client:
            assert client.exchange(request(url)).status == 407


def test_service_that_is_down(proxy_factory, origin):
    proxy = start(proxy_factory, free_port())
    with Connection(proxy.port) as client:
        answer = client.exchange(request(origin.url("/down"), type1()))
        assert answer.status == 407 and challenges(answer)[:2] == ["Negotiate", "NTLM"]
    wait_for(lambda: "connection failed to 127.0.0.1" in proxy.log_text(), 10,
             what="the failed connection's log line")


def test_without_service_or_kerberos(proxy_factory, origin):
    proxy = start(proxy_factory, 9, host="")
    url = origin.url("/none")
    for credential in (type1(), "Negotiate " + type1().split()[1]):
        with Connection(proxy.port) as client:
            assert client.exchange(request(url, credential)).status == 407
    log = proxy.log_text()
    assert "kerberos: not setup" in log
    assert "CAN NOT attempt alternative authentication" in log


def test_client_that_vanishes_mid_handshake(proxy_factory, origin):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        url = origin.url("/vanish")
        with Connection(proxy.port) as client:
            assert challenges(client.exchange(request(url, type1()))) == [TYPE2]
        wait_for(lambda: "no response from client" in proxy.log_text(), 10,
                 what="the vanished client's log line")
        with Connection(proxy.port) as client:
            assert challenges(client.exchange(request(url, type1()))) == [TYPE2]
            assert client.exchange(request(url, type3("alice"))).status == 200


def test_chromium_loads_a_page_with_ntlm(proxy_factory, origin, tmp_path):
    with NtlmService(users=["alice"]) as service:
        proxy = start(proxy_factory, service.port)
        # No Kerberos ticket: chromium's Negotiate gives way to NTLM.
        env = dict(os.environ, KRB5CCNAME=f"FILE:{tmp_path}/none", KRB5_CONFIG="/dev/null")
        seen = browse(f"http://localhost:{proxy.port}", origin.url("/chromium"), env,
                      "alice", "secret")
        if seen is None:
            pytest.skip("chromium and playwright-core come with scripts/install-deps.sh --with-tests")
        assert seen == (200, "hello\n")
        kinds = [head.split("Proxy-Authorization: NTLM ", 1)[1][:12] for _, head in service.heads()]
        assert len(kinds) == 2, service.heads()
        wait_for(lambda: " alice@127.0.0.1 " in records(proxy), 10, what="alice in the access log")
