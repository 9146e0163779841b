"""Stale copies: answered (with their Age, logged TCP_REF_FAIL_HIT) when the
origin cannot be reached, closes without an answer or, within the copy's
stale-if-error, answers with a server error; never for a copy that says
must-revalidate, proxy-revalidate, no-cache or s-maxage, nor for a client
that asks for a confirmed answer. stale-while-revalidate answers at once and
refreshes the copy with one background fetch."""
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.peers import Nginx
from harness.quillvane import access_fields, wait_for, wait_records


class Origin(CountingOrigin):
    """/<name> answers a body of its own with the Cache-Control of
    `control[name]`; `mode[name]` turns the next answers into "close" (the
    connection closed without an answer), "503" or, for "slow", an answer
    held back for a second; "gone" answers a HEAD with 410. Counts the requests per path; `conditional`
    counts those that carried If-None-Match."""

    def __init__(self):
        super().__init__(Handler)
        self.control = {}
        self.mode = {}
        self.version = {}
        self.conditional = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        assert self.server.mode.get(self.path) == "gone"
        self.send_response(410)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        server, path = self.server, self.path
        with server.lock:
            server.hits[path] = server.hits.get(path, 0) + 1
            if "If-None-Match" in self.headers:
                server.conditional[path] = server.conditional.get(path, 0) + 1
        mode = server.mode.get(path)
        if mode == "close":
            self.close_connection = True
            return
        if mode == "503":
            self.send_response(503)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"down")
            return
        if mode == "slow":
            time.sleep(1)
        version = server.version.get(path, 1)
        etag = f'"v{version}"'
        if mode == "etag" and self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.send_header("Cache-Control", server.control[path])
            self.end_headers()
            return
        body = server.body(path, 2048) + str(version).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", server.control[path])
        if mode in ("etag", "slow"):
            self.send_header("ETag", etag)
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def cache_config():
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    return document(general_section(), section("cache", refresh, maxsize="16M"))


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(config=cache_config()).start()


def records(proxy, count):
    """The access-log records in the order their requests began (a record is
    written when its request ends)."""
    fields = [access_fields(line) for line in wait_records(proxy, count)[0]]
    return sorted(fields, key=lambda f: float(f["start"]))


def body_of(origin, path, version=1):
    return origin.body(path, 2048) + str(version).encode()


def stored_then_stale(proxy, origin, path, control, seconds=1.2):
    """Stores /path fresh for one second and waits until it is stale."""
    origin.control[path] = control
    status, _, body = fetch(proxy, origin.url(path))
    assert status == 200
    time.sleep(seconds)
    return body


@pytest.mark.parametrize("failure", ["close", "503"])
@pytest.mark.parametrize("control,served", [
    ("max-age=1", {"close": True, "503": False}),
    ("max-age=1, stale-if-error=60", {"close": True, "503": True}),
    ("max-age=1, must-revalidate, stale-if-error=60", {"close": False, "503": False}),
    ("max-age=1, proxy-revalidate", {"close": False, "503": False}),
    ("max-age=1, s-maxage=1", {"close": False, "503": False}),
])
def test_stale_copy_when_the_origin_fails(proxy, origin, failure, control, served):
    path = f"/fail-{failure}-{control.replace(' ', '').replace(',', '-').replace('=', '')}"
    body = stored_then_stale(proxy, origin, path, control)
    origin.mode[path] = failure
    status, headers, again = fetch(proxy, origin.url(path))
    # A closed pooled connection is tried once more on a new one.
    assert origin.count(path) >= 2
    code = records(proxy, 2)[-1]["cachecode"]
    if served[failure]:
        assert (status, again) == (200, body)
        assert int(headers["age"]) >= 1
        assert code == "TCP_REF_FAIL_HIT"
    else:
        # The origin's error, or this proxy's page for the failure: a
        # failure either way.
        assert again != body
        assert code == ("TCP_CONNECTION_FAILED" if failure == "close" else "TCP_REFRESH_MISS")
        assert status == 503


def test_stale_if_error_window_ends(proxy, origin):
    path = "/sie-window"
    stored_then_stale(proxy, origin, path, "max-age=1, stale-if-error=1", seconds=3.2)
    origin.mode[path] = "close"
    assert fetch(proxy, origin.url(path))[2] != body_of(origin, path)
    assert records(proxy, 2)[-1]["cachecode"] == "TCP_CONNECTION_FAILED"


def test_a_head_answered_gone_kills_the_copy(proxy, origin):
    path = "/gone-by-head"
    body = stored_then_stale(proxy, origin, path, "max-age=1")
    origin.mode[path] = "gone"
    assert fetch(proxy, origin.url(path), method="HEAD")[0] == 410
    # No copy is left to stand in for an origin that cannot be reached.
    origin.mode[path] = "close"
    assert fetch(proxy, origin.url(path))[2] != body
    assert records(proxy, 3)[-1]["cachecode"] == "TCP_CONNECTION_FAILED"


@pytest.mark.parametrize("directive", ["no-cache", "max-age=0", "min-fresh=10"])
def test_client_asking_for_a_confirmed_answer_gets_no_stale_copy(proxy, origin, directive):
    path = f"/client-{directive.replace('=', '')}"
    stored_then_stale(proxy, origin, path, "max-age=1")
    origin.mode[path] = "close"
    reply = fetch(proxy, origin.url(path), headers={"Cache-Control": directive})
    assert reply[2] != body_of(origin, path)
    # Without the directive the copy answers.
    assert fetch(proxy, origin.url(path))[2] == body_of(origin, path)
    assert [r["cachecode"] for r in records(proxy, 3)][1:] == [
        "TCP_CONNECTION_FAILED", "TCP_REF_FAIL_HIT"]


def test_origin_stopped_serves_the_stale_copy_with_its_age(proxy_factory, tmp_path):
    """nginx stopped: a stale copy with validators is answered from the
    cache; a must-revalidate one is not."""
    nginx = Nginx(tmp_path / "nginx", extra_locations="""
    location /plain/ { add_header Cache-Control "max-age=1"; }
    location /strict/ { add_header Cache-Control "max-age=1, must-revalidate"; }
""")
    for name in ("plain", "strict"):
        (nginx.www / name).mkdir()
        (nginx.www / name / "page.html").write_bytes(name.encode() * 1000)
    proxy = proxy_factory(config=cache_config()).start()
    with nginx:
        for name in ("plain", "strict"):
            assert fetch(proxy, f"{nginx.url}/{name}/page.html")[0] == 200
    time.sleep(2.2)
    status, headers, body = fetch(proxy, f"{nginx.url}/plain/page.html")
    assert (status, body) == (200, b"plain" * 1000)
    assert int(headers["age"]) >= 2
    # This proxy's page for the failed connection, not the copy.
    assert fetch(proxy, f"{nginx.url}/strict/page.html")[2] != b"strict" * 1000
    codes = [fields["cachecode"] for fields in records(proxy, 4)]
    assert codes[2:] == ["TCP_REF_FAIL_HIT", "TCP_CONNECTION_FAILED"]
    assert "using unvalidated cache for failed connection" in proxy.log_text()


def test_stale_while_revalidate_answers_at_once_with_one_background_fetch(proxy, origin):
    path = "/swr"
    origin.mode[path] = "etag"
    body = stored_then_stale(proxy, origin, path, "max-age=1, stale-while-revalidate=60")
    # The origin now takes a second to answer: the clients do not wait for it.
    origin.mode[path] = "slow"
    origin.version[path] = 2
    results = []

    def client():
        started = time.monotonic()
        status, headers, answer = fetch(proxy, origin.url(path))
        results.append((status, answer, time.monotonic() - started))

    clients = [threading.Thread(target=client) for _ in range(5)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join()
    assert all(status == 200 and answer == body for status, answer, _ in results)
    assert all(elapsed < 0.9 for _, _, elapsed in results), results
    # One refresh for all five, and its new answer replaces the copy.
    wait_for(lambda: origin.count(path) == 2, 10, what="the background fetch")
    new_body = body_of(origin, path, 2)
    wait_for(lambda: fetch(proxy, origin.url(path))[2] == new_body, 10, what="the new copy")
    assert origin.count(path) == 2


def test_stale_while_revalidate_refreshes_with_a_304(proxy, origin):
    path = "/swr-304"
    origin.mode[path] = "etag"
    body = stored_then_stale(proxy, origin, path, "max-age=1, stale-while-revalidate=60")
    assert fetch(proxy, origin.url(path))[2] == body
    wait_for(lambda: origin.conditional.get(path) == 1, 10, what="the conditional fetch")
    # Confirmed: fresh again, answered without the origin.
    wait_for(lambda: fetch(proxy, origin.url(path))[1].get("x-cache", "").startswith("HIT")
             and origin.count(path) == 2, 10, what="a fresh hit")
    assert origin.count(path) == 2


def test_stale_while_revalidate_window_ends(proxy, origin):
    path = "/swr-window"
    origin.mode[path] = "etag"
    stored_then_stale(proxy, origin, path, "max-age=1, stale-while-revalidate=1", seconds=3.2)
    origin.version[path] = 2
    status, _, body = fetch(proxy, origin.url(path))
    # Past the window the client waits for the origin's answer.
    assert (status, body) == (200, body_of(origin, path, 2))
