"""Requests the real proxy refuses before anything is sent upstream: refused
CONNECTs answer with an error status and close (a success status would read
as an open tunnel), an ftp:// URL is never sent to the FTP port as HTTP, and
a URL that would be written differently for a parent is
refused."""
import socket

import pytest

from harness.client import Connection, exchange, read_until_close
from harness.config import document, entry, section
from harness.peers import RecordingOrigin
from harness.quillvane import access_log_line


def access(allowfirst, *entries, defaultpermissions=None):
    values = {"allowfirst": allowfirst}
    if defaultpermissions is not None:
        values["defaultpermissions"] = defaultpermissions
    return section("access", *entries, **values)


def url_filter_denying(host):
    return section("url-filtering", entry("url-filtering", "deny", comment="tunnel", host=host),
                   enabled=True, allowfirst=False, template="")


@pytest.fixture
def listener():
    """A port that records whatever is sent to it and answers nothing useful."""
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nno\n") as peer:
        yield peer


CONNECT_REFUSALS = [
    # (name, configuration, port, status)
    ("access rules", document(access(True)), 443, 403),
    ("no CONNECT permission", document(access(False, defaultpermissions=14)), 443, 403),
    ("port outside the CONNECT ports", document(access(False)), 8443, 404),
    ("URL filter", document(url_filter_denying(r"^127\.0\.0\.1$")), 443, 403),
]


@pytest.mark.parametrize("name,config,port,status", CONNECT_REFUSALS,
                         ids=[case[0] for case in CONNECT_REFUSALS])
def test_refused_connect_gets_an_error_status_and_the_page_then_closes(
        proxy_factory, name, config, port, status):
    proxy = proxy_factory(config=config).start()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as client:
        client.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                       % (port, port))
        answer = read_until_close(client, limit=1 << 20)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status), answer[:200]
    assert b"Proxy-Connection: close" in head
    assert b"<html" in body.lower() or b"<!doctype" in body.lower(), body[:200]
    line = access_log_line(proxy, "CONNECT 127.0.0.1:%d" % port)
    assert "TCP_DENIED/403" in line


def test_ftp_url_is_never_sent_to_the_ftp_port_as_http(proxy_factory):
    # The port greets with an HTTP answer instead of an FTP greeting: the
    # gateway waits for the greeting, sends nothing and gives up.
    with RecordingOrigin(lambda data: b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nno\n",
                         request_complete=lambda data: True) as port:
        proxy = proxy_factory().start()
        answer = exchange(proxy, "GET ftp://127.0.0.1:%d/file HTTP/1.1\r\nHost: x\r\n\r\n"
                          % port.port)
        assert answer.status == 503 and answer.head.count("X-Template: noconnect") == 1, answer.head
        assert port.received == [b""], "nothing reaches the FTP port"
        assert "/503 " in access_log_line(proxy, "ftp://127.0.0.1:%d/file" % port.port)


def test_url_that_would_be_written_differently_is_refused(proxy_factory, listener):
    # Every byte of the password is percent-encoded when the URL is written
    # for a parent: the written URL would be longer than a request may be.
    password = "%ce" * 100
    url = "http://u:%s@127.0.0.1:%d/%s" % (password.replace("%ce", "\xce"), listener.port,
                                           "p" * 1800)
    proxy = proxy_factory().start()
    with Connection(proxy.port) as connection:
        connection.send(b"GET " + url.encode("latin-1") + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        head = connection.read_response().head
        assert head.startswith("HTTP/1.1 414 "), head
        assert connection.closed()
    assert listener.received == []
    assert "URL cannot be passed on unchanged: url too long" in proxy.log_text()
