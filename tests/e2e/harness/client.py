"""The raw HTTP client of the end-to-end tests: it sends bytes exactly as a
test gives them and reads what comes back.

A response is read by its Content-Length, by its chunked framing (trailers
included) or until the connection closes, whichever its header calls for;
`until_close=True` reads everything the peer sends until it closes, however
the answer is framed. One Connection carries several requests (keep-alive).
"""
import http.client
import socket
from dataclasses import dataclass, field

# Answers that carry no body whatever their header says.
NO_BODY_STATUSES = (204, 304)


@dataclass
class Response:
    status: int = 0  # 0 when no status line arrived
    head: str = ""  # the raw header text, status line included
    headers: dict = field(default_factory=dict)  # lower-case names
    body: bytes = b""  # decoded from chunked framing where it was chunked
    raw: bytes = b""  # every byte read for this response
    trailers: dict = field(default_factory=dict)

    def __iter__(self):
        """Unpacks as (status, headers, body)."""
        return iter((self.status, self.headers, self.body))

    @property
    def status_line(self):
        return self.head.split("\r\n", 1)[0]


def parse_head(head):
    """(status, headers as a lower-case dict) of a response header text;
    repeated fields are joined with ", "."""
    lines = head.split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if lines[0].startswith("HTTP/") and len(parts) > 1 and parts[1].isdigit() else 0
    return status, _fields(lines[1:])


def _fields(lines):
    fields = {}
    for line in lines:
        name, _, value = line.partition(":")
        name, value = name.strip().lower(), value.strip()
        fields[name] = f"{fields[name]}, {value}" if name in fields else value
    return fields


def read_until_close(sock, timeout=None, limit=None, data=b""):
    """`data` and everything the peer sends on `sock` until it closes (or
    resets), `timeout` seconds pass without data, or `limit` bytes have
    come."""
    if timeout is not None:
        sock.settimeout(timeout)
    try:
        while limit is None or len(data) < limit:
            block = sock.recv(65536)
            if not block:
                break
            data += block
    except (socket.timeout, ConnectionResetError):
        pass
    return data


class Connection:
    """One client connection to `port` on `host`, from the local address
    `source` when given (any 127.x address on loopback); bytes read past one
    response stay buffered for the next."""

    def __init__(self, port, host="127.0.0.1", timeout=30, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buffered = b""

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def _more(self):
        block = self.sock.recv(65536)
        if not block:
            raise ConnectionError(f"the peer closed the connection; read so far: {self.buffered[:200]!r}")
        self.buffered += block

    def _take(self, count):
        while len(self.buffered) < count:
            self._more()
        taken, self.buffered = self.buffered[:count], self.buffered[count:]
        return taken

    def _line(self):
        while b"\r\n" not in self.buffered:
            self._more()
        line, _, self.buffered = self.buffered.partition(b"\r\n")
        return line

    def read_response(self, head_request=False):
        """Reads one response by its framing. Raises ConnectionError when the
        peer closes before the response is complete."""
        while b"\r\n\r\n" not in self.buffered:
            self._more()
        head_bytes, _, self.buffered = self.buffered.partition(b"\r\n\r\n")
        raw = head_bytes + b"\r\n\r\n"
        head = head_bytes.decode("latin-1")
        status, headers = parse_head(head)
        response = Response(status, head, headers)
        if head_request or status < 200 or status in NO_BODY_STATUSES:
            pass
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            raw += self._read_chunked(response)
        elif "content-length" in headers:
            response.body = self._take(int(headers["content-length"]))
            raw += response.body
        else:
            response.body = self.read_until_close()
            raw += response.body
        response.raw = raw
        return response

    def _read_chunked(self, response):
        raw = b""
        while True:
            size_line = self._line()
            raw += size_line + b"\r\n"
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            data = self._take(size + 2)
            raw += data
            response.body += data[:-2]
        trailer_lines = []
        while (line := self._line()) != b"":
            raw += line + b"\r\n"
            trailer_lines.append(line.decode("latin-1"))
        response.trailers = _fields(trailer_lines)
        return raw + b"\r\n"

    def read_until_close(self, timeout=None, limit=None):
        """Everything left until the peer closes; see read_until_close()."""
        data, self.buffered = self.buffered, b""
        return read_until_close(self.sock, timeout, limit, data)

    def closed(self, timeout=30):
        """True once the peer closes (or resets) the connection; False when
        it sends a byte instead."""
        if self.buffered:
            return False
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def exchange(self, data, head_request=False):
        self.send(data)
        return self.read_response(head_request)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def port_of(target):
    """A port number, or the port of a proxy or peer object."""
    return target if isinstance(target, int) else target.port


def exchange(target, data, until_close=False, shut=False, timeout=30):
    """Sends `data` (text or bytes) to `target` (a port, a proxy or a peer) on
    a fresh connection. Returns the first response read by its framing, or,
    with `until_close`, the raw bytes that came until the peer closed.
    `shut` ends the sending side once the data is out."""
    with Connection(port_of(target), timeout=timeout) as connection:
        connection.send(data)
        if shut:
            connection.shutdown_write()
        if until_close:
            return connection.read_until_close()
        return connection.read_response()


def get(target, url, headers=""):
    """GET `url` (absolute form, Host: x) on a fresh connection that ends
    with the answer; `headers` are extra header lines, each ending in CRLF."""
    return exchange(target, f"GET {url} HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n\r\n")


def split_response(raw):
    """(header text, body bytes) of the first response in raw bytes."""
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def dechunk(raw):
    """(data, whole) of a chunked body as bytes: the data of the chunks that
    arrived whole, and whether the last chunk came."""
    data, rest = b"", raw
    while b"\r\n" in rest:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return data, True
        if len(rest) < size + 2 or rest[size:size + 2] != b"\r\n":
            # The chunk's data are there: the line end that closes it comes
            # with the next size.
            if len(rest) >= size:
                data += rest[:size]
            break
        data, rest = data + rest[:size], rest[size + 2:]
    return data, False


def status_lines(data):
    """The status lines of every response in raw bytes, in order."""
    return [line for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.")]


def proxy_connection(proxy, timeout=60):
    """A standard-library client connection to the proxy."""
    return http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)


def fetch(proxy, url, method="GET", body=None, headers=None, timeout=60):
    """One request through the proxy by the standard-library client on a
    fresh connection; returns (status, headers dict with lower-case names,
    body)."""
    connection = proxy_connection(proxy, timeout)
    try:
        connection.request(method, url, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data
    finally:
        connection.close()
