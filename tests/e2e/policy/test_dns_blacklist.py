"""The DNS blacklist through the real proxy: dnsmasq serves the blacklist
zone and the origin names, the proxy resolves through it (its own
resolv.conf in a mount namespace), the scripted origin answers behind."""
import threading
import time

import pytest

from harness.client import Connection
from harness.config import document, entry, general_section, section
from harness.dns import Dnsmasq, SilentResolver, resolve_through
from harness.peers import Origin
from harness.quillvane import access_fields, access_log_line, extended_record, wait_for

ZONE = "bl.zone"
RECORDS = [
    # Every name under .test is this machine: the origin.
    "address=/test/127.0.0.1",
    # The blacklist zone: listed names answer 127.0.0.x, anything else is
    # NXDOMAIN.
    "local=/zone/",
    f"host-record=listed.test.{ZONE},127.0.0.2",
    # An answer outside the listing range (a resolver's substitute address).
    f"host-record=odd.test.{ZONE},10.9.9.9",
    # A name with no address at all.
    f'txt-record=textonly.test.{ZONE},"listed only as text"',
]
# 127.0.0.1 may use URL commands, the "bypass" one included.
PROXYING, COMMANDS, BYPASS = 2 | 4 | 8 | 16, 64, 32


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    with Dnsmasq(RECORDS, tmp_path_factory.mktemp("dnsmasq")) as peer:
        yield peer


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    with Origin(tmp_path_factory.mktemp("origin")) as peer:
        yield peer


def dnsbl(enabled=1, **values):
    values.setdefault("zone", ZONE)
    return section("dnsbl", enabled=enabled, **values)


def start(proxy_factory, nameserver, *sections, hosts=None, timeout=2):
    access = section("access", entry("access", "allow", iprange="127.0.0.1",
                                     permissions=PROXYING | COMMANDS | BYPASS), allowfirst=True)
    proxy = proxy_factory(config=document(general_section(), access, *sections))
    resolve_through(proxy, nameserver, timeout=timeout, hosts=hosts)
    return proxy.start()


def fetch(proxy, url):
    with Connection(proxy.port, timeout=60) as connection:
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return connection.read_response()


def outcome(proxy, url):
    """The template that refused the request, or "passed" when the origin
    answered."""
    answer = fetch(proxy, url)
    if "x-template" in answer.headers:
        return answer.headers["x-template"]
    assert (answer.status, answer.body) == (200, b"hello\n"), (url, answer.head)
    return "passed"


def zone_queries(dns):
    return [name for name in dns.queries() if name.endswith("." + ZONE)]


def test_listed_domains_are_refused_after_one_query(proxy_factory, dns, origin):
    proxy = start(proxy_factory, dns.address, dnsbl())
    port = origin.port
    for host in ("www.listed.test", "a.b.listed.test", "listed.test", "LISTED.test."):
        answer = fetch(proxy, f"http://{host}:{port}/page")
        assert answer.status == 200 and answer.headers["x-template"] == "blocked", host
        assert b"is blocked" in answer.body
    # Each host looked up only its last two labels under the zone, and the
    # DNS cache answered after the first time.
    assert zone_queries(dns).count(f"listed.test.{ZONE}") == 1
    assert not [name for name in zone_queries(dns) if name.startswith(("www.", "a.b."))]

    record = access_fields(access_log_line(proxy, f"//a.b.listed.test:{port}/page"))
    assert (record["cachecode"], record["status"]) == ("TCP_DENIED", "403")
    assert (record["peercode"], record["peer"]) == ("DIRECT", "quillvane")
    extended = extended_record(proxy, f"//a.b.listed.test:{port}/page")
    assert (extended["filter"], extended["reason"]) == ("DNSBL", "127.0.0.2")
    assert "domain www.listed.test is blacklisted" in proxy.log_text()

    # Not listed (NXDOMAIN), an answer outside the ranges, a name without an
    # address: all pass; an address host is not looked up at all.
    for host in ("clean.test", "odd.test", "textonly.test", "127.0.0.1"):
        assert outcome(proxy, f"http://{host}:{port}/") == "passed", host
    assert f"127.0.0.1.{ZONE}" not in dns.queries()
    assert "passes unchecked" not in proxy.log_text()

    # The bypass command's "d" skips the check.
    assert outcome(proxy, f"http://xx--bypass[d].www.listed.test:{port}/") == "passed"


def test_another_range_and_page(proxy_factory, dns, origin):
    proxy = start(proxy_factory, dns.address,
                  dnsbl(answers="10.0.0.0-10.255.255.255", template="noaccess"))
    assert outcome(proxy, f"http://www.odd.test:{origin.port}/") == "noaccess"
    assert outcome(proxy, f"http://listed.test:{origin.port}/") == "passed"
    assert extended_record(proxy, "//www.odd.test:")["reason"] == "10.9.9.9"


@pytest.mark.parametrize("enabled", [0, 2])
def test_only_enabled_one_checks(proxy_factory, dns, origin, enabled):
    proxy = start(proxy_factory, dns.address, dnsbl(enabled=enabled))
    before = len(zone_queries(dns))
    assert outcome(proxy, f"http://www.listed.test:{origin.port}/") == "passed"
    assert len(zone_queries(dns)) == before


def test_a_silent_resolver_lets_requests_pass_without_holding_up_others(proxy_factory, origin):
    with SilentResolver() as silent:
        # The origin's name comes from the hosts file; the blacklist query
        # goes to the silent server.
        proxy = start(proxy_factory, silent.address, dnsbl(), hosts={"slow.test": "127.0.0.1"},
                      timeout=5)
        results = {}

        def slow():
            started = time.monotonic()
            results["slow"] = outcome(proxy, f"http://slow.test:{origin.port}/")
            results["seconds"] = time.monotonic() - started

        waiting = threading.Thread(target=slow)
        waiting.start()
        assert silent.asked.wait(60), "the blacklist query never reached the resolver"
        # Meanwhile another client (an address host, never looked up) is
        # served while the first still waits for the resolver.
        assert outcome(proxy, f"http://127.0.0.1:{origin.port}/") == "passed"
        assert waiting.is_alive()
        waiting.join(60)
        assert results["slow"] == "passed"
        # Within the resolver's time-out (5 s), with room for a loaded machine.
        assert results["seconds"] < 30
        wait_for(lambda: "passes unchecked" in proxy.log_text(), 10, what="the failure's log line")
        line = [l for l in proxy.log_text().splitlines() if "passes unchecked" in l][0]
        assert f"lookup of slow.test.{ZONE} failed" in line and "slow.test" in line
