"""The header and cookie filters through the real proxy: curl as the client,
nginx as the origin that echoes the request head it received and sets
cookies with every attribute and date form."""
import datetime
import re
import subprocess

import pytest

from harness.config import document, entry, general_section, section
from harness.peers import Nginx

# Set-Cookie lines as the origin sends them, and as the client must receive
# them (None: refused). Attribute names come in lower case after the cookie;
# the attributes only the client reads follow as they came.
SET_COOKIES = [
    ("keep=1; Path=/; HttpOnly; Secure; SameSite=Lax", "keep=1; path=/; HttpOnly; Secure; SameSite=Lax"),
    ("old=2; Expires=Sun, 06-Nov-94 08:49:37 GMT; Path=/old",
     "old=2; path=/old; expires=Sun, 06-Nov-1994 08:49:37 GMT"),
    ("rfc=3; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Max-Age=3600; Partitioned; Secure",
     "rfc=3; expires=Wed, 21-Oct-2037 07:28:00 GMT; Max-Age=3600; Partitioned; Secure"),
    ("asc=4; expires=Sun Nov  6 08:49:37 2039", "asc=4; expires=Sun, 06-Nov-2039 08:49:37 GMT"),
    ("wide=5; Expires=Wednesday, 21-Oct-37 07:28:00 GMT; Domain=127.0.0.1",
     "wide=5; domain=127.0.0.1; expires=Wed, 21-Oct-2037 07:28:00 GMT"),
    ("empty=; Path=/", "empty=; path=/"),
    ("track=6; Domain=ads.tracker.test; Path=/", None),
    ("pixel=7; Domain=.TRACKER.test; Expires=Thu, 01-Jan-2037 00:00:00 GMT", None),
]

SECRET_COOKIE = "session-secret-4711"
SECRET_AUTH = "Basic c2VjcmV0LXVzZXI6c2VjcmV0LXBhc3M="


@pytest.fixture(scope="module")
def nginx():
    cookies = "".join(f"add_header Set-Cookie '{line}' always; " for line, _ in SET_COOKIES)
    locations = (
        f"location = /cookies {{ default_type text/plain; {cookies} "
        f"echo $echo_client_request_headers; }}\n"
        "location = /server { default_type text/plain; add_header X-Origin-Secret leaked; "
        "add_header X-Kept yes; echo body; }\n")
    with Nginx(extra_locations=locations) as peer:
        yield peer


def header_filter(*entries, allowfirst=False, enabled=True):
    return section("header-filtering", *entries, enabled=enabled, allowfirst=allowfirst)


def header_entry(list_name, **values):
    # The schema's default names the select list; the harness writes it as
    # it stands, which selects nothing, so both sides are named here.
    values.setdefault("applyto", "request,response")
    return entry("header-filtering", list_name, **values)


def cookie_filter(*entries, allowfirst=False):
    return section("cookies-filtering", *entries, enabled=True, allowfirst=allowfirst)


def curl(proxy, *args):
    result = subprocess.run(["curl", "-sS", "-m", "30", "-x", f"http://127.0.0.1:{proxy.port}", *args],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode("latin-1")


def received_head(proxy, url, *args):
    """The request head nginx received, as its lines."""
    return curl(proxy, *args, url).split("\r\n")


def response_head(proxy, url, *args):
    """The response head the client received, as its lines."""
    return curl(proxy, "-s", "-o", "/dev/null", "-D", "-", *args, url).split("\r\n")


def names(lines):
    return [line.split(":", 1)[0].lower() for line in lines[1:] if ":" in line]


def test_request_lines_are_removed_and_added(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(), header_filter(
        header_entry("deny", comment="tokens", name="^x-secret-", applyto="request"),
        header_entry("deny", comment="agent", name="^user-agent$", value="curl"),
        header_entry("insert", comment="mark", name="X-Inserted", value="by proxy", applyto="request"),
        header_entry("insert", comment="answers", name="X-Answer", value="1", applyto="response"),
    ))).start()
    head = received_head(proxy, f"{nginx.url}/cookies", "-H", "X-Secret-Token: t0p", "-H", "X-Other: 1")
    assert "X-Other: 1" in head, head
    assert "x-secret-token" not in names(head)
    # User-Agent is written from the parsed header: removed all the same.
    assert "user-agent" not in names(head)
    assert head.count("X-Inserted: by proxy") == 1
    assert "x-answer" not in names(head)
    # The inserted line comes after the kept ones, before the proxy's own.
    assert head.index("X-Other: 1") < head.index("X-Inserted: by proxy")


def test_allow_first_with_no_allow_entry_leaves_only_inserted_lines(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(via=False), header_filter(
        header_entry("insert", comment="only", name="X-Only", value="this", applyto="request"),
        allowfirst=True))).start()
    head = received_head(proxy, f"{nginx.url}/cookies", "-H", "X-Other: 1", "-b", "a=1")
    # What is left: the inserted line and the lines the proxy writes itself.
    assert sorted(names(head)) == ["connection", "host", "x-only"], head
    assert "X-Only: this" in head


def test_response_lines_are_filtered_for_the_client(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(), header_filter(
        header_entry("deny", comment="origin", name="^(server|x-origin-secret)$", applyto="response"),
        header_entry("deny", comment="request only", name="^x-kept$", applyto="request"),
        header_entry("insert", comment="mark", name="X-Filtered", value="yes", applyto="response"),
    ))).start()
    head = response_head(proxy, f"{nginx.url}/server")
    assert head[0].startswith("HTTP/1.1 200"), head
    assert "server" not in names(head) and "x-origin-secret" not in names(head), head
    assert "X-Kept: yes" in head and "X-Filtered: yes" in head
    assert "Content-Length: 5" in head or "Transfer-Encoding: chunked" in head
    # The body still arrives whole.
    assert curl(proxy, f"{nginx.url}/server") == "body\n"


def test_off_filter_leaves_headers_untouched(proxy_factory, nginx):
    deny_all = header_entry("deny", comment="all")
    proxy = proxy_factory(config=document(general_section(), header_filter(deny_all, enabled=False))).start()
    head = received_head(proxy, f"{nginx.url}/cookies", "-H", "X-Other: 1", "-A", "agent/1")
    assert "X-Other: 1" in head and "User-Agent: agent/1" in head


def test_cookies_refused_by_domain_are_gone_and_the_rest_keep_their_meaning(proxy_factory, nginx, tmp_path):
    proxy = proxy_factory(config=document(general_section(), cookie_filter(
        entry("cookies-filtering", "deny", comment="trackers", domain=r"tracker\.test$"),
    ))).start()
    jar = tmp_path / "jar.txt"
    head = response_head(proxy, f"{nginx.url}/cookies", "-c", str(jar))
    received = [line.split(": ", 1)[1] for line in head if line.lower().startswith("set-cookie:")]
    assert received == [rebuilt for _, rebuilt in SET_COOKIES if rebuilt is not None]
    # curl took the cookies it may keep over plain HTTP; the one of 1994 is
    # expired and the Secure ones need HTTPS.
    stored = {line.split("\t")[5] for line in jar.read_text().splitlines()
              if line.count("\t") == 6}
    assert {"asc", "wide", "empty"} <= stored, jar.read_text()
    assert not stored & {"track", "pixel", "old"}

    # The domain entry says nothing about what clients send: the Cookie line
    # reaches the origin as it was.
    head = received_head(proxy, f"{nginx.url}/cookies", "-b", "sid=abc; theme=dark; empty=")
    assert "Cookie: sid=abc; theme=dark; empty=" in head, head


def test_outgoing_cookies_refused_by_direction(proxy_factory, nginx):
    proxy = proxy_factory(config=document(general_section(), cookie_filter(
        entry("cookies-filtering", "deny", comment="nothing out", direction="1"),
    ))).start()
    head = received_head(proxy, f"{nginx.url}/cookies", "-b", "sid=abc")
    assert "cookie" not in names(head), head
    set_cookies = [line for line in response_head(proxy, f"{nginx.url}/cookies")
                   if line.lower().startswith("set-cookie:")]
    assert len(set_cookies) == len(SET_COOKIES)


def test_credentials_never_reach_the_diagnostic_log(proxy_factory, nginx):
    proxy = proxy_factory(args=["-d", str(0x0FFFFFFF)], config=document(
        general_section(),
        header_filter(
            header_entry("deny", comment="credentials", name="^(authorization|cookie)$", applyto="request"),
            header_entry("deny", comment="cookies", name="^set-cookie$", value="^keep", applyto="response"),
            header_entry("insert", comment="token", name="Authorization", value="Bearer inserted-4711",
                         applyto="request")),
        cookie_filter(entry("cookies-filtering", "deny", comment="trackers", domain="tracker")),
    )).start()
    head = received_head(proxy, f"{nginx.url}/cookies", "-H", f"Authorization: {SECRET_AUTH}",
                         "-b", f"sid={SECRET_COOKIE}")
    assert "Authorization: Bearer inserted-4711" in head
    assert SECRET_AUTH not in "\r\n".join(head)
    curl(proxy, f"{nginx.url}/cookies", "-H", "X-Pass: 1")
    log = proxy.log_text()
    assert "removed: from client: Authorization: [hidden]" in log
    assert "removed: from client: Cookie: [hidden]" in log
    assert "added: to client: Authorization: [hidden]" in log
    assert "removed: from server: Set-Cookie: [hidden]" in log
    assert "blocked: incoming from 127.0.0.1" in log
    for secret in (SECRET_COOKIE, "c2VjcmV0", "inserted-4711", "keep=1", "rfc=3", "asc=4"):
        assert secret not in log, secret
