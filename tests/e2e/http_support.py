"""Helpers of the HTTP exchange tests: clients that talk to the proxy, an
origin that records the bytes it receives, and configurations with
forwarding rules."""
import http.client
import socket
import threading
import time

from quillvane import general_section, section_entry, section_globals

FORWARD_TYPES = {"http": 0, "socks4": 1, "socks5": 2, "connect": 3}


def forward_config(proxy_port, kind, user="", password=""):
    """A configuration whose one forwarding rule sends every http request to
    the upstream proxy on 127.0.0.1:`proxy_port`."""
    rule = section_entry("forward", "rule", enabled=True, comment="test parent",
                         proxy="127.0.0.1", username=user, password=password, port=proxy_port,
                         type=FORWARD_TYPES[kind], protocols=7)
    return ("<quillvane>\n<forward>" + section_globals("forward", enabled=True) + rule +
            "</forward>\n</quillvane>\n")


def general_config(compressout=False, compressin="auto", maxdbuffer="4M", maxubuffer="1M"):
    """A configuration whose one general rule applies to every request."""
    return ("<quillvane>\n" + general_section(comment="exchange test", compressout=compressout,
                                               compressin=compressin, maxdbuffer=maxdbuffer,
                                               maxubuffer=maxubuffer) + "\n</quillvane>\n")


def proxy_connection(proxy, timeout=60):
    return http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)


def fetch(proxy, url, method="GET", body=None, headers=None, timeout=60):
    """One request through the proxy on a fresh connection; returns
    (status, headers dict with lower-case names, body)."""
    connection = proxy_connection(proxy, timeout)
    try:
        connection.request(method, url, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        connection.close()


def raw_exchange(proxy, data, timeout=30, until_close=True):
    """Sends raw bytes to the proxy and returns all it answers until it closes
    the connection or `timeout` passes."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as s:
        s.sendall(data)
        if not until_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                block = s.recv(65536)
            except socket.timeout:
                break
            if not block:
                break
            chunks.append(block)
        return b"".join(chunks)


def split_response(raw):
    """(header text, body bytes) of the first response in `raw`."""
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class RecordingOrigin:
    """An origin that records every byte it receives on each connection and
    answers each connection with the bytes `answer(request_bytes)` returns,
    then closes (or keeps reading when `answer` returns None)."""

    def __init__(self, answer, request_complete=None):
        self.answer = answer
        self.request_complete = request_complete or (lambda data: b"\r\n\r\n" in data)
        self.received = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                continue
            with peer:
                peer.settimeout(10)
                data = b""
                try:
                    while not self.request_complete(data):
                        block = peer.recv(65536)
                        if not block:
                            break
                        data += block
                except OSError:
                    pass
                self.received.append(data)
                try:
                    peer.sendall(self.answer(data))
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
