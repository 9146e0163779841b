"""Site categorisation through the real proxy: scores from dnsmasq's MX
answers under a test zone (the proxy resolves through it in a mount
namespace of its own), rules that turn them into profiles the URL filter
selects by, the hint and cache files across restarts, hostile answers from a
scripted name server, and the "/vexmark" page."""
import os
import re
import threading

import pytest

from harness.client import get
from harness.config import document, entry, general_section, section
from harness.dns import Dnsmasq, resolve_through
from harness.interface import HOST, form_token, login, page
from harness.peers import Origin
from harness.quillvane import access_log_line, extended_record, wait_for
from harness.scripted_dns import ScriptedDns, looping_mx_reply, mx_reply

ZONE = "cat.test"
CATEGORIES = ["ads", "adult", "adult_education", "arts", "chat", "drugs", "education",
              "fileshare", "finance", "gambling", "games", "government", "hacking", "hate",
              "highrisk", "housekeeping", "instantmessaging", "jobs", "leisure", "mail",
              "multimedia", "news", "porn", "proxy", "searchengines", "shopping", "social",
              "sports", "systemutils", "travel", "business"]

# Sites with their MX records under the zone (exchange, preference); every
# site is also an origin name.
SITES = {
    "shop.example": [("shopping", 10)],
    "news.example": [("news", 7), ("sports", 30)],
    "none.example": [("shopping.cat.test", 10)],  # names no category
    "nx.example": [],                             # NXDOMAIN
    "hint.example": [],
    "cached.example": [],
    "other.example": [],
    "feed.example": [("travel", 3)],
    "later.example": [("news", 7)],
    "page.example": [("shopping", 10)],
}


def dnsmasq_records():
    records = [f"local=/{ZONE}/", "local=/example/"]
    for site, answers in SITES.items():
        records.append(f"host-record={site},127.0.0.1")
        records += [f"mx-host={site}.{ZONE},{exchange},{score}" for exchange, score in answers]
    return records


def rules():
    """shopping 5-15 gives "shop5"; shopping 10 with "shop5" already given
    (a profile condition: the second call) gives "shop10"; news 7 "news7";
    sports 31-100 "sports"; a category that does not exist "never"."""
    return [
        entry("Vexmarks", "rule", comment="shopping", categories="shopping", score="5-15",
              addprofiles="shop5", logprofiles=True),
        entry("Vexmarks", "rule", comment="shopping 10", categories="shopping", score="10",
              profiles="shop5", addprofiles="shop10", logprofiles=True),
        entry("Vexmarks", "rule", comment="news", categories="news", score="7",
              addprofiles="news7"),
        entry("Vexmarks", "rule", comment="sports", categories="sports", score="31-100",
              addprofiles="sports"),
        entry("Vexmarks", "rule", comment="no such category", categories="shoes",
              score="0-65535", addprofiles="never"),
    ]


def config(hints, *extra):
    return document(
        general_section(),
        section("Vexmarks", *rules(), enabled=True, hintsdirectory=str(hints), zone=ZONE),
        # The profile the second call gives blocks one path of the site.
        section("url-filtering",
                entry("url-filtering", "deny", comment="shopping at 10", profiles="shop10",
                      file_="^/blocked"),
                enabled=True, allowfirst=False),
        *extra)


def scores_line(site, **scores):
    return site + "\t" + ",".join(str(scores.get(name, 0)) for name in CATEGORIES + ["slot31"])


def cache_records(path):
    """The records of a cache file: site -> the 32 scores, and every site
    in file order (to see repeats)."""
    text = path.read_text()
    assert text.startswith("\n"), text[:80]
    records, order = {}, []
    for line in text.split("\n")[1:]:
        site, tab, scores = line.partition("\t")
        numbers = scores.split(",")
        assert tab and len(numbers) == 32 and all(n.isdigit() for n in numbers), line
        records[site] = [int(n) for n in numbers]
        order.append(site)
    return records, order


def mx_queries(dns, site):
    """How many MX queries dnsmasq got for `site` under the zone."""
    return dns.log_text().count(f"query[MX] {site}.{ZONE} from")


def fetch(proxy, origin, site, path="/page"):
    status, headers, body = get(proxy, f"http://{site}:{origin.port}{path}")
    return status, headers, body


def profiles_of(proxy, origin, site, path="/page"):
    return extended_record(proxy, f"{site}:{origin.port}{path}")["profiles"]


@pytest.fixture(scope="module")
def dns(tmp_path_factory):
    with Dnsmasq(dnsmasq_records(), tmp_path_factory.mktemp("dnsmasq")) as server:
        yield server


@pytest.fixture
def origin(tmp_path):
    with Origin(tmp_path / "origin") as peer:
        yield peer


def start(proxy_factory, dns_address, hints, name="proxy", extra=(), timeout=1, hosts=None):
    proxy = proxy_factory(name, config=config(hints, *extra))
    resolve_through(proxy, dns_address, timeout=timeout, hosts=hosts)
    return proxy.start()


def test_scores_fire_their_rules_and_are_written_at_the_stop(proxy_factory, dns, origin, tmp_path):
    hints = tmp_path / "vexmarks"
    proxy = start(proxy_factory, dns.address, hints)

    # shopping 10: "5-15" in the first call, "10" (its profile condition met)
    # in the second; the URL filter then blocks a path for that profile.
    assert fetch(proxy, origin, "shop.example")[2] == b"hello\n"
    assert profiles_of(proxy, origin, "shop.example") == "shop5,shop10"
    status, headers, _ = fetch(proxy, origin, "shop.example", "/blocked")
    assert headers.get("x-template") == "blocked"
    assert "TCP_DENIED/403" in access_log_line(proxy, "shop.example:%d/blocked" % origin.port)
    log = proxy.log_text()
    assert "Vexmarks: host:shop.example Added:  Profile: shop5" in log
    assert "Vexmarks: host:shop.example Added:  Profile: shop10" in log
    assert mx_queries(dns, "shop.example") == 1, "the second request was answered by the cache"

    # news 7 and sports 30: "news 7" fires, "sports 31-100" does not.
    fetch(proxy, origin, "news.example")
    assert profiles_of(proxy, origin, "news.example") == "news7"

    # An answer naming no category, and NXDOMAIN: no scores, no rule
    # (not even the one whose range includes 0 on an unknown category).
    for site in ("none.example", "nx.example"):
        assert fetch(proxy, origin, site)[2] == b"hello\n"
        assert profiles_of(proxy, origin, site) == "-"
        assert f"Vexmarks: failed to lookup site: {site}" in proxy.log_text()
        fetch(proxy, origin, site, "/again")
        assert mx_queries(dns, site) == 1, "a site without categories is remembered"
    assert "never" not in proxy.extended_log.read_text()

    # The service thread writes the file within a minute of the first
    # change; later changes are written at the stop.
    cache = hints / "vexmarks.cache"
    wait_for(cache.exists, 90, 0.5, what="the periodic write of vexmarks.cache")
    first_inode = os.stat(cache).st_ino
    fetch(proxy, origin, "later.example")
    assert proxy.stop() == 0

    assert os.stat(cache).st_ino != first_inode, "a new file, not the old one rewritten"
    assert oct(os.stat(cache).st_mode & 0o777) == "0o644"
    assert not (hints / "vexmarks.cache.new").exists()
    records, order = cache_records(cache)
    assert sorted(order) == ["later.example", "news.example", "shop.example"]
    assert records["shop.example"][CATEGORIES.index("shopping")] == 10
    assert records["news.example"][CATEGORIES.index("sports")] == 30


def test_hint_and_cache_files_give_profiles_without_a_query(proxy_factory, dns, origin, tmp_path):
    hints = tmp_path / "vexmarks"
    hints.mkdir()
    (hints / "sites.vexmarks").write_text(
        "\n" + scores_line("hint.example", shopping=3) + "\nnot a record\n" +
        scores_line("cached.example", travel=1) + "\n")
    # Not a hint file: its site is asked about like any other.
    (hints / "other.txt").write_text("\n" + scores_line("other.example", shopping=10) + "\n")
    (hints / "sites.vexmarks.old").write_text("\n" + scores_line("other.example", news=7) + "\n")
    cache = hints / "vexmarks.cache"
    # Read after the hints: its records win.
    cache.write_text("\n" + scores_line("HINT.example", shopping=10) + "\n" +
                     scores_line("cached.example", news=7) + "\n" + "x" * 3000 + "\n")
    inode = os.stat(cache).st_ino

    proxy = start(proxy_factory, dns.address, hints)
    for site, expected in (("hint.example", "shop5,shop10"), ("cached.example", "news7"),
                           ("other.example", "-")):
        fetch(proxy, origin, site)
        assert profiles_of(proxy, origin, site) == expected, site
    assert mx_queries(dns, "hint.example") == 0
    assert mx_queries(dns, "cached.example") == 0
    assert mx_queries(dns, "other.example") == 1
    log = proxy.log_text()
    assert "sites.vexmarks: 1 malformed lines skipped" in log
    assert "vexmarks.cache: 1 malformed lines skipped" in log
    assert proxy.stop() == 0

    # Each site once, the cache file's version; nothing for the site
    # without categories; no new file left.
    assert os.stat(cache).st_ino != inode
    assert not (hints / "vexmarks.cache.new").exists()
    records, order = cache_records(cache)
    assert sorted(site.lower() for site in order) == ["cached.example", "hint.example"]
    hint = next(scores for site, scores in records.items() if site.lower() == "hint.example")
    assert hint[CATEGORIES.index("shopping")] == 10

    # A second run reading the same hints and that file writes each site
    # once again.
    second = proxy_factory("second", config=config(hints))
    resolve_through(second, dns.address, timeout=1)
    inode = os.stat(cache).st_ino
    second.start()
    assert second.stop() == 0
    assert os.stat(cache).st_ino != inode
    records, order = cache_records(cache)
    assert sorted(site.lower() for site in order) == ["cached.example", "hint.example"]


def test_the_access_logs_sites_are_looked_up_at_start(proxy_factory, dns, origin, tmp_path):
    hints = tmp_path / "vexmarks"
    proxy = proxy_factory(config=config(hints))
    proxy.access_log.write_text(
        f"\n1.000 5 127.0.0.1 TCP_MISS/200 6 GET http://feed.example:{origin.port}/ - "
        "DIRECT/feed.example text/plain\n")
    resolve_through(proxy, dns.address, timeout=1)
    proxy.start()
    feed = proxy.dir / "access.log.vmfeed"
    wait_for(lambda: mx_queries(dns, "feed.example") == 1 and not feed.exists(), 30,
             what="the feed's lookup")
    # Its site is known when the first request comes.
    fetch(proxy, origin, "feed.example")
    assert mx_queries(dns, "feed.example") == 1
    assert proxy.stop() == 0
    records, _ = cache_records(hints / "vexmarks.cache")
    assert records["feed.example"][CATEGORIES.index("travel")] == 3


# ---- a service that answers badly ---------------------------------------

HOSTILE_SITES = ["good", "repeat", "trunc", "cut", "loop", "unknown", "nx", "silent", "after"]


def hostile_answer(name, query):
    """Answers by the site's first label."""
    label = name.split(".")[0]
    if label in ("good", "after"):
        return mx_reply(query, [(10, "shopping")])
    if label == "repeat":
        return mx_reply(query, [(5, "shopping"), (12, "shopping"), (3, "news"), (3, "news")])
    if label == "trunc":
        return mx_reply(query, truncated=True)
    if label == "cut":
        return mx_reply(query, [(10, "shopping"), (7, "news")], cut=5)
    if label == "loop":
        return looping_mx_reply(query)
    if label == "unknown":
        return mx_reply(query, [(10, "shopping.cat.test"), (10, "Shopping"), (20, "media")])
    if label == "nx":
        return mx_reply(query, rcode=3)
    return None  # silent


def test_hostile_answers_give_no_scores_and_lose_nothing(proxy_factory, origin, tmp_path):
    hints = tmp_path / "vexmarks"
    hosts = {f"{label}.example": "127.0.0.1" for label in HOSTILE_SITES}
    with ScriptedDns(hostile_answer) as dns:
        proxy = start(proxy_factory, dns.address, hints, hosts=hosts)
        expected = {"good": "shop5,shop10", "repeat": "shop5"}  # shopping 12: the later record
        reasons = {"trunc": ": ", "cut": ": malformed", "loop": ": malformed",
                   "unknown": "", "nx": "", "silent": ": "}
        for label in HOSTILE_SITES[:-1]:
            site = f"{label}.example"
            status, _, body = fetch(proxy, origin, site)
            assert (status, body) == (200, b"hello\n"), site
            assert profiles_of(proxy, origin, site) == expected.get(label, "-"), site
            if label in reasons:
                assert f"Vexmarks: failed to lookup site: {site}{reasons[label]}" in proxy.log_text()
            assert dns.asked(f"{site}.{ZONE}") >= 1, site
        # Still serving, and still asking.
        fetch(proxy, origin, "after.example")
        assert profiles_of(proxy, origin, "after.example") == "shop5,shop10"
        assert proxy.stop() == 0
    records, order = cache_records(hints / "vexmarks.cache")
    assert sorted(order) == ["after.example", "good.example", "repeat.example"]
    assert records["repeat.example"][CATEGORIES.index("shopping")] == 12
    assert records["repeat.example"][CATEGORIES.index("news")] == 3


def test_concurrent_misses_for_one_site_make_one_query(proxy_factory, origin, tmp_path):
    hosts = {"slow.example": "127.0.0.1"}
    with ScriptedDns(lambda name, query: mx_reply(query, [(10, "shopping")]), delay=1.0) as dns:
        proxy = start(proxy_factory, dns.address, tmp_path / "vexmarks", timeout=5, hosts=hosts)
        results = []

        def client(number):
            results.append(fetch(proxy, origin, "slow.example", f"/{number}")[0])

        clients = [threading.Thread(target=client, args=(n,)) for n in range(6)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(30)
        assert results == [200] * 6
        assert dns.asked(f"slow.example.{ZONE}") == 1
        for number in range(6):
            assert profiles_of(proxy, origin, "slow.example", f"/{number}") == "shop5,shop10"
        proxy.stop()


# ---- the page -------------------------------------------------------------

def test_vexmark_page_shows_escaped_scores_and_refreshes_only_by_its_form(
        proxy_factory, dns, tmp_path):
    hints = tmp_path / "vexmarks"
    access = section("access", entry("access", "allow", comment="this machine",
                                     iprange="127.0.0.1", permissions=127,
                                     interfaceuser="admin", interfacepassword="pa55-Word_for-tests"),
                     allowfirst=True)
    proxy = start(proxy_factory, dns.address, hints, extra=(access,))
    cookie = login(proxy)

    status, _, body = page(proxy, "vexmark", cookie)
    assert status == 200
    assert "Enter the comma separated list of domains to identify Vexmark" in body
    assert re.search(r'<input type="radio" name="refresh" value="yes" checked>', body)

    query = "vexmark?domain=page.example,%3Cb%3Ex%3C%2Fb%3E&refresh=yes"
    status, _, body = page(proxy, query, cookie)
    assert status == 200
    assert "page.example" in body and "&lt;b&gt;x&lt;/b&gt;" in body
    assert "<b>x</b>" not in body
    # The Shopping column holds 10 in the first site's score row.
    rows = re.findall(r'<tr class="listodd">(.*?)</tr>', body)
    heads = re.findall(r"<td>([^<]*)</td>", rows[2])
    scores = re.findall(r"<td>([^<]*)</td>", rows[3])
    assert scores[heads.index("Shopping")] == "10"
    # A link asked for refresh: nothing was removed.
    assert "Records are removed only through this page's form" in body
    assert mx_queries(dns, "page.example") == 1
    page(proxy, query, cookie)
    assert mx_queries(dns, "page.example") == 1

    # The page's own form removes the record, and the service is asked again.
    token = form_token(proxy, cookie)
    status, _, body = page(proxy, "vexmark", cookie, "-e", HOST + "/vexmark",
                           "--data-urlencode", f"token={token}",
                           "--data-urlencode", "domain=page.example",
                           "--data-urlencode", "refresh=yes")
    assert status == 200
    assert "Records are removed only" not in body
    assert mx_queries(dns, "page.example") == 2
    proxy.stop()
