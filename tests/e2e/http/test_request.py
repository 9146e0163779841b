"""The request pipeline through a real listener: reading, refusing and
keeping client connections."""
import re
import time

import pytest

from harness.client import Connection
from harness.quillvane import free_port, wait_for

# Header read time-out while no General section sets one.
HEADER_TIMEOUT = 60


def access_log_has(proxy, text, count=1):
    """Waits for the worker to write `count` records matching the regular
    expression `text` into the access log."""
    def found():
        return proxy.access_log.exists() and \
            len(re.findall(text, proxy.access_log.read_text(errors="replace"))) >= count
    wait_for(found, timeout=10, what=f"access log line with {text!r}")


@pytest.fixture
def proxy(proxy_factory):
    return proxy_factory().start()


def test_invalid_request_line_gets_400_and_close(proxy):
    with Connection(proxy.port) as connection:
        connection.send(b"THIS IS NOT HTTP\r\n\r\n")
        head = connection.read_response().head
        assert head.startswith("HTTP/1.1 400 ")
        assert connection.closed()
    assert "invalid header recieved from 127.0.0.1" in proxy.log_text()
    access_log_has(proxy, r"127\.0\.0\.1 TCP_DENIED/400 \d+ ")


def test_smuggling_request_is_refused_and_closed(proxy):
    with Connection(proxy.port) as connection:
        connection.send(b"POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 4\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET http://127.0.0.1:1/x HTTP/1.1\r\n\r\n")
        # One answer, then the connection ends: the smuggled request gets none.
        assert connection.read_response().head.startswith("HTTP/1.1 400 ")
        assert connection.closed()
    assert "Content-Length with Transfer-Encoding" in proxy.log_text()


def test_origin_form_without_host_gets_nofile_404(proxy):
    with Connection(proxy.port) as connection:
        connection.send(b"GET /index.html HTTP/1.1\r\n\r\n")
        head = connection.read_response().head
        assert head.startswith("HTTP/1.1 404 ")
        assert "\r\nX-Template: nofile\r\n" in head + "\r\n"
        assert connection.closed()
    log = proxy.log_text()
    assert "[IP:127.0.0.1] Breach: malformatted request header" in log
    access_log_has(proxy, r"127\.0\.0\.1 TCP_DENIED/403 \d+ GET /index\.html anonymous@127\.0\.0\.1 DIRECT/quillvane")


def test_origin_form_takes_its_host_from_host(proxy):
    closed = free_port()
    with Connection(proxy.port) as connection:
        connection.send(b"GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % closed)
        head = connection.read_response().head
        assert head.startswith("HTTP/1.1 503 ")
        assert "Connection: keep-alive" in head
    access_log_has(proxy, r"TCP_CONNECTION_FAILED/503 \d+ GET http://127\.0\.0\.1:%d/x\?y=1 " % closed)


def test_connect_outside_the_allowed_ports_is_refused(proxy):
    with Connection(proxy.port) as connection:
        connection.send(b"CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n")
        # The refusal page with an error status, never a success that would
        # read as an open tunnel; then the connection ends.
        response = connection.read_response()
        assert response.head.startswith("HTTP/1.1 404 "), response.head
        assert connection.closed()
    assert "[IP:127.0.0.1] Breach: general section: denied: method: CONNECT:8443" in proxy.log_text()
    access_log_has(proxy, r"127\.0\.0\.1 TCP_DENIED/403 %d CONNECT " % len(response.body))


def test_request_to_the_proxys_own_port_is_refused(proxy):
    with Connection(proxy.port) as connection:
        connection.send(b"GET /x HTTP/1.1\r\nHost: www.example.com:%d\r\n\r\n" % proxy.port)
        head = connection.read_response().head
        assert head.startswith("HTTP/1.1 200 ")
        assert "\r\nX-Template: nofile\r\n" in head + "\r\n"
        assert connection.closed()
    assert "[IP:127.0.0.1] Breach: denied: transparent:%d" % proxy.port in proxy.log_text()
    access_log_has(proxy, r"127\.0\.0\.1 TCP_DENIED/405 \d+ GET ")


def test_two_pipelined_requests_are_both_read(proxy):
    closed = free_port()
    request = b"GET http://127.0.0.1:%d/a HTTP/1.1\r\n\r\n" % closed
    with Connection(proxy.port) as connection:
        connection.send(request + request)
        heads = [connection.read_response().head for _ in range(2)]
        assert [head.split("\r\n")[0] for head in heads] == ["HTTP/1.1 503 Connection Failed"] * 2
        assert all("\r\nX-Template: noconnect\r\n" in head + "\r\n" for head in heads)
    assert proxy.log_text().count("[IP:127.0.0.1] connection failed host: 127.0.0.1") == 2
    url = "http://127.0.0.1:%d/a" % closed
    access_log_has(proxy, r"TCP_CONNECTION_FAILED/503 \d+ GET %s anonymous@127\.0\.0\.1 DIRECT/quillvane" % re.escape(url),
                   count=2)


def test_silent_client_is_closed_after_the_header_timeout(proxy):
    with Connection(proxy.port) as connection:
        started = time.monotonic()
        assert connection.closed(timeout=HEADER_TIMEOUT + 60)
        assert time.monotonic() - started >= HEADER_TIMEOUT - 5
    wait_for(lambda: "timeout waiting for request #0 header from 127.0.0.1" in proxy.log_text(),
             timeout=10, what="time-out log line")
    # A request that never came is not logged.
    assert not proxy.access_log.exists() or proxy.access_log.read_text().strip() == ""
