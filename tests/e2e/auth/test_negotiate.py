"""Negotiate with Kerberos tickets from a real MIT KDC (realm TEST.LOCAL on
loopback): curl with alice's ticket is served and logged as alice, without a
ticket it is challenged, the origin never sees the credentials, hostile
tokens give a challenge and a log line, and "-K GSS_C_NO_NAME" accepts any
key of the keytab. The proxy is addressed as localhost, the name of the
service principal HTTP/localhost."""
import base64
import random
import subprocess

import pytest

from harness.client import Connection
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin, RecordingHandler
from harness.kdc import SERVICE, Kdc
from harness.ntlm_service import browse, type1
from harness.quillvane import wait_for

ALL_LOG_BITS = "536870911"


@pytest.fixture(scope="module")
def kdc():
    with Kdc() as server:
        yield server


@pytest.fixture(scope="module")
def origin():
    server = CountingOrigin(RecordingHandler)
    yield server
    server.shutdown()
    server.server_close()


def start(proxy_factory, kdc, principal=SERVICE):
    allow = entry("access", "allow", comment="Kerberos users", authmode="1", permissions="30")
    config = document(general_section(),
                      section("access", allow, allowfirst=True, ntlm=True, ntlmhost=""))
    proxy = proxy_factory("proxy", config=config, args=["-d", ALL_LOG_BITS, "-K", principal],
                          env=kdc.proxy_env())
    proxy.start()
    return proxy


def curl(proxy, kdc, url, with_ticket=True):
    done = subprocess.run(["curl", "-sS", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}",
                           "--proxy-negotiate", "-U", ":", "-x", f"http://localhost:{proxy.port}",
                           url], capture_output=True, text=True, timeout=60,
                          env=kdc.client_env(with_ticket))
    return int(done.stdout or 0)


def records(proxy):
    return proxy.access_log.read_text() if proxy.access_log.exists() else ""


def der(tag, contents):
    length = len(contents)
    if length < 0x80:
        return bytes([tag, length]) + contents
    size = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + contents


def neg_token_init(mechanisms, token):
    mech_types = der(0xa0, der(0x30, b"".join(der(0x06, oid) for oid in mechanisms)))
    fields = mech_types + der(0xa2, der(0x04, token))
    return der(0x60, der(0x06, SPNEGO_OID) + der(0xa0, der(0x30, fields)))


SPNEGO_OID = bytes.fromhex("2b0601050502")
NTLM_OID = bytes.fromhex("2b06010401823702020a")
NTLM_TYPE1 = base64.b64decode(type1().split()[1])


def test_ticket_is_accepted_and_credentials_stay_here(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, kdc)
    url = origin.url("/kerberos")
    assert curl(proxy, kdc, url) == 200
    assert curl(proxy, kdc, url, with_ticket=False) == 407
    assert origin.count("/kerberos") == 1
    assert not any("Proxy-Authorization" in headers for _, _, headers, _ in origin.seen)
    wait_for(lambda: " alice@TEST.LOCAL@127.0.0.1 " in records(proxy), 10,
             what="alice in the access log")
    assert "kerberos: Negotiate" in proxy.log_text()
    with Connection(proxy.port, host="127.0.0.1") as client:
        answer = client.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        order = [line.split(":", 1)[1].strip() for line in answer.head.split("\r\n")[1:]
                 if line.lower().startswith("proxy-authenticate:")]
        assert order[:2] == ["Negotiate", "NTLM"] and order[2].startswith("Basic realm=")


@pytest.mark.parametrize("name, token, line", [
    ("offers only NTLM", base64.b64encode(neg_token_init([NTLM_OID], NTLM_TYPE1)).decode(),
     "Invalid GSS-SPNEGO query [404]"),
    ("raw NTLMSSP", base64.b64encode(NTLM_TYPE1).decode(), "received type 1 NTLM token"),
    ("random bytes", base64.b64encode(random.Random(7).randbytes(300)).decode(),
     "could not validate"),
    ("not Base64", "!!not*base64!!", "token is not Base64"),
    ("SPNEGO cut short", base64.b64encode(der(0x60, der(0x06, SPNEGO_OID) + b"\xa0\x50\x30")).decode(),
     "Invalid GSS-SPNEGO query [201]"),
], ids=lambda value: value if " " in str(value) and len(str(value)) < 20 else "")
def test_hostile_tokens_get_a_challenge(proxy_factory, kdc, origin, name, token, line):
    proxy = start(proxy_factory, kdc)
    path = "/hostile/" + name.replace(" ", "-")
    url = origin.url(path)
    with Connection(proxy.port) as client:
        answer = client.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n"
                                 f"Proxy-Authorization: Negotiate {token}\r\n\r\n".encode())
        assert answer.status == 407, name
    wait_for(lambda: line in proxy.log_text(), 10, what=line)
    assert origin.count(path) == 0
    assert curl(proxy, kdc, url) == 200


def test_any_key_of_the_keytab(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, kdc, principal="GSS_C_NO_NAME")
    assert curl(proxy, kdc, origin.url("/anykey")) == 200
    assert "GSS Setup: calling gss_import_name with GSS_C_NO_NAME" in proxy.log_text()


def test_credentials_that_do_not_load(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, kdc, principal="HTTP/nowhere@TEST.LOCAL")
    assert curl(proxy, kdc, origin.url("/nocreds")) == 407
    log = proxy.log_text()
    assert "GSS_API: Acquire Credentials failed" in log
    assert "kerberos: not setup" in log


def test_chromium_loads_a_page_with_its_ticket(proxy_factory, kdc, origin):
    proxy = start(proxy_factory, kdc)
    seen = browse(f"http://localhost:{proxy.port}", origin.url("/chromium"), kdc.client_env())
    if seen is None:
        pytest.skip("chromium and playwright-core come with scripts/install-deps.sh --with-tests")
    assert seen == (200, "hello\n")
    wait_for(lambda: " alice@TEST.LOCAL@127.0.0.1 " in records(proxy), 10,
             what="alice in the access log")
