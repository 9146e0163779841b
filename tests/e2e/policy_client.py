"""A raw HTTP client for the policy tests: one request on its own
connection, one response read by its Content-Length."""
import socket

from quillvane import wait_for


def ask(proxy, request, timeout=30):
    """Sends `request` (text or bytes) to the proxy; returns (status,
    headers as a lower-case dict, body bytes)."""
    if isinstance(request, str):
        request = request.encode("latin-1")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout) as sock:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"no complete answer: {data!r}")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "-1"))
        while length < 0 or len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return status, headers, body[:length] if length >= 0 else body


def get(proxy, url, headers=""):
    return ask(proxy, f"GET {url} HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n\r\n")


def config(*sections):
    return "<quillvane>" + "".join(sections) + "</quillvane>\n"


def access_log_line(proxy, text):
    """The access-log line holding `text`, once the worker has written it."""
    def found():
        if not proxy.access_log.exists():
            return None
        for line in proxy.access_log.read_text(errors="replace").splitlines():
            if text in line:
                return line
        return None
    return wait_for(found, timeout=10, what=f"access log line with {text!r}")
