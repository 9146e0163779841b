"""The URL and DNS blacklists through the real proxy: list files on disk,
names resolved by dnsmasq (which also serves the blacklist zone; the proxy
has its own resolv.conf in a mount namespace), the scripted origin behind,
and the "/urlbl" search page of the web interface."""
import re
import threading
import time

import pytest

from harness.client import Connection
from harness.config import document, entry, general_section, section
from harness.dns import Dnsmasq, SilentResolver, resolve_through
from harness.interface import curl, interface_config, login, page
from harness.peers import Origin
from harness.quillvane import access_fields, access_log_line, extended_record, wait_for

ZONE = "bl.zone"
RECORDS = [
    # Every name under .x and .test is this machine: the origin.
    "address=/x/127.0.0.1",
    "address=/test/127.0.0.1",
    # The DNS blacklist zone: listed names answer 127.0.0.x, anything else
    # is NXDOMAIN.
    "local=/zone/",
    f"host-record=listed.test.{ZONE},127.0.0.2",
    # An answer outside the listing range (a resolver's substitute address).
    f"host-record=odd.test.{ZONE},10.9.9.9",
    # A name with no address at all.
    f'txt-record=textonly.test.{ZONE},"listed only as text"',
]
# 127.0.0.1 may use URL commands, the "bypass" one included; 127.0.0.2 skips
# the URL blacklist (bypass bit 8192).
PROXYING, COMMANDS, BYPASS = 2 | 4 | 8 | 16, 64, 32


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    with Dnsmasq(RECORDS, tmp_path_factory.mktemp("dnsmasq")) as peer:
        yield peer


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    with Origin(tmp_path_factory.mktemp("origin")) as peer:
        yield peer


def start(proxy_factory, nameserver, *sections, hosts=None, timeout=2):
    access = section("access",
                     entry("access", "allow", comment="bypass", iprange="127.0.0.2",
                           permissions=PROXYING, bypass=8192),
                     entry("access", "allow", comment="plain", iprange="127.0.0.1",
                           permissions=PROXYING | COMMANDS | BYPASS),
                     allowfirst=True)
    proxy = proxy_factory(config=document(general_section(), access, *sections))
    resolve_through(proxy, nameserver, timeout=timeout, hosts=hosts)
    return proxy.start()


def fetch(proxy, url, source="127.0.0.1"):
    with Connection(proxy.port, source=source, timeout=60) as connection:
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return connection.read_response()


def outcome(proxy, url, source="127.0.0.1"):
    """The template that refused the request, or "passed" when the origin
    answered."""
    answer = fetch(proxy, url, source)
    if "x-template" in answer.headers:
        return answer.headers["x-template"]
    assert (answer.status, answer.body) == (200, b"hello\n"), (url, answer.head)
    return "passed"


# ---- URL blacklist ------------------------------------------------------------

@pytest.fixture
def lists(tmp_path):
    """A blacklist directory: alpha (CRLF lines, domains with paths), beta
    (named by no entry at first), hostile (binary bytes and a 10 MB line
    around one good name, no urls file) and a plain file at the top."""
    root = tmp_path / "blacklists"

    def write(relative, data):
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    write("alpha/domains", b"bad.x\r\nboth.x\r\n")
    write("alpha/urls", b"both.x/only/\r\npaths.x/Ads/\n")
    write("beta/domains", b"beta.x\nbad.x\n")
    write("hostile/domains", bytes(range(256)) * 40 + b"\n" + b"z" * (10 << 20) +
          b"\nhostile.x\n\x7fELF\x02\x01\x01\x00\n")
    write("README", b"a plain file is no category\n")
    return root


def blacklist(directory, *entries, allowfirst=False, template=""):
    return section("urlblacklist", *entries, enabled=True, allowfirst=allowfirst,
                   directory=str(directory), template=template)


def deny(categories, **values):
    return entry("urlblacklist", "deny", categories=categories, **values)


def allow(categories, **values):
    return entry("urlblacklist", "allow", categories=categories, **values)


def test_deny_entries_block_listed_domains_and_paths(proxy_factory, dns, origin, lists):
    proxy = start(proxy_factory, dns.address, blacklist(lists, deny("alpha,hostile")))
    port = origin.port
    cases = [
        # A domains line lists the domain and every host below it.
        ("bad.x/", "blacklisted"), ("www.bad.x/a", "blacklisted"), ("a.b.bad.x/", "blacklisted"),
        ("bad.x./", "blacklisted"), ("BAD.X/", "blacklisted"), ("notbad.x/", "passed"),
        # urls prefixes, in any letter case, and only those paths.
        ("paths.x/ads/1", "blacklisted"), ("www.paths.x/ADS/", "blacklisted"),
        ("paths.x/ads", "passed"), ("paths.x/other", "passed"),
        # In both files: only the listed paths.
        ("both.x/only/page", "blacklisted"), ("both.x/", "passed"),
        # A category no entry names blocks nothing.
        ("beta.x/", "passed"),
        # The good line among hostile ones.
        ("hostile.x/", "blacklisted"),
    ]
    for place, expected in cases:
        host, _, path = place.partition("/")
        assert outcome(proxy, f"http://{host}:{port}/{path}") == expected, place

    answer = fetch(proxy, f"http://bad.x:{port}/<i>page</i>")
    assert answer.status == 200
    text = answer.body.decode()
    assert "<title>Page blacklisted</title>" in text
    assert f"http://bad.x:{port}/&lt;i&gt;page&lt;/i&gt; is in the blacklisted alpha category" in text
    assert outcome(proxy, f"http://bad.x:{port}/logged") == "blacklisted"
    record = access_fields(access_log_line(proxy, "/logged"))
    assert (record["cachecode"], record["status"], record["peer"]) == ("TCP_DENIED", "403", "quillvane")
    extended = extended_record(proxy, "/logged")
    assert (extended["filter"], extended["reason"], extended["status"]) == ("urlbl", "alpha", "403")
    assert "URL blacklist: [IP:127.0.0.1] match found in alpha category" in proxy.log_text()

    # The bypass bit of the access rule lets the listed domain through.
    assert outcome(proxy, f"http://bad.x:{port}/", source="127.0.0.2") == "passed"

    # What the lists held that is no list line was logged, the rest loaded,
    # all before the proxy listened.
    log = proxy.log_text()
    assert re.search(r"skipped \d+ lines in \S+/hostile/domains", log)
    assert f"skipped {lists}/README: not a directory" in log
    assert f"skipped {lists}/hostile/urls: No such file or directory" in log
    assert log.index("loaded 3 categories") < log.index(f"listening on 127.0.0.1:{proxy.port}")


def test_allow_list_first_and_the_pages_of_entry_and_section(proxy_factory, dns, origin, lists):
    proxy = start(proxy_factory, dns.address, blacklist(
        lists, allow("beta"), deny("alpha", template="blocked"),
        allowfirst=True, template="noaccess"))
    port = origin.port
    # No allow entry matches: refused with the section's page.
    assert outcome(proxy, f"http://unlisted.x:{port}/") == "noaccess"
    assert outcome(proxy, f"http://paths.x:{port}/ads/") == "noaccess"
    assert outcome(proxy, f"http://beta.x:{port}/") == "passed"
    # Allowed by beta, refused by alpha's entry with its own page.
    assert outcome(proxy, f"http://bad.x:{port}/") == "blocked"
    extended = extended_record(proxy, f"//bad.x:{port}/")
    assert (extended["filter"], extended["reason"]) == ("urlbl", "alpha")


def test_an_empty_directory_blocks_nothing(proxy_factory, dns, origin, tmp_path):
    (tmp_path / "empty").mkdir()
    proxy = start(proxy_factory, dns.address, blacklist(tmp_path / "empty", deny("alpha")))
    assert outcome(proxy, f"http://bad.x:{origin.port}/") == "passed"
    assert "loaded 0 categories" in proxy.log_text()

    missing = start(proxy_factory, dns.address, blacklist(tmp_path / "missing", deny("alpha")))
    assert outcome(missing, f"http://bad.x:{origin.port}/") == "passed"
    assert f"failed to load URL blacklist from {tmp_path / 'missing'}" in missing.log_text()


def urlbl_config(lists):
    return interface_config().replace(
        "</quillvane>", blacklist(lists, deny("alpha")) + "\n</quillvane>")


def rows_of(body):
    return re.findall(r'<tr class="list(?:even|odd)"><td>([^<]*)</td><td>([^<]*)</td>'
                      r'<td>([^<]*)</td></tr>', body)


def test_the_search_page_lists_the_published_tables(proxy_factory, lists):
    # Many names, a name that needs escaping, and a category per checkbox.
    (lists / "big").mkdir()
    (lists / "big" / "domains").write_text("".join(f"host{i}.big\n" for i in range(200_000)))
    (lists / "alpha" / "domains").write_bytes(b"bad.x\r\nboth.x\r\n<b>odd</b>.x\n")
    proxy = proxy_factory(config=urlbl_config(lists)).start()

    # Like every page, it needs the login.
    status, _, body = curl(proxy, "/urlbl")
    assert "Web interface login" in body and "bad.x" not in body

    cookie = login(proxy)
    status, _, body = page(proxy, "urlbl", cookie)
    assert status == 200
    boxes = re.findall(r'<input type="checkbox" name="category:(\w+)"( checked)?>', body)
    assert boxes == [(name, " checked") for name in ("alpha", "beta", "big", "hostile")]
    assert not rows_of(body)

    def search(**form):
        fields = [arg for name, value in form.items() for arg in ("--data-urlencode", f"{name}={value}")]
        _, _, found = page(proxy, "urlbl", cookie, "-G", "--data-urlencode", "show=Show", *fields)
        return found

    found = search(**{"category:alpha": "on", "domain": "^b"})
    assert rows_of(found) == [("alpha", "bad.x", "/"), ("alpha", "both.x", "/only/")]
    assert re.findall(r'name="category:(\w+)"( checked)?', found)[:2] == [("alpha", " checked"), ("beta", "")]
    # A whole domain shows the path "/" only where "/" matches the path pattern.
    assert rows_of(search(**{"category:alpha": "on", "file": "only"})) == [("alpha", "both.x", "/only/")]
    assert ("alpha", "&lt;b&gt;odd&lt;/b&gt;.x", "/") in rows_of(search(**{"category:alpha": "on"}))
    assert "<b>odd</b>" not in search(**{"category:alpha": "on"})
    # The list is capped.
    capped = search(**{"category:big": "on"})
    assert len(rows_of(capped)) == 5000 and "The first 5000 rows are shown" in capped
    # A search through every name that finds none. (Every page fetched here
    # is checked for well-formed markup by the harness.)
    nothing = search(**{"category:big": "on", "domain": "^nothing"})
    assert not rows_of(nothing) and "0 rows" in nothing
    # A pattern that does not compile finds nothing and says so.
    bad = search(**{"category:alpha": "on", "domain": "(("})
    assert "is not a valid expression" in bad and not rows_of(bad)



# ---- DNS blacklist ------------------------------------------------------------

def dnsbl(enabled=1, **values):
    values.setdefault("zone", ZONE)
    return section("dnsbl", enabled=enabled, **values)


def zone_queries(dns):
    return [name for name in dns.queries() if name.endswith("." + ZONE)]


def test_listed_domains_are_refused_after_one_query(proxy_factory, dns, origin):
    proxy = start(proxy_factory, dns.address, dnsbl())
    port = origin.port
    asked_before = zone_queries(dns)
    for host in ("www.listed.test", "a.b.listed.test", "listed.test", "LISTED.test."):
        answer = fetch(proxy, f"http://{host}:{port}/page")
        assert answer.status == 200 and answer.headers["x-template"] == "blocked", host
        assert b"is blocked" in answer.body
    # Each host looked up only its last two labels under the zone, and the
    # DNS cache answered after the first time.
    assert zone_queries(dns)[len(asked_before):] == [f"listed.test.{ZONE}"]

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
    assert f"odd.test.{ZONE} answered 10.9.9.9, which is no listing: odd.test passes" in proxy.log_text()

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
