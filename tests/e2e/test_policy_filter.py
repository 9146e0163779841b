"""The URL filter, profiles and template pages through the real proxy."""
import pytest

from peers import Origin
from policy_client import access_log_line, ask, config, get
from quillvane import free_port, section_entry, section_globals


def url_filter(allowfirst, *entries, template=""):
    return ("<url-filtering>" +
            section_globals("url-filtering", enabled=True, allowfirst=allowfirst, template=template) +
            "".join(entries) + "</url-filtering>")


def profiles(*rules):
    return "<profiles>" + "".join(section_entry("profiles", "profile", **r) for r in rules) + "</profiles>"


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
        peer.start()
        yield peer


def test_deny_list_first_lets_one_path_through(proxy_factory, origin):
    proxy = proxy_factory(config=config(url_filter(
        False,
        section_entry("url-filtering", "allow", comment="docs", file_="^/docs/"),
        section_entry("url-filtering", "deny", comment="origin", host=r"^127\.0\.0\.1$"),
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
    proxy = proxy_factory(config=config(url_filter(True, template="noaccess"))).start()
    status, headers, body = get(proxy, f"http://127.0.0.1:{origin.port}/docs/page")
    assert status == 200
    assert headers["x-template"] == "noaccess"
    assert b"Access denied" in body
    assert "TCP_DENIED/403" in access_log_line(proxy, "/docs/page")


def test_profiles_decide_which_entries_apply(proxy_factory, origin):
    proxy = proxy_factory(config=config(
        profiles({"host": r"^127\.0\.0\.1$", "addprofiles": "local"},
                 # Every hour of every day: the time test passes at any time.
                 {"hour": "0,23", "alltime": True, "addprofiles": "anytime"},
                 {"requestheader": "X-Staff: yes", "addprofiles": "staff"}),
        url_filter(
            False,
            section_entry("url-filtering", "allow", profiles="staff", file_="^/a"),
            section_entry("url-filtering", "deny", profiles="local", file_="^/a"),
            section_entry("url-filtering", "deny", profiles="anytime", file_="^/b"),
            section_entry("url-filtering", "deny", profiles="nobody", file_="^/c"),
        ))).start()
    base = f"http://127.0.0.1:{origin.port}"
    for path, blocked in (("/a", True), ("/b", True), ("/c", False), ("/d", False)):
        assert passes(proxy, base + path) != blocked, path
    # The staff profile lets /a through.
    assert passes(proxy, base + "/a", "X-Staff: yes\r\n")


def test_configured_page_replaces_the_built_in_one_for_one_profile(proxy_factory, origin, tmp_path):
    page = tmp_path / "staff-blocked.html"
    page.write_text("<html><body>Staff: @URL@ is off limits</body></html>\n")
    templates = ("<templates>" + section_globals("templates") + section_entry(
        "templates", "page", name="BLOCKED", profiles="staff", source=str(page),
        mimetype="text/html", code="403", type="0", parse=True) + "</templates>")
    proxy = proxy_factory(config=config(
        profiles({"requestheader": "X-Staff: yes", "addprofiles": "staff"}),
        templates,
        url_filter(False, section_entry("url-filtering", "deny", host="."))))
    proxy.start()
    url = f"http://127.0.0.1:{origin.port}/x<y>"

    status, headers, body = get(proxy, url, "X-Staff: yes\r\n")
    assert status == 403
    assert body == f"<html><body>Staff: http://127.0.0.1:{origin.port}/x&lt;y&gt; is off limits</body></html>\n".encode()

    status, headers, body = get(proxy, url)
    assert status == 200
    assert b"<title>Page Blocked</title>" in body


def test_error_pages_come_from_the_templates(proxy_factory, origin):
    proxy = proxy_factory(config=config()).start()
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
        answer = ask(proxy, request)
        assert answer[0] == status and answer[1].get("x-template") == template, answer[:2]
        assert text in answer[2]

