"""Responses kept in the memory cache and served again: a miss that stores,
then hits with the same bytes and no upstream request; what is never kept
(private, no-store, Set-Cookie, Vary, short bodies); copies that must go
back to the origin; and the cache codes of the access log."""
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler

import pytest

from harness.client import fetch, proxy_connection
from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.quillvane import access_fields, wait_for, wait_records

BODIES = {size: os.urandom(size) for size in (1024, 300_000, 5_000_000)}


class Origin(CountingOrigin):
    """Answers /obj/<name>?size=N with N random bytes and the headers the
    test sets for <name>; counts the requests per path."""

    def __init__(self):
        super().__init__(OriginHandler)
        self.conditionals = {}
        self.headers_for = {}
        self.delay_for = {}  # seconds before the answer
        self.status_for = {}
        # /val/<name>: (validator header, its value, body); a request whose
        # condition holds gets 304 with X-Refreshed.
        self.validated = {}


def path_of(url):
    return url.partition("?")[0]


class OriginHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        path, _, query = self.path.partition("?")
        with server.lock:
            server.hits[self.path] = server.hits.get(self.path, 0) + 1
        if path.startswith("/slow/"):
            self.answer_slowly(path)
            return
        if path in server.validated:
            self.answer_validated(path)
            return
        size = int(query.split("=")[1]) if query.startswith("size=") else 1024
        body = BODIES.get(size) or os.urandom(size)
        time.sleep(server.delay_for.get(path, 0))
        status = server.status_for.get(path, 200)
        body = b"" if status == 204 else body
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        for name, value in server.headers_for.get(path, [("Cache-Control", "max-age=3600")]):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def answer_slowly(self, path):
        body = BODIES[300_000]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        for start in range(0, len(body), 30_000):
            self.wfile.write(body[start:start + 30_000])
            self.wfile.flush()
            time.sleep(0.1)

    def answer_validated(self, path):
        server = self.server
        name, value, body = server.validated[path]
        condition = self.headers.get("If-None-Match" if name == "ETag" else "If-Modified-Since")
        common = [(name, value), ("Cache-Control", "max-age=3600, no-cache")]
        if condition is not None:
            with server.lock:
                server.conditionals[path] = server.conditionals.get(path, 0) + 1
        if condition == value:
            self.send_response(304)
            for field in common + [("X-Refreshed", str(server.conditionals[path]))]:
                self.send_header(*field)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for field in common:
            self.send_header(*field)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        with self.server.lock:
            self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        self.send_response(500 if path_of(self.path).endswith("-fails") else 200)
        self.send_header("Content-Length", "2")
        if "x-location" in self.headers:
            self.send_header("Location", self.headers["x-location"])
        for name, value in self.server.headers_for.get(path_of(self.path), []):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(b"ok")


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def cache_config(**cache_globals):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    return document(general_section(), section("cache", refresh, **cache_globals))


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory(config=cache_config(maxsize="16M")).start()


def cache_codes(proxy, count):
    """The cache codes of the requests in the order they began: a record is
    written when its request ends, and a request whose copy is still being
    stored can end after the client's next one."""
    records = [access_fields(line) for line in wait_records(proxy, count)[0]]
    return [fields["cachecode"] for fields in sorted(records, key=lambda f: float(f["start"]))]


@pytest.mark.parametrize("size", sorted(BODIES))
def test_miss_then_hit_gives_identical_bytes_without_upstream(proxy, origin, size):
    path = f"/obj/same-{size}?size={size}"
    first = fetch(proxy, origin.url(path))
    second = fetch(proxy, origin.url(path))
    assert first[0] == second[0] == 200
    assert first[2] == second[2] == BODIES[size]
    assert origin.count(path) == 1
    assert first[1]["x-cache"].startswith("MISS from Quillvane")
    assert second[1]["x-cache"].startswith("HIT from Quillvane")
    assert "age" in second[1]
    # The second record may be written first.
    assert sorted(cache_codes(proxy, 2)) == ["TCP_HIT", "TCP_MISS"]


def test_hits_on_one_keep_alive_connection(proxy, origin):
    path = "/obj/keepalive?size=1024"
    connection = proxy_connection(proxy)
    for _ in range(3):
        connection.request("GET", origin.url(path))
        response = connection.getresponse()
        assert (response.status, response.read()) == (200, BODIES[1024])
    connection.close()
    assert origin.count(path) == 1


@pytest.mark.parametrize("name,headers", [
    ("private", [("Cache-Control", "private, max-age=3600")]),
    ("no-store", [("Cache-Control", "no-store")]),
    ("cookie", [("Cache-Control", "max-age=3600"), ("Set-Cookie", "id=1")]),
    ("vary-star", [("Cache-Control", "max-age=3600"), ("Vary", "*")]),
    ("no-cache", [("Cache-Control", "no-cache")]),
    ("no-freshness", []),
    ("expired", [("Expires", "Thu, 01 Jan 1998 00:00:00 GMT")]),
])
def test_responses_that_are_not_served_again(proxy, origin, name, headers):
    path = f"/obj/{name}"
    origin.headers_for[path] = headers
    for _ in range(2):
        status, reply, body = fetch(proxy, origin.url(path))
        assert (status, body) == (200, BODIES[1024])
        assert reply["x-cache"].startswith("MISS")
    assert origin.count(path) == 2


@pytest.mark.parametrize("request_headers", [
    {"Cache-Control": "no-cache"}, {"Cache-Control": "max-age=0"}, {"Pragma": "no-cache"},
], ids=["no-cache", "max-age-0", "pragma"])
def test_client_asking_for_a_new_answer_goes_upstream(proxy, origin, request_headers):
    path = "/obj/client-refresh-" + "-".join(f"{k}-{v}" for k, v in request_headers.items())
    path = path.replace("=", "")
    fetch(proxy, origin.url(path))
    status, reply, body = fetch(proxy, origin.url(path), headers=request_headers)
    assert (status, body) == (200, BODIES[1024])
    assert origin.count(path) == 2
    # The new answer replaced the copy: an ordinary request is a hit again.
    assert fetch(proxy, origin.url(path))[1]["x-cache"].startswith("HIT")
    assert origin.count(path) == 2


def test_unsafe_method_kills_the_copy(proxy, origin):
    path = "/obj/posted"
    fetch(proxy, origin.url(path))
    assert fetch(proxy, origin.url(path), method="POST", body=b"x")[0] == 200
    status, reply, _ = fetch(proxy, origin.url(path))
    assert reply["x-cache"].startswith("MISS")
    assert origin.count(path) == 3


def test_objects_over_maxsize_and_disabled_cache_are_not_kept(proxy_factory, origin):
    small = proxy_factory("small", config=cache_config(maxsize="100K")).start()
    path = "/obj/big?size=300000"
    for _ in range(2):
        assert fetch(small, origin.url(path))[2] == BODIES[300_000]
    assert origin.count(path) == 2
    off = proxy_factory("off", config=cache_config(enabled=False)).start()
    path = "/obj/off"
    for _ in range(2):
        assert fetch(off, origin.url(path))[1]["x-cache"].startswith("MISS")
    assert origin.count(path) == 2


def test_authorization_requests_bypass_the_cache(proxy, origin):
    path = "/obj/authorized"
    for _ in range(2):
        fetch(proxy, origin.url(path), headers={"Authorization": "Basic dTpw"})
    assert origin.count(path) == 2


def test_memory_size_bounds_the_mapped_bytes(proxy_factory, origin):
    proxy = proxy_factory(config=cache_config(memsize="1M", memextra="0")).start()
    for n in range(6):
        fetch(proxy, origin.url(f"/obj/fill-{n}?size=300000"))
    # The oldest copies gave way; the newest is still served from memory.
    assert fetch(proxy, origin.url("/obj/fill-5?size=300000"))[1]["x-cache"].startswith("HIT")
    assert fetch(proxy, origin.url("/obj/fill-0?size=300000"))[1]["x-cache"].startswith("MISS")


@pytest.mark.parametrize("validator,first,second", [
    ("ETag", '"v1"', '"v2"'),
    ("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT", "Sun, 02 Jan 2000 00:00:00 GMT"),
])
def test_revalidation_confirms_or_replaces_the_copy(proxy, origin, validator, first, second):
    path = f"/val/{validator}"
    origin.validated[path] = (validator, first, b"first body")
    status, reply, body = fetch(proxy, origin.url(path))
    assert (status, body) == (200, b"first body")
    # Fresh but no-cache: confirmed by a 304 before every use, the copy
    # taking its fields.
    for round_ in (1, 2):
        status, reply, body = fetch(proxy, origin.url(path))
        assert (status, body) == (200, b"first body")
        assert reply["x-cache"].startswith("HIT")
        assert reply["x-refreshed"] == str(round_)
        assert reply[validator.lower()] == first
    assert origin.conditionals[path] == 2
    # A new version: the origin's 200 goes to the client and replaces the copy.
    origin.validated[path] = (validator, second, b"second body")
    status, reply, body = fetch(proxy, origin.url(path))
    assert (status, body) == (200, b"second body")
    assert reply["x-cache"].startswith("MISS")
    status, reply, body = fetch(proxy, origin.url(path))
    assert (status, body, reply["x-cache"][:3]) == (200, b"second body", "HIT")
    assert cache_codes(proxy, 5) == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_REFRESH_HIT",
                                     "TCP_REFRESH_MISS", "TCP_REFRESH_HIT"]


def test_a_new_version_replaces_a_copy_that_a_client_still_reads(proxy, origin):
    """A client reads a large copy slowly and so keeps using it when the
    origin answers another client with a new version: the new version
    replaces the copy at once (the slow reader keeps the old one), and the
    next client gets it from the cache, confirmed by a 304."""
    path = "/val/held"
    origin.validated[path] = ("ETag", '"h1"', BODIES[5_000_000])
    assert fetch(proxy, origin.url(path))[2] == BODIES[5_000_000]
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", proxy.port))
    try:
        slow.sendall(f"GET {origin.url(path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # Confirmed and sent from the cache, most of it still to go.
        wait_for(lambda: origin.conditionals.get(path) == 1, 30, what="the slow client's 304")
        slow.recv(1024)
        origin.validated[path] = ("ETag", '"h2"', b"second version")
        status, reply, body = fetch(proxy, origin.url(path))
        assert (status, body) == (200, b"second version")
        status, reply, body = fetch(proxy, origin.url(path))
        assert (status, body) == (200, b"second version")
        assert reply["x-cache"].startswith("HIT"), reply
    finally:
        slow.close()


def test_client_conditions_are_passed_to_the_origin(proxy, origin):
    path = "/val/client"
    origin.validated[path] = ("ETag", '"c1"', b"client body")
    fetch(proxy, origin.url(path))
    status, reply, body = fetch(proxy, origin.url(path), headers={"If-None-Match": '"c1"'})
    assert (status, body) == (304, b"")
    # The copy is still there for an ordinary request.
    assert fetch(proxy, origin.url(path))[2] == b"client body"


# An unquoted entity tag (malformed, but sent by some origins and clients)
# compares as the same tag quoted.
@pytest.mark.parametrize("condition,status,etag", [
    ({"If-None-Match": '"f1"'}, 304, '"f1"'),
    ({"If-None-Match": 'W/"other", W/"f1"'}, 304, '"f1"'),
    ({"If-None-Match": '"other"'}, 200, '"f1"'),
    ({"If-None-Match": 'f1'}, 304, '"f1"'),
    ({"If-None-Match": '"f1"'}, 304, 'f1'),
    ({"If-None-Match": '"f"'}, 200, 'f1'),
    ({"If-Modified-Since": "Sun, 02 Jan 2000 00:00:00 GMT"}, 304, '"f1"'),
    ({"If-Modified-Since": "Fri, 31 Dec 1999 00:00:00 GMT"}, 200, '"f1"'),
])
def test_client_conditions_on_a_fresh_copy_are_answered_from_it(proxy, origin, condition, status,
                                                                 etag):
    path = f"/obj/fresh-conditional-{status}-{len(str(condition))}-{etag.replace(chr(34), 'q')}"
    origin.headers_for[path] = [("Cache-Control", "max-age=3600"), ("ETag", etag),
                                ("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT")]
    fetch(proxy, origin.url(path))
    reply = fetch(proxy, origin.url(path), headers=condition)
    assert reply[0] == status
    assert reply[1]["x-cache"].startswith("HIT")
    assert reply[2] == (b"" if status == 304 else BODIES[1024])
    assert origin.count(path) == 1


@pytest.mark.parametrize("since,status", [
    ("Thu, 01 Jan 2099 00:00:00 GMT", 304), ("Fri, 31 Dec 1999 00:00:00 GMT", 200)])
def test_if_modified_since_on_a_copy_without_last_modified_reads_its_date(
        proxy, origin, since, status):
    path = f"/obj/dated-{status}"
    origin.headers_for[path] = [("Cache-Control", "max-age=3600")]
    fetch(proxy, origin.url(path))
    reply = fetch(proxy, origin.url(path), headers={"If-Modified-Since": since})
    assert (reply[0], reply[1]["x-cache"][:3]) == (status, "HIT")
    assert origin.count(path) == 1


def test_only_if_cached_is_answered_from_the_cache_or_with_504(proxy, origin):
    path = "/obj/only-if-cached"
    asked = {"Cache-Control": "only-if-cached"}
    status, reply, _ = fetch(proxy, origin.url(path), headers=asked)
    # The proxy's own answer carries its date, as every other one does.
    assert (status, "date" in reply) == (504, True)
    assert origin.count(path) == 0
    fetch(proxy, origin.url(path))
    status, reply, body = fetch(proxy, origin.url(path), headers=asked)
    assert (status, body) == (200, BODIES[1024])
    assert origin.count(path) == 1


def test_clients_arriving_during_the_download_follow_it(proxy, origin):
    path = "/slow/crowd"
    first = ThreadPoolExecutor(1).submit(fetch, proxy, origin.url(path))
    wait_for(lambda: origin.count(path) == 1, 10, what="the first fetch")
    time.sleep(0.2)
    with ThreadPoolExecutor(50) as pool:
        results = list(pool.map(lambda _: fetch(proxy, origin.url(path)), range(50)))
    results.append(first.result())
    assert all(status == 200 and body == BODIES[300_000] for status, _, body in results)
    assert origin.count(path) == 1
    assert sum(reply["x-cache"].startswith("HIT") for _, reply, _ in results) == 50


def test_vary_response_is_kept_per_value_of_its_fields(proxy, origin):
    path = "/obj/varying"
    origin.headers_for[path] = [("Cache-Control", "max-age=3600"), ("Vary", "Accept-Language")]
    english = {"Accept-Language": "en"}
    german = {"Accept-Language": "de"}
    assert fetch(proxy, origin.url(path), headers=english)[1]["x-cache"].startswith("MISS")
    assert fetch(proxy, origin.url(path), headers=german)[1]["x-cache"].startswith("MISS")
    assert fetch(proxy, origin.url(path), headers=english)[1]["x-cache"].startswith("HIT")
    assert fetch(proxy, origin.url(path), headers=german)[1]["x-cache"].startswith("HIT")
    assert fetch(proxy, origin.url(path))[1]["x-cache"].startswith("MISS")
    assert origin.count(path) == 3
    # An unsafe method kills every variant.
    fetch(proxy, origin.url(path), method="POST", body=b"x")
    assert fetch(proxy, origin.url(path), headers=english)[1]["x-cache"].startswith("MISS")


def test_unsafe_method_kills_copies_only_when_it_succeeds(proxy, origin):
    kept, target = "/obj/post-fails", "/obj/post-target"
    for path in (kept, target):
        fetch(proxy, origin.url(path))
    # An error answer changes nothing; a success kills the copy of its URL
    # and of the same-origin Location it names.
    fetch(proxy, origin.url(kept), method="POST", body=b"x")
    fetch(proxy, origin.url("/obj/poster"), method="POST", body=b"x",
          headers={"X-Location": origin.url(target)})
    assert fetch(proxy, origin.url(kept))[1]["x-cache"].startswith("HIT")
    assert fetch(proxy, origin.url(target))[1]["x-cache"].startswith("MISS")


# A POST's answer is kept for later GETs only with explicit freshness and a
# Content-Location that names the URL posted to.
@pytest.mark.parametrize("name, freshness, location, kept", [
    ("own-path", "max-age=3600", "{path}", True),
    ("own-url", "max-age=3600", "{url}", True),
    ("no-lifetime", None, "{path}", False),
    ("elsewhere", "max-age=3600", "/obj/other", False),
    ("no-location", "max-age=3600", None, False),
])
def test_post_answer_naming_its_url_answers_later_gets(proxy, origin, name, freshness, location,
                                                      kept):
    path = f"/obj/post-{name}"
    lines = [("Cache-Control", freshness)] if freshness else []
    if location:
        lines.append(("Content-Location", location.format(path=path, url=origin.url(path))))
    origin.headers_for[path] = lines
    assert fetch(proxy, origin.url(path), method="POST", body=b"x")[0] == 200
    status, reply, body = fetch(proxy, origin.url(path))
    assert reply["x-cache"].startswith("HIT" if kept else "MISS")
    assert origin.count(path) == (1 if kept else 2)
    if kept:
        assert body == b"ok"


# An answer the cache keeps states on a miss how old it is: the origin's
# Age plus the time it took to arrive; a prompt answer without Age gets none.
@pytest.mark.parametrize("name, delay, origin_age, least", [
    ("late", 2, None, 2), ("late-aged", 2, "10", 12), ("prompt", 0, None, None),
])
def test_a_miss_carries_the_age_it_took_to_arrive(proxy, origin, name, delay, origin_age, least):
    path = f"/obj/age-{name}"
    origin.delay_for[path] = delay
    origin.headers_for[path] = [("Cache-Control", "max-age=3600")] + (
        [("Age", origin_age)] if origin_age else [])
    status, reply, _ = fetch(proxy, origin.url(path))
    assert reply["x-cache"].startswith("MISS")
    if least is None:
        assert "age" not in reply
    else:
        assert least <= int(reply["age"]) <= least + 2, reply


def test_no_cache_and_must_revalidate_copies_are_validated_whatever_the_client_allows(
        proxy, origin):
    stale_ok = {"Cache-Control": "max-stale=3600"}
    path = "/val/no-cache-max-stale"
    origin.validated[path] = ("ETag", '"n1"', b"no-cache body")
    fetch(proxy, origin.url(path))
    assert fetch(proxy, origin.url(path), headers=stale_ok)[2] == b"no-cache body"
    assert origin.conditionals[path] == 1
    # must-revalidate: a fresh copy is a hit; a stale one goes upstream even
    # for a client that takes stale copies, unlike an ordinary one.
    for name, rule in [("must", "max-age=3, must-revalidate"),
                       ("proxy", "max-age=3, proxy-revalidate"), ("plain", "max-age=3")]:
        path = f"/obj/revalidate-{name}"
        origin.headers_for[path] = [("Cache-Control", rule)]
        fetch(proxy, origin.url(path))
        assert fetch(proxy, origin.url(path))[1]["x-cache"].startswith("HIT"), name
    time.sleep(4.1)
    for name, count in [("must", 2), ("proxy", 2), ("plain", 1)]:
        path = f"/obj/revalidate-{name}"
        status, _, body = fetch(proxy, origin.url(path), headers=stale_ok)
        assert (status, body) == (200, BODIES[1024])
        assert origin.count(path) == count, name


def test_fields_named_by_no_cache_are_left_out_of_a_hit(proxy, origin):
    path = "/obj/no-cache-fields"
    origin.headers_for[path] = [("Cache-Control", 'no-cache="X-Private, X-Other", max-age=3600'),
                                ("X-Private", "1"), ("X-Other", "2"), ("X-Public", "3")]
    first = fetch(proxy, origin.url(path))
    assert (first[1]["x-private"], first[1]["x-other"]) == ("1", "2")
    second = fetch(proxy, origin.url(path))
    assert second[1]["x-cache"].startswith("HIT") and second[2] == BODIES[1024]
    assert "x-private" not in second[1] and "x-other" not in second[1]
    assert second[1]["x-public"] == "3"
    assert origin.count(path) == 1


@pytest.mark.parametrize("status,headers,kept", [
    # Reusable without explicit freshness, given one (heuristic or explicit).
    (404, [("Cache-Control", "max-age=3600")], True),
    (410, [("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT")], True),
    (308, [("Cache-Control", "max-age=3600"), ("Location", "/elsewhere")], True),
    (204, [("Cache-Control", "max-age=3600")], True),
    # Any other final status only with an explicit lifetime.
    (500, [("Cache-Control", "max-age=3600")], True),
    (599, [("Expires", "Thu, 01 Jan 2099 00:00:00 GMT")], True),
    (500, [("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT")], False),
    # Redirections the redirect rules rewrite, a part, a hop's challenge.
    (301, [("Cache-Control", "max-age=3600"), ("Location", "/elsewhere")], False),
    (302, [("Cache-Control", "max-age=3600"), ("Location", "/elsewhere")], False),
    (206, [("Cache-Control", "max-age=3600"), ("Content-Range", "bytes 0-1023/2048")], False),
    (407, [("Cache-Control", "max-age=3600"), ("Proxy-Authenticate", "Basic realm=x")], False),
    (404, [("Cache-Control", "private, max-age=3600")], False),
])
def test_final_statuses_kept_by_their_freshness(proxy, origin, status, headers, kept):
    path = f"/obj/status-{status}-{len(repr(headers))}"
    origin.status_for[path] = status
    origin.headers_for[path] = headers + [("ETag", '"s1"')]
    first = fetch(proxy, origin.url(path))
    second = fetch(proxy, origin.url(path))
    assert first[0] == second[0] == status
    assert first[2] == second[2]
    assert second[1]["x-cache"].startswith("HIT" if kept else "MISS")
    assert origin.count(path) == (1 if kept else 2)
    for name, value in headers:
        assert second[1].get(name.lower()) == value
    # A client's condition speaks about a successful answer only.
    third = fetch(proxy, origin.url(path), headers={"If-None-Match": '"s1"'})
    assert third[0] == (304 if status < 300 and kept else status)
