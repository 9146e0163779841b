"""The URL filter, profiles and template pages through the real proxy."""
import pytest

from harness.peers import Origin
from harness.client import exchange, get
from harness.config import document, entry, section
from harness.quillvane import access_log_line, free_port


def url_filter(allowfirst, *entries, template=""):
    return section("url-filtering", *entries, enabled=True, allowfirst=allowfirst, template=template)


def profiles(*rules):
    return section("profiles", *(entry("profiles", "profile", **r) for r in rules))


def passes(proxy, url, headers=""):
    """True when the request went on past the filters and the origin answered."""
    status, answer, body = get(proxy, url, headers)
    if answer.get("x-template") == "blocked":
        return False
    assert (status, body) == (200, b"hello\n"), (status, answer)
    return True


@pytest.fixture
def origin(tmp_path):
    with Origin(tmp_path / "origin") as peer:
        yield peer


def test_deny_list_first_lets_one_path_through(proxy_factory, origin):
    proxy = proxy_factory(config=document(url_filter(
        False,
        entry("url-filtering", "allow", comment="docs", file_="^/docs/"),
        entry("url-filtering", "deny", comment="origin", host=r"^127\.0\.0\.1$"),
    ))).start()
    base = f"http://127.0.0.1:{origin.port}"

    assert passes(proxy, base + "/docs/page")

    status, headers, body = get(proxy, base + "/private/<b>bold</b>")
    assert status == 200
    assert headers["x-template"] == "blocked"
    assert headers["content-type"] == "text/html"
    text = body.decode()
    assert "<title>Page Blocked</title>" in text
    assert f"{base}/private/&lt;b&gt;bold&lt;/b&gt; is blocked" in text
    assert "<b>bold</b>" not in text
    line = access_log_line(proxy, "/private/")
    assert "TCP_DENIED/403" in line


def test_allow_list_first_without_entries_blocks_everything(proxy_factory, origin):
    proxy = proxy_factory(config=document(url_filter(True, template="noaccess"))).start()
    status, headers, body = get(proxy, f"http://127.0.0.1:{origin.port}/docs/page")
    assert status == 200
    assert headers["x-template"] == "noaccess"
    assert b"Access denied" in body
    assert "TCP_DENIED/403" in access_log_line(proxy, "/docs/page")


def test_profiles_decide_which_entries_apply(proxy_factory, origin):
    proxy = proxy_factory(config=document(
        profiles({"host": r"^127\.0\.0\.1$", "addprofiles": "local"},
                 # Every hour of every day: the time test passes at any time.
                 {"hour": "0,23", "alltime": True, "addprofiles": "anytime"},
                 {"requestheader": "X-Staff: yes", "addprofiles": "staff"}),
        url_filter(
            False,
            entry("url-filtering", "allow", profiles="staff", file_="^/a"),
            entry("url-filtering", "deny", profiles="local", file_="^/a"),
            entry("url-filtering", "deny", profiles="anytime", file_="^/b"),
            entry("url-filtering", "deny", profiles="nobody", file_="^/c"),
        ))).start()
    base = f"http://127.0.0.1:{origin.port}"
    for path, blocked in (("/a", True), ("/b", True), ("/c", False), ("/d", False)):
        assert passes(proxy, base + path) != blocked, path
    # The staff profile lets /a through.
    assert passes(proxy, base + "/a", "X-Staff: yes\r\n")


def test_configured_page_replaces_the_built_in_one_for_one_profile(proxy_factory, origin, tmp_path):
    page = tmp_path / "staff-blocked.html"
    page.write_text("<html><body>Staff: @URL@ is off limits</body></html>\n")
    templates = section("templates", entry(
        "templates", "page", name="BLOCKED", profiles="staff", source=str(page),
        mimetype="text/html", code="403", type="0", parse=True))
    proxy = proxy_factory(config=document(
        profiles({"requestheader": "X-Staff: yes", "addprofiles": "staff"}),
        templates,
        url_filter(False, entry("url-filtering", "deny", host="."))))
    proxy.start()
    url = f"http://127.0.0.1:{origin.port}/x<y>"

    status, headers, body = get(proxy, url, "X-Staff: yes\r\n")
    assert status == 403
    assert body == f"<html><body>Staff: http://127.0.0.1:{origin.port}/x&lt;y&gt; is off limits</body></html>\n".encode()

    status, headers, body = get(proxy, url)
    assert status == 200
    assert b"<title>Page Blocked</title>" in body


def test_error_pages_come_from_the_templates(proxy_factory, origin):
    proxy = proxy_factory(config=document()).start()
    cases = [
        ("http://no-such-host.invalid/", "nodns", b"DNS Lookup for no-such-host.invalid failed"),
        (f"http://127.0.0.1:{free_port()}/", "noconnect", b"Connection to 127.0.0.1:"),
        # A scheme the proxy reaches but cannot speak.
        (f"gopher://127.0.0.1:{origin.port}/", "badprotocol", b"Protocol not implemented"),
    ]
    for url, template, text in cases:
        status, headers, body = get(proxy, url)
        assert headers.get("x-template") == template, (url, status, headers)
        assert text in body, url
        assert b"<!DOCTYPE HTML PUBLIC" in body

    # Requests the proxy cannot read or route.
    for request, status, template, text in (
            ("NOT HTTP AT ALL\r\n\r\n", 400, "badrequest", b"Bad Request"),
            ("GET /index.html HTTP/1.1\r\n\r\n", 404, "nofile", b"/index.html not found")):
        answer = exchange(proxy, request)
        assert answer.status == status and answer.headers.get("x-template") == template, answer.head
        assert text in answer.body

