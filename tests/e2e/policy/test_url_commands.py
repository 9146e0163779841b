"""URL commands through the real proxy against nginx: the bypass command and
its permission, commands carried by a Referer, and every diagnostic view for
a real request, with what it shows escaped and secrets hidden."""
import pytest

from harness.client import Connection
from harness.config import document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import access_fields, access_log_line

PAGE = (b'<html><head><title>t</title></head><body><p class="x">Hi <b>there</b></p>'
        b'<img src="a.png"></body></html>\n')

# 127.0.0.1 may use URL commands and bypass filters; 127.0.0.2 may use URL
# commands only; 127.0.0.3 neither.
COMMANDS, BYPASS = 64, 32
PROXYING = 2 | 4 | 8 | 16


@pytest.fixture(scope="module")
def nginx():
    cookie = ('location = /cookie { add_header Set-Cookie '
              '"sid=abc123; Path=/app; Domain=127.0.0.1"; return 200 "with a cookie\\n"; }')
    with Nginx(extra_locations=cookie) as peer:
        (peer.www / "page.html").write_bytes(PAGE)
        (peer.www / "blocked.html").write_text("the blocked page itself\n")
        (peer.www / "b.html").write_text("page b\n")
        (peer.www / "large.txt").write_bytes(b"<line> & more\n" * 150_000)
        yield peer


@pytest.fixture(scope="module")
def proxy(nginx, tmp_path_factory):
    from harness.quillvane import Quillvane
    access = section(
        "access",
        entry("access", "allow", comment="all", iprange="127.0.0.1",
              permissions=PROXYING | COMMANDS | BYPASS),
        entry("access", "allow", comment="commands", iprange="127.0.0.2",
              permissions=PROXYING | COMMANDS),
        entry("access", "allow", comment="plain", iprange="127.0.0.3", permissions=PROXYING),
        allowfirst=True)
    url_filter = section("url-filtering",
                         entry("url-filtering", "deny", comment="blocked", file_="^/blocked"),
                         enabled=True, allowfirst=False)
    profiles = section("profiles", entry("profiles", "profile", host=r"^127\.0\.0\.1$",
                                         addprofiles="local"))
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    instance = Quillvane(tmp_path_factory.mktemp("urlcommands"), config=document(
        general_section(), access, url_filter, profiles, section("cache", refresh, maxsize="16M")))
    instance.start()
    yield instance
    instance.stop()


def request(proxy, text, source="127.0.0.1"):
    with Connection(proxy.port, source=source) as connection:
        connection.send(text)
        return connection.read_response()


def get(proxy, url, source="127.0.0.1", headers=""):
    return request(proxy, f"GET {url} HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n\r\n",
                   source)


def origin(nginx, commands=""):
    return f"http://{commands}127.0.0.1:{nginx.port}"


def test_bypass_is_honoured_only_with_the_bypass_permission(proxy, nginx):
    assert b"blocked page itself" not in get(proxy, origin(nginx) + "/blocked.html").body
    passed = get(proxy, origin(nginx, "xx--bypass.") + "/blocked.html")
    assert passed.status == 200 and b"blocked page itself" in passed.body
    # Only the URL filter's letter: the filter is bypassed as well.
    assert b"blocked page itself" in get(proxy, origin(nginx, "xx--bypass[f].") +
                                         "/blocked.html").body
    # Without the permission the command is dropped and the filter decides.
    for source in ("127.0.0.2", "127.0.0.3"):
        refused = get(proxy, origin(nginx, "xx--bypass.") + "/blocked.html", source)
        assert b"blocked page itself" not in refused.body, source
    # Records of different connections may be written in any order.
    assert "/blocked.html" in access_log_line(proxy, "TCP_DENIED/403")


def test_commands_of_a_referer_redirect_a_get_and_follow_a_post(proxy, nginx):
    referer = f"Referer: {origin(nginx, 'xx--headers.')}/page.html\r\n"
    answer = get(proxy, origin(nginx) + "/b.html", headers=referer)
    # A bare header: no body type, caching rule or Date.
    assert answer.raw == (b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " +
                          f"http://xx--headers.127.0.0.1:{nginx.port}/b.html".encode() +
                          b"\r\nProxy-Connection: close\r\n\r\n")
    record = access_fields(access_log_line(proxy, "/b.html"))
    assert [record[name] for name in ("cachecode", "status", "size", "peercode", "peer", "mime")
            ] == ["TCP_MISS", "302", "0", "DIRECT", "quillvane", "-"]
    # Access control comes first: a client no rule admits is refused, not
    # sent on, and one without the URL-command permission gets the page.
    refused = get(proxy, origin(nginx) + "/b.html?stranger", "127.0.0.4", headers=referer)
    assert refused.status != 302 and "location" not in refused.headers
    assert "TCP_DENIED/403" in access_log_line(proxy, "/b.html?stranger")
    plain = get(proxy, origin(nginx) + "/b.html?plain", "127.0.0.3", headers=referer)
    assert plain.status == 200 and plain.body == b"page b\n"

    post = request(proxy, f"POST {origin(nginx)}/echo HTTP/1.1\r\nHost: x\r\n{referer}"
                          "Content-Length: 4\r\nConnection: close\r\n\r\nbody")
    assert post.status == 200 and b"HTTP headers to/from" in post.body
    # Its own commands win.
    own = get(proxy, origin(nginx, "xx--limits.") + "/b.html", headers=referer)
    assert b"Transfer limits for" in own.body


@pytest.mark.parametrize("command,expected", [
    ("variables", [b"Variables for", b"CLIENT[host]", b"SERVER[server]"]),
    ("profiles", [b"Active profiles for", b"local"]),
    ("mimeprofiles", [b"Active profiles for", b"local"]),
    ("headers", [b"HTTP headers to/from", b"Client header", b"Server: nginx"]),
    ("raw", [b"Raw contents of", b"&lt;b&gt;there&lt;/b&gt;"]),
    ("htmltree", [b"HTML tree for", b"there", b"src=&quot;a.png&quot;"]),
    ("cache", [b"Cache information for", b"Nothing found"]),
    ("limits", [b"Transfer limits for", b"Download limit", b"Upload limit"]),
    ("filter", [b"URL filter match for"]),
    ("mime", [b"MIME filter match for"]),
    ("score", [b"Keyword score for"]),
    ("proxytest", [b"Proxy test for", b"Not forwarding through HTTP proxy"]),
])
def test_each_view_answers_for_a_real_request(proxy, nginx, command, expected):
    answer = get(proxy, origin(nginx, f"xx--{command}.") + "/page.html")
    assert answer.status == 200, answer.body
    assert answer.headers["content-type"].startswith("text/html")
    for text in expected:
        assert text in answer.body, (command, text, answer.body[:2000])
    # The page is the view, not the origin's page.
    assert PAGE not in answer.body


def test_views_escape_what_they_show_and_hide_secrets(proxy, nginx):
    headers = ("User-Agent: <script>alert(1)</script>\r\nCookie: session=s3cr3t\r\n"
               "Authorization: Basic dXNlcjpwYXNz\r\n")
    for command in ("variables", "headers"):
        body = get(proxy, origin(nginx, f"xx--{command}.") + "/page.html", headers=headers).body
        assert b"<script>" not in body, command
        assert b"&lt;script&gt;" in body, command
        assert b"s3cr3t" not in body and b"dXNlcjpwYXNz" not in body, command
        assert b"[hidden]" in body, command


def test_the_cookies_view_names_the_cookies_and_hides_their_values(proxy, nginx):
    body = get(proxy, origin(nginx, "xx--cookies.") + "/cookie",
               headers="Cookie: sent=s3cr3t; <b>odd</b>=1\r\n").body
    assert b"Cookies for" in body
    assert b"Sent cookie" in body and b"Received cookie" in body
    assert b"<td>sent</td>" in body and b"<td>sid</td>" in body
    assert b"<td>Path</td><td>/app</td>" in body
    assert b"&lt;b&gt;odd&lt;/b&gt;" in body and b"<b>odd" not in body
    assert b"s3cr3t" not in body and b"abc123" not in body


def test_the_raw_view_of_a_large_body_lets_other_clients_run(proxy, nginx):
    # Two MiB escaped without holding the loop (the stall watchdog of the
    # test run reports a worker that does).
    body = get(proxy, origin(nginx, "xx--raw.") + "/large.txt").body
    assert body.count(b"&lt;line&gt; &amp; more") == 150_000
    assert b"<line>" not in body


def test_the_cache_view_shows_a_stored_copy(proxy, nginx):
    url = origin(nginx) + "/cacheable"
    assert get(proxy, url).status == 200
    body = get(proxy, origin(nginx, "xx--cache.") + "/cacheable").body
    assert b"Nothing found" not in body
    for text in (b"Size", b"Retrieved", b"MD5 sum", b"Flags", b"Header"):
        assert text in body, text


def test_answering_commands_and_the_ones_that_steer_a_request(proxy, nginx):
    page = get(proxy, origin(nginx, "xx--template[nofile].") + "/page.html")
    assert page.headers.get("x-template") == "nofile"
    unknown = get(proxy, origin(nginx, "xx--template.") + "/page.html")
    assert unknown.headers.get("x-template") == "unknown"
    # Nothing in the cache: offline cannot fetch it.
    offline = get(proxy, origin(nginx, "xx--offline.") + "/b.html?never-fetched")
    assert offline.headers.get("x-template") == "nocache"
    for command in ("fresh", "process"):
        answer = get(proxy, origin(nginx, f"xx--{command}.") + "/b.html")
        assert answer.status == 200 and answer.body == b"page b\n", command


def test_commands_are_dropped_without_the_permission(proxy, nginx):
    answer = get(proxy, origin(nginx, "xx--variables.") + "/page.html", "127.0.0.3")
    assert answer.status == 200 and answer.body == PAGE
    record = access_fields(access_log_line(proxy, "/page.html"))
    assert record


def test_a_location_keeps_the_commands(proxy, nginx):
    # nginx redirects a directory without its slash.
    (nginx.www / "dir").mkdir(exist_ok=True)
    answer = get(proxy, origin(nginx, "xx--fresh.") + "/dir")
    assert answer.status == 301
    assert answer.headers["location"].startswith("http://xx--fresh.127.0.0.1:")
    assert answer.headers["location"].endswith("/dir/")


@pytest.fixture(scope="module")
def tls_origin():
    from harness.tls import TlsOrigin, own_loopback_address
    with TlsOrigin(own_loopback_address()) as peer:
        yield peer


def test_https_talks_tls_to_the_origin_and_verifies_its_certificate(proxy_factory, tls_origin):
    access = section("access", entry("access", "allow", iprange="127.0.0.1",
                                     permissions=PROXYING | COMMANDS), allowfirst=True)
    config = document(general_section(), access)
    url = f"http://xx--https.{tls_origin.address}/data"
    # The test CA is the only one this proxy trusts.
    trusting = proxy_factory("trusting", config=config,
                             env={"SSL_CERT_FILE": str(tls_origin.ca)}).start()
    answer = get(trusting, url)
    assert answer.status == 200
    assert answer.body == (tls_origin.www / "data").read_bytes()
    # The system store does not know the test CA: no connection.
    plain = proxy_factory("plain", config=config).start()
    refused = get(plain, url)
    assert refused.status == 503 or refused.headers.get("x-template") == "noconnect"
    assert "certificate" in plain.log_text()


def test_proxytest_shows_what_the_parent_sent_back(proxy_factory, nginx):
    from harness.config import forward_section
    from harness.peers import Tinyproxy
    if not Tinyproxy.BINARY.exists():
        pytest.skip("tinyproxy is not installed (scripts/install-deps.sh --with-bench)")
    access = section("access", entry("access", "allow", iprange="127.0.0.1",
                                     permissions=PROXYING | COMMANDS), allowfirst=True)
    with Tinyproxy() as parent:
        proxy = proxy_factory(config=document(general_section(), access,
                                              forward_section(parent.port, "http"))).start()
        answer = get(proxy, origin(nginx, "xx--proxytest.") + "/page.html")
        assert answer.status == 200
        assert f"Headers received from 127.0.0.1:{parent.port}".encode() in answer.body, \
            answer.body[-1500:]
        # The request the parent made to this proxy's test socket.
        assert b"GET / HTTP/1." in answer.body
        # An ordinary request still goes through the parent.
        assert get(proxy, origin(nginx) + "/page.html").body == PAGE


def test_proxytest_reports_a_parent_that_does_not_connect_back(proxy_factory, nginx):
    from harness.config import forward_section
    from harness.peers import RecordingOrigin
    access = section("access", entry("access", "allow", iprange="127.0.0.1",
                                     permissions=PROXYING | COMMANDS), allowfirst=True)
    refusing = lambda _: b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
    with RecordingOrigin(refusing) as parent:
        proxy = proxy_factory(config=document(general_section(ctimeout="2"), access,
                                              forward_section(parent.port, "http"))).start()
        answer = get(proxy, origin(nginx, "xx--proxytest.") + "/page.html")
        assert answer.status == 200
        assert f"127.0.0.1:{parent.port} failed to connect back".encode() in answer.body
        # What the parent was asked for: this proxy's own test socket.
        assert parent.received and parent.received[-1].startswith(b"GET http://127.0.0.1:")
