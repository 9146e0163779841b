"""The HTTP exchange through the real proxy to nginx and the scripted origin:
methods, bodies both ways, keep-alive on both sides, pipelining, Expect,
content coding and interim answers."""
import gzip
import hashlib
import os
import re
import subprocess
import time

import pytest

from harness.client import Connection, exchange, fetch, proxy_connection, split_response
from harness.config import document, general_section
from harness.origin import GZIP_TEXT, pattern
from harness.peers import Nginx, Origin
from harness.quillvane import access_fields, access_log_line, wait_for


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        (peer.www / "one-mib").write_bytes(os.urandom(1 << 20))
        yield peer


@pytest.fixture(scope="module")
def origin():
    with Origin() as peer:
        yield peer


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory().start()


def curl(proxy, *args, timeout=60):
    return subprocess.run(["curl", "-sS", "-m", str(timeout), "-x", f"http://127.0.0.1:{proxy.port}",
                           *args], capture_output=True, timeout=timeout + 10)


def nginx_log(nginx):
    """(connection serial, request line, status) of every nginx access."""
    lines = (nginx.dir / "access.log").read_text().splitlines()
    out = []
    for line in lines:
        m = re.match(r'(\d+) (\d+) "([^"]*)" (\d+)', line)
        if m:
            out.append((int(m.group(1)), m.group(3), int(m.group(4))))
    return out


def test_curl_get_and_head(proxy, nginx):
    r = curl(proxy, f"{nginx.url}/index.html")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello\n"
    r = curl(proxy, "-I", f"{nginx.url}/index.html")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"HTTP/1.1 200")
    assert b"Content-Length: 6" in r.stdout


@pytest.mark.parametrize("version,header", [("1.1", ""), ("1.1", "Proxy-Connection: keep-alive\r\n"),
                                            ("1.0", "Proxy-Connection: keep-alive\r\n")],
                         ids=["http11", "http11-proxy-connection", "http10-keep-alive"])
def test_both_connections_are_kept_alive(proxy, nginx, version, header):
    before = len(nginx_log(nginx))
    with Connection(proxy.port) as connection:
        for _ in range(3):
            answer = connection.exchange(f"GET {nginx.url}/index.html HTTP/{version}\r\nHost: x\r\n{header}\r\n")
            assert answer.head.startswith("HTTP/1.1 200"), answer.head
            assert "content-length" in answer.headers, answer.head
            assert answer.body == b"hello\n"
            assert "close" not in answer.head.lower()
    # nginx writes its log line after the answer has left: wait for all three.
    accesses = wait_for(lambda: nginx_log(nginx)[before:] if len(nginx_log(nginx)) >= before + 3
                        else None, timeout=10, what="three nginx log lines")
    assert len(accesses) == 3
    # One upstream connection carried all three requests.
    assert len({serial for serial, _, _ in accesses}) == 1


def test_python_client_reuses_one_upstream_connection(proxy, nginx):
    before = len(nginx_log(nginx))
    connection = proxy_connection(proxy)
    for _ in range(3):
        connection.request("GET", f"{nginx.url}/index.html")
        response = connection.getresponse()
        assert response.status == 200
        assert response.read() == b"hello\n"
    connection.close()
    accesses = wait_for(lambda: nginx_log(nginx)[before:] if len(nginx_log(nginx)) >= before + 3
                        else None, timeout=10, what="three nginx log lines")
    assert len({serial for serial, _, _ in accesses}) == 1


def test_downloads_are_byte_identical(proxy, nginx):
    wanted = hashlib.sha256((nginx.www / "one-mib").read_bytes()).hexdigest()
    r = curl(proxy, f"{nginx.url}/one-mib")
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256(r.stdout).hexdigest() == wanted


def test_hundred_mib_download_within_bounds(proxy, nginx, tmp_path):
    big = nginx.www / "hundred-mib"
    if not big.exists():
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(100):
                f.write(block[i:] + block[:i])
    out = tmp_path / "copy"
    started = time.monotonic()
    r = curl(proxy, "-o", str(out), f"{nginx.url}/hundred-mib", timeout=240)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - started < 240
    digest = lambda p: hashlib.sha256(p.read_bytes()).hexdigest()
    assert digest(out) == digest(big)


@pytest.mark.parametrize("size", [11, 200_000, 3 << 20], ids=["small", "buffered", "streamed"])
def test_post_bodies_reach_the_origin(proxy_factory, origin, size):
    # A 1 MiB upload buffer: the first two are buffered, the last streamed.
    proxy = proxy_factory(config=document(general_section(maxubuffer="1M"))).start()
    body = pattern(size)
    status, _, data = fetch(proxy, f"{origin.url}/echo", "POST", body)
    assert status == 200
    assert data == body
    streamed = "exceeds maximum upload buffer size" in proxy.log_text()
    assert streamed == (size > 1 << 20)


def test_chunked_upload_is_relayed(proxy, origin, tmp_path):
    upload = tmp_path / "upload"
    upload.write_bytes(pattern(300_000))
    r = curl(proxy, "-H", "Transfer-Encoding: chunked", "--data-binary", f"@{upload}",
             f"{origin.url}/echo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == upload.read_bytes()


def test_expect_continue_streamed_body(proxy, origin, tmp_path):
    upload = tmp_path / "upload"
    upload.write_bytes(pattern(2 << 20))
    r = curl(proxy, "-v", "-H", "Expect: 100-continue", "--data-binary", f"@{upload}",
             f"{origin.url}/echo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == upload.read_bytes()
    assert b"HTTP/1.1 100 Continue" in r.stderr
    assert b"HTTP/1.1 200" in r.stderr


def test_pipelined_requests_are_answered_in_order(proxy, origin):
    request = lambda path, close="": (f"GET {origin.url}{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      f"{close}\r\n").encode()
    raw = exchange(proxy, request("/bytes?n=5") + request("/bytes?n=7") +
                       request("/", "Connection: close\r\n"), until_close=True)
    answers = raw.split(b"HTTP/1.1 200")
    assert len(answers) == 4, raw
    assert answers[1].endswith(pattern(5))
    assert answers[2].endswith(pattern(7))
    assert answers[3].endswith(b"hello\n")


def test_gzip_is_decoded_for_a_client_without_accept_encoding(proxy, origin):
    status, headers, data = fetch(proxy, f"{origin.url}/raw?name=gzip-always")
    assert status == 200
    assert "content-encoding" not in headers
    assert data == GZIP_TEXT
    assert headers["content-length"] == str(len(GZIP_TEXT))


def test_undecodable_body_is_delivered_as_it_came(proxy, origin):
    status, headers, data = fetch(proxy, f"{origin.url}/raw?name=bad-gzip")
    assert status == 200
    assert headers.get("content-encoding") == "gzip"
    assert data == b"not gzip at "


@pytest.mark.parametrize("name, version, expect, interims", [
    ("interim", "1.1", "", [b"HTTP/1.1 103 Early Hints"]),
    ("interim", "1.0", "", []),
    ("two-continues", "1.1", "", []),
    # The scripted origin answers the Expect itself before its two.
    ("two-continues", "1.1", "Expect: 100-continue\r\n", [b"HTTP/1.1 100 Continue"] * 3),
])
def test_interim_answers_reach_http11_clients_only(proxy, origin, name, version, expect, interims):
    # An HTTP/1.1 client gets each interim answer (less the hop-by-hop fields)
    # before the final one; an HTTP/1.0 client none; a 100 only when asked.
    raw = exchange(proxy, f"GET {origin.url}/raw?name={name}&v={version}{len(expect)} "
                          f"HTTP/{version}\r\nHost: x\r\n{expect}Connection: close\r\n\r\n".encode(),
                   until_close=True)
    blocks = raw.split(b"\r\n\r\n")
    heads = [block.split(b"\r\n") for block in blocks[:len(interims)]]
    assert [head[0] for head in heads] == interims, raw
    for head in heads:
        assert b"Connection" not in b"\n".join(head) and b"X-Hop" not in b"\n".join(head)
        assert b"Keep-Alive" not in b"\n".join(head), raw
    if name == "interim" and interims:
        assert b"Link: </a.css>" in heads[0]
    head, body = split_response(b"\r\n\r\n".join(blocks[len(interims):]))
    assert head.startswith("HTTP/1.1 200"), raw
    assert b" 100 " not in head.encode() and b" 103 " not in head.encode()
    assert "Link" not in head
    assert body in (b"final\n", b"ok\n")
    record = access_fields(access_log_line(proxy, f"v={version}{len(expect)}"))
    assert record["status"] == "200"


def test_text_is_compressed_for_a_client_that_accepts_it(proxy_factory):
    text = b"compress me please " * 500
    with Nginx(extra_locations="location = /text.txt { default_type text/plain; }") as nginx:
        (nginx.www / "text.txt").write_bytes(text)
        proxy = proxy_factory(config=document(general_section(compressout=True))).start()
        status, headers, data = fetch(proxy, f"{nginx.url}/text.txt",
                                      headers={"Accept-Encoding": "gzip"})
        assert status == 200
        assert headers.get("content-encoding") == "gzip"
        assert gzip.decompress(data) == text
        status, headers, data = fetch(proxy, f"{nginx.url}/text.txt")
        assert "content-encoding" not in headers
        assert data == text
