"""The MIME filter through the real proxy, against nginx serving bodies of
several types and a small origin that sends no Content-Type."""
import pytest

from harness.client import Connection, get
from harness.config import document, entry, general_section, section
from harness.peers import Nginx, RecordingOrigin
from harness.quillvane import access_fields, access_log_line, extended_record, wait_for

VIDEO = b"\x00\x00\x00\x18ftypmp42" + b"VIDEO-BYTES" * 2000
PAGE = b"<html><body>an ordinary page</body></html>\n"


@pytest.fixture(scope="module")
def nginx():
    locations = ("location /media/ { types { video/mp4 mp4; text/html html; text/csv csv; } }\n"
                 "location /raw/ { default_type application/x-raw; }\n")
    with Nginx(extra_locations=locations) as peer:
        for folder in ("media", "raw"):
            (peer.www / folder).mkdir()
        (peer.www / "media" / "clip.mp4").write_bytes(VIDEO)
        (peer.www / "media" / "page.html").write_bytes(PAGE)
        (peer.www / "media" / "table.csv").write_bytes(b"a,b\n1,2\n")
        (peer.www / "raw" / "blob").write_bytes(b"raw bytes\n")
        yield peer


@pytest.fixture(scope="module")
def untyped_origin():
    """Answers every request with a body and no Content-Type."""
    with RecordingOrigin(lambda _: b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nno type\n") as peer:
        yield peer


def mime_filter(allowfirst, *entries, template=""):
    return section("mime-filtering", *entries, enabled=True, allowfirst=allowfirst,
                   template=template)


def start(proxy_factory, *entries, allowfirst=False, template=""):
    return proxy_factory(config=document(general_section(),
                                         mime_filter(allowfirst, *entries, template=template)),
                         args=["-d", str(0x10 | 0x2000000)]).start()


def assert_refused(proxy, path, reason, template="blocked"):
    """The client got the template page; both logs say why."""
    record = access_fields(access_log_line(proxy, path))
    assert (record["cachecode"], record["status"]) == ("TCP_DENIED", "403"), record
    assert record["peer"] == "quillvane"
    fields = extended_record(proxy, path)
    assert (fields["status"], fields["filter"], fields["reason"]) == ("403", "mime-filter", reason)


def test_deny_on_video_refuses_a_video_and_passes_html(proxy_factory, nginx):
    proxy = start(proxy_factory, entry("mime-filtering", "deny", comment="video",
                                       mimetype="^video/"))
    nginx_log = nginx.dir / "access.log"
    seen = len(nginx_log.read_text().splitlines())
    with Connection(proxy.port) as client:
        # One keep-alive connection: the block page is all the client gets
        # for the video, and the next answer follows it exactly.
        client.send(f"GET {nginx.url}/media/clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        refused = client.read_response()
        client.send(f"GET {nginx.url}/media/page.html HTTP/1.1\r\nHost: x\r\n"
                    f"Connection: close\r\n\r\n".encode())
        passed = client.read_response()
        assert client.read_until_close(timeout=10) == b""
    assert refused.status == 200
    assert refused.headers["x-template"] == "blocked"
    assert refused.headers["content-type"] == "text/html"
    assert int(refused.headers["content-length"]) == len(refused.body)
    assert b"<title>Page Blocked</title>" in refused.body
    assert b"VIDEO-BYTES" not in refused.raw
    assert (passed.status, passed.headers["content-type"], passed.body) == (200, "text/html", PAGE)

    assert_refused(proxy, "/media/clip.mp4", "video/mp4")
    # The refused body was left unread: its upstream connection was not
    # used again. nginx logs a request once it is done with it, which for
    # the abandoned video may be after the client's answer.
    def connections_logged():
        connections = {line.split('"')[1].split()[1]: line.split()[0]
                       for line in nginx_log.read_text().splitlines()[seen:]}
        wanted = ("/media/clip.mp4", "/media/page.html")
        return connections if all(path in connections for path in wanted) else None
    connections = wait_for(connections_logged, timeout=10, what="nginx's log of both requests")
    assert connections["/media/clip.mp4"] != connections["/media/page.html"], connections
    assert "blocked: mime-type video/mp4 from 127.0.0.1/media/clip.mp4" in proxy.log_text()
    passed_record = access_fields(access_log_line(proxy, "/media/page.html"))
    assert (passed_record["status"], passed_record["mime"]) == ("200", "text/html")


def test_deny_policy_without_entries_refuses_everything(proxy_factory, nginx, untyped_origin):
    proxy = start(proxy_factory, allowfirst=True, template="noaccess")
    for url, reason in ((f"{nginx.url}/media/page.html", "text/html"),
                        (f"{nginx.url}/raw/blob", "application/x-raw"),
                        (f"{untyped_origin.url}/untyped", "(none)")):
        status, headers, body = get(proxy, url)
        assert (status, headers["x-template"]) == (200, "noaccess"), url
        assert b"Access denied" in body
        assert_refused(proxy, url.split(":", 2)[2].split("/", 1)[1], reason)


def test_allow_entry_for_one_host_beside_a_deny(proxy_factory, nginx):
    proxy = start(proxy_factory,
                  entry("mime-filtering", "allow", comment="local videos", host="^localhost$"),
                  entry("mime-filtering", "deny", comment="video", mimetype="^video/",
                        template="nofile"))
    status, headers, body = get(proxy, f"http://localhost:{nginx.port}/media/clip.mp4")
    assert (status, headers["content-type"], body) == (200, "video/mp4", VIDEO)

    status, headers, body = get(proxy, f"{nginx.url}/media/clip.mp4")
    # The deny entry's own page.
    assert (status, headers["x-template"]) == (200, "nofile")
    assert b"VIDEO-BYTES" not in body
    assert_refused(proxy, f"127.0.0.1:{nginx.port}/media/clip.mp4", "video/mp4")


def test_response_without_a_type_under_the_allow_policy(proxy_factory, nginx, untyped_origin):
    # A deny entry that tests the type refuses every typed answer, never
    # one without a type.
    proxy = start(proxy_factory, entry("mime-filtering", "deny", comment="typed", mimetype="."))
    status, headers, body = get(proxy, f"{untyped_origin.url}/untyped")
    assert (status, body) == (200, b"no type\n")
    assert "x-template" not in headers
    status, headers, body = get(proxy, f"{nginx.url}/media/page.html")
    assert headers.get("x-template") == "blocked"
    assert_refused(proxy, "/media/page.html", "text/html")


def test_response_without_a_type_under_the_deny_policy(proxy_factory, nginx, untyped_origin):
    # No allow entry can match it, so the global policy refuses it.
    proxy = start(proxy_factory,
                  entry("mime-filtering", "allow", comment="text", mimetype="^text/"),
                  entry("mime-filtering", "deny", comment="csv", mimetype="^text/csv"),
                  allowfirst=True)
    status, headers, body = get(proxy, f"{untyped_origin.url}/untyped")
    assert (status, headers.get("x-template")) == (200, "blocked")
    assert b"no type" not in body
    assert_refused(proxy, "/untyped", "(none)")
    status, headers, body = get(proxy, f"{nginx.url}/media/page.html")
    assert (status, body) == (200, PAGE)
    status, headers, body = get(proxy, f"{nginx.url}/media/table.csv")
    assert headers.get("x-template") == "blocked"
    assert_refused(proxy, "/media/table.csv", "text/csv")
