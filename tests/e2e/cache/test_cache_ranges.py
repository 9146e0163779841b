"""Answers made from a stored copy without the origin: byte ranges of a
complete copy (one range, multipart/byteranges, If-Range, 416) or of a
stored part that holds them, HEAD from a stored GET,
and requests with Authorization whose answer the origin let a shared cache
keep (public, s-maxage, must-revalidate)."""
import os
import re

import pytest

from harness.client import Connection, fetch
from harness.config import document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import access_fields, wait_records

BODY = os.urandom(300_000)


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    server = Nginx(tmp_path_factory.mktemp("nginx"), extra_locations="""
    location /files/ { expires 1h; }
    location /auth/public/ { add_header Cache-Control "public, max-age=3600"; }
    location /auth/smaxage/ { add_header Cache-Control "s-maxage=3600"; }
    location /auth/revalidate/ { add_header Cache-Control "max-age=3600, must-revalidate"; }
    location /auth/plain/ { add_header Cache-Control "max-age=3600"; }
""")
    for folder in ("files", "auth/public", "auth/smaxage", "auth/revalidate", "auth/plain"):
        (server.www / folder).mkdir(parents=True)
        (server.www / folder / "object.bin").write_bytes(BODY)
    with server:
        yield server


@pytest.fixture
def proxy(proxy_factory):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    config = document(general_section(), section("cache", refresh, maxsize="16M"))
    return proxy_factory(config=config).start()


def requests_for(nginx, path):
    """How many requests for `path` nginx answered."""
    log = (nginx.dir / "access.log").read_text()
    return sum(1 for line in log.splitlines() if f'"GET {path} ' in line or f'"HEAD {path} ' in line)


def stored(proxy, nginx, name):
    (nginx.www / "files" / name).write_bytes(BODY)
    url = f"{nginx.url}/files/{name}"
    assert fetch(proxy, url)[2] == BODY
    return url


def multipart_parts(content_type, body):
    """(content-range, bytes) of each part of a multipart/byteranges body."""
    boundary = re.search(r"boundary=(\S+)", content_type).group(1).encode()
    parts = []
    for piece in body.split(b"--" + boundary)[1:]:
        if piece.startswith(b"--"):
            break
        head, _, data = piece.partition(b"\r\n\r\n")
        fields = dict(line.split(b": ", 1) for line in head.strip().split(b"\r\n"))
        parts.append((fields[b"Content-Range"].decode(), data[:-2]))
    return parts


@pytest.mark.parametrize("spec,first,last", [
    ("bytes=0-0", 0, 0),
    ("bytes=100-199", 100, 199),
    ("bytes=299990-", 299990, 299999),
    ("bytes=-10", 299990, 299999),
    ("bytes=250000-999999", 250000, 299999),
    ("bytes=-400000", 0, 299999),
])
def test_single_range_from_the_copy(proxy, nginx, spec, first, last):
    name = "single-" + re.sub(r"\W", "_", spec) + ".bin"
    url = stored(proxy, nginx, name)
    status, headers, body = fetch(proxy, url, headers={"Range": spec})
    assert status == 206
    assert body == BODY[first:last + 1]
    assert headers["content-range"] == f"bytes {first}-{last}/{len(BODY)}"
    assert int(headers["content-length"]) == last - first + 1
    assert requests_for(nginx, f"/files/{name}") == 1
    # The miss's record may be written after the hit's.
    codes = sorted(access_fields(line)["cachecode"] for line in wait_records(proxy, 2)[0])
    assert codes == ["TCP_HIT", "TCP_MISS"]


def test_several_ranges_make_a_multipart_answer(proxy, nginx):
    url = stored(proxy, nginx, "multi.bin")
    status, headers, body = fetch(proxy, url, headers={"Range": "bytes=0-9, 1000-1999,-5"})
    assert status == 206
    assert headers["content-type"].startswith("multipart/byteranges; boundary=")
    assert int(headers["content-length"]) == len(body)
    assert multipart_parts(headers["content-type"], body) == [
        (f"bytes 0-9/{len(BODY)}", BODY[0:10]),
        (f"bytes 1000-1999/{len(BODY)}", BODY[1000:2000]),
        (f"bytes 299995-299999/{len(BODY)}", BODY[299995:]),
    ]
    assert requests_for(nginx, "/files/multi.bin") == 1


@pytest.mark.parametrize("spec", ["bytes=300000-", "bytes=400000-500000", "bytes=-0"])
def test_unsatisfiable_range_gets_416(proxy, nginx, spec):
    url = stored(proxy, nginx, "outside.bin")
    with Connection(proxy.port) as connection:
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\nRange: {spec}\r\n\r\n".encode())
        response = connection.read_response()
        assert response.status == 416
        assert response.headers["content-range"] == f"bytes */{len(BODY)}"
        assert response.body == b""
        # The connection goes on after the empty answer.
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert connection.read_response().body == BODY


@pytest.mark.parametrize("spec", ["items=0-5", "bytes=5-1", "bytes=abc", "bytes=" + ",".join(
    ["0-1"] * 40)])
def test_range_not_understood_gets_the_whole_copy(proxy, nginx, spec):
    url = stored(proxy, nginx, "ignored.bin")
    status, _, body = fetch(proxy, url, headers={"Range": spec})
    assert (status, body) == (200, BODY)


def test_if_range(proxy, nginx):
    url = stored(proxy, nginx, "ifrange.bin")
    _, headers, _ = fetch(proxy, url)
    cases = [(headers["etag"], 206), ('"other"', 200), (f"W/{headers['etag']}", 200),
             (headers["last-modified"], 206), ("Thu, 01 Jan 1998 00:00:00 GMT", 200)]
    for condition, expected in cases:
        status, _, body = fetch(proxy, url, headers={"Range": "bytes=10-19", "If-Range": condition})
        assert status == expected, condition
        assert body == (BODY[10:20] if expected == 206 else BODY)
    assert requests_for(nginx, "/files/ifrange.bin") == 1


def test_range_miss_is_kept_as_a_part_that_answers_ranges_within_it(proxy, nginx):
    (nginx.www / "files" / "part.bin").write_bytes(BODY)
    url = f"{nginx.url}/files/part.bin"
    status, _, body = fetch(proxy, url, headers={"Range": "bytes=1000-1999"})
    assert (status, body) == (206, BODY[1000:2000])
    # Ranges within the part come from it; one beyond it goes upstream.
    for spec, first, last in [("bytes=1000-1999", 1000, 1999), ("bytes=1500-1509", 1500, 1509)]:
        status, headers, body = fetch(proxy, url, headers={"Range": spec})
        assert (status, body) == (206, BODY[first:last + 1])
        assert headers["content-range"] == f"bytes {first}-{last}/{len(BODY)}"
        assert headers["x-cache"].startswith("HIT")
    status, headers, body = fetch(proxy, url, headers={"Range": "bytes=1500-2500"})
    assert (status, body) == (206, BODY[1500:2501])
    assert requests_for(nginx, "/files/part.bin") == 2
    # A request for the whole body never gets a part.
    assert fetch(proxy, url)[2] == BODY
    assert requests_for(nginx, "/files/part.bin") == 3


def test_head_answered_from_a_stored_get(proxy, nginx):
    url = stored(proxy, nginx, "head.bin")
    with Connection(proxy.port) as connection:
        connection.send(f"HEAD {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        response = connection.read_response(head_request=True)
        assert response.status == 200
        assert int(response.headers["content-length"]) == len(BODY)
        assert response.headers["x-cache"].startswith("HIT")
        # Nothing followed the header: the next answer is read whole.
        connection.send(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert connection.read_response().body == BODY
    assert requests_for(nginx, "/files/head.bin") == 1


def test_head_miss_is_not_stored(proxy, nginx):
    (nginx.www / "files" / "headmiss.bin").write_bytes(BODY)
    url = f"{nginx.url}/files/headmiss.bin"
    assert fetch(proxy, url, method="HEAD")[0] == 200
    assert fetch(proxy, url)[2] == BODY
    assert requests_for(nginx, "/files/headmiss.bin") == 2


@pytest.mark.parametrize("kind,reused", [
    ("public", True), ("smaxage", True), ("revalidate", True), ("plain", False),
])
def test_authorization_answers_kept_only_when_the_origin_allows(proxy, nginx, kind, reused):
    path = f"/auth/{kind}/object.bin"
    url = nginx.url + path
    credentials = {"Authorization": "Basic dXNlcjpzZWNyZXQ="}
    for _ in range(2):
        status, headers, body = fetch(proxy, url, headers=credentials)
        assert (status, body) == (200, BODY)
    assert headers["x-cache"].startswith("HIT" if reused else "MISS")
    assert requests_for(nginx, path) == (1 if reused else 2)
