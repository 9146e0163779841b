"""The shared raw client reads each framing the way the tests rely on, without
the proxy: a local server answers every connection with fixed bytes."""
import socket
import threading

import pytest

from harness.client import Connection, exchange


class CannedServer:
    """Answers each connection with `answer` once it has read anything, then
    closes (or keeps the connection open when `close` is False)."""

    def __init__(self, answer, close=True):
        self.answer, self.close_after = answer, close
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            peer, _ = self.sock.accept()
        except OSError:
            return
        peer.recv(65536)
        peer.sendall(self.answer)
        if self.close_after:
            peer.close()
        else:
            self.held.append(peer)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        for peer in self.held:
            peer.close()


FRAMINGS = [
    ("content-length", b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", True, b"hello", {}),
    ("chunked-trailers", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5;ext=1\r\nhello\r\n3\r\n ok\r\n0\r\nX-Sum: 42\r\n\r\n", False, b"hello ok",
     {"x-sum": "42"}),
    ("until-close", b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", True, b"to the end", {}),
    ("no-body-304", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", False, b"", {}),
]


@pytest.mark.parametrize("name,answer,close,body,trailers", FRAMINGS, ids=[f[0] for f in FRAMINGS])
def test_response_is_read_by_its_framing(name, answer, close, body, trailers):
    with CannedServer(answer, close=close) as server:
        response = exchange(server.port, b"GET / HTTP/1.1\r\n\r\n", timeout=5)
    assert response.status == int(answer.split(b" ")[1])
    assert response.body == body
    assert response.trailers == trailers
    assert answer.startswith(response.raw)


def test_keep_alive_reads_responses_one_after_another():
    two = (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\none"
           b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\ntwo")
    with CannedServer(two, close=False) as server, Connection(server.port, timeout=5) as connection:
        connection.send("GET /1 HTTP/1.1\r\n\r\n")
        first, second = connection.read_response(), connection.read_response()
        assert (first.status, first.body, first.headers["set-cookie"]) == (200, b"one", "a=1, b=2")
        assert (second.status, second.status_line, second.body) == (404, "HTTP/1.1 404 Not Found", b"two")


def test_close_before_the_whole_body_is_an_error_but_until_close_keeps_the_bytes():
    short = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part"
    with CannedServer(short) as server:
        with pytest.raises(ConnectionError):
            exchange(server.port, b"GET / HTTP/1.1\r\n\r\n", timeout=5)
    with CannedServer(short) as server:
        assert exchange(server.port, b"GET / HTTP/1.1\r\n\r\n", until_close=True, timeout=5) == short
