"""The prefetcher through a real origin: a page's images and links are
fetched into the cache while the page passes, so that the client's
follow-up requests are hits with the origin's bytes; the rules' depths,
patterns and the URL filter decide what is fetched; the queue's limits
refuse with their log lines; the "prefetch" URL command and the interface's
page queue a URL."""
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.interface import HOST, form_token, interface_config, login, page
from harness.peers import Pyftpd
from harness.quillvane import free_port, wait_for

# Every diagnostic level, so that the prefetcher's lines are written.
ALL_LEVELS = str(0xFFFFFFF)


class Origin(CountingOrigin):
    """Serves the pages of `pages` (path → (content type, text with {base}
    standing for this origin's URL)); any other path is an image of random
    bytes, kept per path. /slow/ paths answer after `slow_gate` opens;
    /nostore/ answers may not be stored."""

    def __init__(self):
        super().__init__(Handler)
        self.pages = {}
        self.slow_gate = threading.Event()
        self.requests = []

    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.hits[self.path] = server.hits.get(self.path, 0) + 1
            server.requests.append((self.path, dict(self.headers)))
        if self.path.startswith("/slow/"):
            server.slow_gate.wait(30)
        if self.path.startswith("/fail/"):
            self.send_response(500)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"fail")
            return
        if self.path in server.pages:
            kind, text = server.pages[self.path]
            body = text.replace("{base}", server.base()).encode()
        else:
            kind, body = "image/png", server.body(self.path, 2000)
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        # /nostore/ pages may not be kept: the proxy passes them on by splice.
        self.send_header("Cache-Control",
                         "no-store" if self.path.startswith("/nostore/") else "max-age=3600")
        self.end_headers()
        self.wfile.write(body)


PAGE = """<html><head><title>t</title>
<!-- <img src="commented.png"> --></head><body>
<p>Text <b>bold</b></p>
<img src="pic.png" alt=x>
<IMG SRC="/abs/img.png">
<img src="{base}/full/url.png">
<img src="/deny/blocked.png">
<img src="pic.png">
<a href="next.html">next</a>
</body></html>
"""
NEXT = """<html><body><img src="next-pic.png"><a href="deeper.html">on</a></body></html>"""


# Proxying (absolute, transparent, Host, CONNECT) and URL commands.
COMMANDS_ALLOWED = 2 | 4 | 8 | 16 | 64


def prefetch_config(*links, filter_deny=None, extra=(), **globals_):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    access = entry("access", "allow", comment="here", iprange="127.0.0.1",
                   permissions=COMMANDS_ALLOWED)
    sections = [general_section(), section("cache", refresh, maxsize="16M"),
                section("access", access, allowfirst=True),
                section("prefetch", *links, **globals_)]
    if filter_deny:
        sections.append(section("url-filtering",
                                entry("url-filtering", "deny", comment="no", file_=filter_deny),
                                enabled=True, allowfirst=False))
    return document(*sections, *extra)


def link(tag, attribute, **values):
    return entry("prefetch", "link", enabled=True, tag=tag, attribute=attribute, **values)


def start(proxy_factory, *links, **kwargs):
    return proxy_factory(config=prefetch_config(*links, **kwargs),
                         args=["-d", ALL_LEVELS]).start()


@pytest.fixture
def origin():
    server = Origin()
    yield server
    server.slow_gate.set()
    server.shutdown()


def settle(proxy, origin, paths):
    """Waits until the origin was asked for every path and the prefetcher
    has nothing queued or running."""
    wait_for(lambda: all(origin.count(p) >= 1 for p in paths), timeout=30,
             what=f"prefetch of {paths}")
    wait_for(lambda: proxy.log_text().count("prefetch: fetching") ==
             proxy.log_text().count("prefetch: fetched"), timeout=30, what="fetches ended")


def test_page_images_and_link_are_prefetched_and_follow_ups_hit(proxy_factory, origin):
    origin.pages["/dir/page.html"] = ("text/html; charset=utf-8", PAGE)
    origin.pages["/dir/next.html"] = ("text/html", NEXT)
    proxy = start(proxy_factory, link("img", "src", maxdepth=2), link("a", "href", maxdepth=1),
                  filter_deny="^/deny/")
    status, _, body = fetch(proxy, origin.url("/dir/page.html"))
    assert status == 200 and b"pic.png" in body
    wanted = ["/dir/pic.png", "/abs/img.png", "/full/url.png", "/dir/next.html",
              "/dir/next-pic.png"]
    settle(proxy, origin, wanted)
    # The image of the prefetched page (depth 2) came; its link did not.
    assert origin.count("/dir/deeper.html") == 0
    for path in wanted:
        status, reply, body = fetch(proxy, origin.url(path))
        assert status == 200
        assert reply["x-cache"].startswith("HIT"), (path, reply)
        if path.endswith(".png"):
            assert body == origin.body(path, 2000)
        assert origin.count(path) == 1, path
    # The denied image and the one in a comment were never asked for.
    assert origin.count("/deny/blocked.png") == 0
    assert origin.count("/dir/commented.png") == 0
    assert "refused by the request checks" in proxy.log_text()
    # The prefetcher sent neither the client's identity nor the proxy's own
    # address: a plain request with the page as Referer.
    with origin.lock:
        sent = dict(origin.requests)["/dir/pic.png"]
    assert "Cookie" not in sent and "Authorization" not in sent
    assert sent["Referer"].endswith("/dir/pic.png")


def test_large_page_passed_on_by_splice_is_read_whole(proxy_factory, origin):
    """A page that may not be stored goes to the client by splice; the
    prefetcher still reads every byte of it: links at its start, in the
    middle and at its end, repeated and split over any block border."""
    filler = "<p>" + "text " * 2000 + "</p>\n"
    parts = []
    for n in range(40):
        parts.append(f'<img src="/big/{n}.png">{filler}<a href="/big/{n}.png">again</a>')
    text = "<html><body>" + "".join(parts) + '<img src="/big/last.png"></body></html>'
    origin.pages["/nostore/big.html"] = ("text/html", text)
    proxy = start(proxy_factory, link("img", "src"), link("a", "href"), queuesize=64,
                  hostlimit=0)
    status, reply, body = fetch(proxy, origin.url("/nostore/big.html"))
    assert (status, body) == (200, text.encode())
    wanted = [f"/big/{n}.png" for n in range(40)] + ["/big/last.png"]
    settle(proxy, origin, wanted)
    assert all(origin.count(path) == 1 for path in wanted)
    assert fetch(proxy, origin.url("/big/last.png"))[1]["x-cache"].startswith("HIT")


def test_plain_text_is_not_parsed(proxy_factory, origin):
    origin.pages["/plain.txt"] = ("text/plain", '<img src="/plain/pic.png">')
    proxy = start(proxy_factory, link("img", "src"))
    assert fetch(proxy, origin.url("/plain.txt"))[0] == 200
    # A page that proves the prefetcher runs: its image arrives.
    origin.pages["/proof.html"] = ("text/html", '<img src="/proof.png">')
    fetch(proxy, origin.url("/proof.html"))
    settle(proxy, origin, ["/proof.png"])
    assert origin.count("/plain/pic.png") == 0


def test_pages_linking_to_each_other_stop_at_the_depth_bound(proxy_factory, origin):
    for n in range(6):
        origin.pages[f"/loop/{n}.html"] = (
            "text/html", f'<a href="{n + 1}.html">on</a><a href="0.html">back</a>')
    proxy = start(proxy_factory, link("a", "href", maxdepth=0))
    fetch(proxy, origin.url("/loop/0.html"))
    settle(proxy, origin, ["/loop/3.html"])
    time.sleep(1)
    # Client page at depth 0, then 1, 2 and 3: no deeper.
    assert origin.count("/loop/4.html") == 0
    assert origin.count("/loop/0.html") == 1


def test_queue_size_and_host_limit_refuse_with_their_lines(proxy_factory, origin):
    images = "".join(f'<img src="/slow/{n}.png">' for n in range(6))
    origin.pages["/many.html"] = ("text/html", images)
    proxy = start(proxy_factory, link("img", "src"), threads=1, queuesize=3, hostlimit=2)
    fetch(proxy, origin.url("/many.html"))
    wait_for(lambda: "max hostlimit: 2 cannot add this request into prefetch queue" in
             proxy.log_text(), timeout=20, what="host limit line")
    origin.slow_gate.set()
    proxy.stop()

    proxy = start(proxy_factory, link("img", "src"), threads=1, queuesize=2, hostlimit=0)
    origin.slow_gate.clear()
    origin.pages["/many2.html"] = ("text/html", images.replace("/slow/", "/slow/b"))
    fetch(proxy, origin.url("/many2.html"))
    wait_for(lambda: "max quesize: 2 cannot add this request into prefetch queue" in
             proxy.log_text(), timeout=20, what="queue size line")
    origin.slow_gate.set()


def test_prefetch_url_command_queues_the_url(proxy_factory, origin):
    proxy = start(proxy_factory, link("img", "src"))
    status, _, _ = fetch(proxy, origin.url("/cmd/thing.png").replace(
        "127.0.0.1", "xx--prefetch.127.0.0.1"))
    assert status == 404  # "unknown": no "template" command given
    settle(proxy, origin, ["/cmd/thing.png"])
    status, reply, body = fetch(proxy, origin.url("/cmd/thing.png"))
    assert reply["x-cache"].startswith("HIT")
    assert body == origin.body("/cmd/thing.png", 2000)
    assert origin.count("/cmd/thing.png") == 1


def test_interface_page_queues_only_a_posted_form(proxy_factory, origin):
    config = interface_config().replace(
        "</quillvane>", section("prefetch", link("img", "src")) + "\n</quillvane>")
    proxy = proxy_factory(config=config, args=["-d", ALL_LEVELS]).start()
    cookie = login(proxy)
    url = origin.url("/typed/a.png")
    refused = [["-G", "--data-urlencode", f"url={url}"],
               ["-e", HOST + "/prefetch", "--data-urlencode", f"url={url}"]]
    for attempt in refused:
        status, _, body = page(proxy, "prefetch", cookie, *attempt)
        assert status == 200 and "Prefetch queue" in body
    assert "url added to queue" not in proxy.log_text()
    token = form_token(proxy, cookie)
    status, _, body = page(proxy, "prefetch", cookie, "-e", HOST + "/prefetch",
                           "--data-urlencode", f"url={url}", "-d", f"token={token}")
    assert status == 200 and ": queued" in body
    settle(proxy, origin, ["/typed/a.png"])
    assert origin.count("/typed/a.png") == 1
    assert fetch(proxy, url)[1]["x-cache"].startswith("HIT")


def test_two_hundred_images_all_hit_and_failures_store_nothing(proxy_factory, origin):
    closed = free_port()
    images = "".join(f'<img src="/many/{n}.png">' for n in range(200))
    origin.pages["/big.html"] = ("text/html", images + '<img src="/fail/broken.png">'
                                 f'<img src="http://127.0.0.1:{closed}/gone.png">')
    proxy = start(proxy_factory, link("img", "src"), queuesize=256, hostlimit=0)
    assert fetch(proxy, origin.url("/big.html"))[0] == 200
    settle(proxy, origin, [f"/many/{n}.png" for n in range(200)] + ["/fail/broken.png"])
    for n in range(200):
        path = f"/many/{n}.png"
        status, reply, body = fetch(proxy, origin.url(path))
        assert (status, body) == (200, origin.body(path, 2000)), path
        assert reply["x-cache"].startswith("HIT"), path
        assert origin.count(path) == 1, path
    # A failed fetch left nothing: the client's request goes to the origin.
    assert fetch(proxy, origin.url("/fail/broken.png"))[1]["x-cache"].startswith("MISS")
    assert origin.count("/fail/broken.png") == 2


def test_maxsize_is_a_download_limit(proxy_factory, origin):
    origin.pages["/sized.html"] = ("text/html", '<img src="/sized/big.png">')
    proxy = start(proxy_factory, link("img", "src", maxsize="1K"))
    fetch(proxy, origin.url("/sized.html"))
    settle(proxy, origin, ["/sized/big.png"])
    # 2000 bytes over a 1 KiB limit: not stored, neither whole nor cut.
    status, reply, body = fetch(proxy, origin.url("/sized/big.png"))
    assert (status, body) == (200, origin.body("/sized/big.png", 2000))
    assert reply["x-cache"].startswith("MISS")
    assert origin.count("/sized/big.png") == 2


def test_page_fetched_over_tls_gets_no_callbacks(proxy_factory, origin):
    from harness.tls import TlsOrigin, own_loopback_address
    with TlsOrigin(own_loopback_address()) as tls:
        (tls.www / "page.html").write_text('<html><img src="/tls-img.png"></html>')
        proxy = proxy_factory(config=prefetch_config(link("img", "src")),
                              args=["-d", ALL_LEVELS], env={"SSL_CERT_FILE": str(tls.ca)}).start()
        status, _, body = fetch(proxy, f"http://xx--https.{tls.address}/page.html")
        assert status == 200 and b"tls-img" in body
        # The same rules read a plain page: its image is fetched.
        origin.pages["/after.html"] = ("text/html", '<img src="/after.png">')
        fetch(proxy, origin.url("/after.html"))
        settle(proxy, origin, ["/after.png"])
        assert "tls-img" not in proxy.log_text()


def test_pattern_takes_the_first_matching_attribute_of_the_element(proxy_factory, origin):
    origin.pages["/styled.html"] = (
        "text/html", '<link href="/s/app.js" href="/s/site.css"><link href="/s/other.js">')
    proxy = start(proxy_factory, link("link", "href", pattern=r"\.css$"))
    fetch(proxy, origin.url("/styled.html"))
    settle(proxy, origin, ["/s/site.css"])
    assert origin.count("/s/app.js") == 0
    assert origin.count("/s/other.js") == 0


def test_the_proxy_itself_credentials_and_other_schemes_are_never_fetched(proxy_factory, origin):
    proxy = start(proxy_factory, link("img", "src"), link("a", "href"))
    origin.pages["/self.html"] = (
        "text/html",
        f'<img src="http://127.0.0.1:{proxy.port}/self.png">'
        f'<img src="http://localhost:{proxy.port}/self2.png">'
        '<a href="http://quillvane.invalid/stats">i</a><a href="mailto:a@b.c">m</a>'
        '<a href="javascript:void(0)">j</a><img src="http://user:pw@{base}/cred.png">'
        '<img src="/ok.png">'.replace("http://user:pw@{base}", "http://user:pw@127.0.0.1:1"))
    fetch(proxy, origin.url("/self.html"))
    settle(proxy, origin, ["/ok.png"])
    fetched = [line for line in proxy.log_text().splitlines() if "prefetch: fetching" in line]
    assert len(fetched) == 1 and "/ok.png" in fetched[0], fetched
    assert proxy.log_text().count("prefetch: not fetched:") == 4


def test_ftp_links_are_prefetched_and_follow_ups_hit(proxy_factory, origin, tmp_path):
    with Pyftpd(tmp_path / "ftpd") as ftpd:
        picture = os.urandom(3000)
        (ftpd.anon / "pic.png").write_bytes(picture)
        (ftpd.anon / "denied.png").write_bytes(b"never")
        origin.pages["/ftp.html"] = (
            "text/html", f'<img src="{ftpd.url}/pic.png"><img src="{ftpd.url}/deny/denied.png">'
                         '<img src="/after-ftp.png">')
        proxy = start(proxy_factory, link("img", "src"), filter_deny="^/deny/")
        assert fetch(proxy, origin.url("/ftp.html"))[0] == 200
        settle(proxy, origin, ["/after-ftp.png"])
        wait_for(lambda: "RETR /pic.png" in ftpd.log_text(), timeout=30, what="the FTP fetch")
        wait_for(lambda: proxy.log_text().count("prefetch: fetching") ==
                 proxy.log_text().count("prefetch: fetched"), timeout=30, what="fetches ended")
        status, reply, body = fetch(proxy, f"{ftpd.url}/pic.png")
        assert (status, body) == (200, picture)
        assert "HIT" in reply["x-cache"], reply
        # Asked for once, by the prefetcher; the denied file never.
        assert ftpd.log_text().count("RETR /pic.png") == 1
        assert "denied.png" not in ftpd.log_text()


def test_profiles_choose_the_rules_and_the_checks_of_a_page(proxy_factory, origin):
    """A rule for the staff profile reads only staff clients' pages; the
    fetches are checked with the page client's profiles (a URL-filter entry
    of the staff profile refuses them)."""
    staff = section("profiles", entry("profiles", "profile", requestheader="X-Staff: yes",
                                      addprofiles="staff"))
    filtering = section("url-filtering",
                        entry("url-filtering", "deny", comment="staff", profiles="staff",
                              file_="^/nostaff/"),
                        enabled=True, allowfirst=False)
    proxy = start(proxy_factory, link("img", "src", profiles="staff"), link("a", "href"),
                  extra=(staff, filtering))
    for who, headers in (("all", {}), ("staff", {"X-Staff": "yes"})):
        origin.pages[f"/{who}.html"] = (
            "text/html", f'<img src="/{who}-pic.png"><a href="/{who}-next.html">n</a>'
                         f'<img src="/nostaff/{who}.png">')
        assert fetch(proxy, origin.url(f"/{who}.html"), headers=headers)[0] == 200
        settle(proxy, origin, [f"/{who}-next.html"])
    fetched = {path: origin.count(path) for path in
               ("/all-pic.png", "/nostaff/all.png", "/staff-pic.png", "/nostaff/staff.png")}
    # Everyone's page: only the rule without profiles (the link) applies.
    # The staff page: its images too, less the one its profile refuses.
    assert fetched == {"/all-pic.png": 0, "/nostaff/all.png": 0, "/staff-pic.png": 1,
                       "/nostaff/staff.png": 0}
    assert "refused by the request checks: " in proxy.log_text()
