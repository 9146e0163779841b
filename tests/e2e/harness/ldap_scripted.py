"""A directory server played by hand (BER written here), for the answers
slapd never gives: silence, garbage, a connection closed mid-search,
floods of entries and oversized or control-byte values.

  ScriptedDirectory("flood", count=5000) as server: server.port
Binds as SERVICE_DN succeed, every other bind is refused (49); searches are
answered as the mode says."""
import os
import socket

from harness.scripted import ScriptedPeer
from harness.slapd import SERVICE_DN, SUFFIX


def _length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def integer(tag, value):
    return tlv(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def octets(value):
    return tlv(0x04, value if isinstance(value, bytes) else value.encode())


def message(msgid, op):
    return tlv(0x30, integer(0x02, msgid) + op)


def result(tag, code):
    return tlv(tag, integer(0x0A, code) + octets(b"") + octets(b""))


def entry(dn, attributes):
    items = b"".join(tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
                     for name, values in attributes)
    return tlv(0x64, octets(dn) + tlv(0x30, items))


def read_message(conn):
    """(message id, operation tag, operation content) of one request, or None
    at the end of the connection."""
    def take(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    try:
        head = take(2)
        length = head[1]
        if length & 0x80:
            length = int.from_bytes(take(length & 0x7F), "big")
        body = take(length)
    except EOFError:
        return None
    id_length = body[1]
    msgid = int.from_bytes(body[2:2 + id_length], "big")
    rest = body[2 + id_length:]
    op_length = rest[1]
    start = 2
    if op_length & 0x80:
        start += op_length & 0x7F
    return msgid, rest[0], rest[start:]


def bind_name(content):
    # version INTEGER, name OCTET STRING, ...
    version_length = content[1]
    rest = content[2 + version_length:]
    length = rest[1]
    return rest[2:2 + length].decode(errors="replace")


class ScriptedDirectory(ScriptedPeer):
    MODES = ("silent", "garbage", "close", "close-mid-search", "flood", "huge")

    def __init__(self, mode, count=5000):
        assert mode in self.MODES
        self.mode = mode
        self.count = count
        self.held = []
        super().__init__(threaded=True, timeout=60)

    def handle(self, conn):
        while not self.stopping:
            request = read_message(conn)
            if request is None:
                return
            msgid, op, content = request
            if self.mode == "silent":
                self.held.append(conn)
                while not self.stopping and conn.recv(4096):
                    pass
                return
            if self.mode == "garbage":
                conn.sendall(b"\x30\x84\x7f\xff\xff\xff" + os.urandom(64))
                continue
            if self.mode == "close":
                conn.shutdown(socket.SHUT_RDWR)
                return
            if op == 0x60:  # bind
                code = 0 if bind_name(content) == SERVICE_DN else 49
                conn.sendall(message(msgid, result(0x61, code)))
            elif op == 0x63:  # search
                self.search(conn, msgid)
            elif op == 0x42:  # unbind
                return

    def search(self, conn, msgid):
        if self.mode == "close-mid-search":
            conn.sendall(message(msgid, entry(f"uid=alice,ou=people,{SUFFIX}",
                                               [("uid", [b"alice"])]))[:20])
            conn.shutdown(socket.SHUT_RDWR)
            return
        if self.mode == "flood":
            batch = b"".join(message(msgid, entry(f"uid=u{i},ou=people,{SUFFIX}",
                                                  [("uid", [b"alice"])]))
                             for i in range(self.count))
            try:
                conn.sendall(batch)
            except OSError:
                return
        elif self.mode == "huge":
            conn.sendall(message(msgid, entry(f"uid=alice,ou=people,{SUFFIX}",
                                              [("uid", [b"alice\x01\x02", b"a" * 600])])))
            try:
                conn.sendall(message(msgid, entry(f"uid=big,ou=people,{SUFFIX}",
                                                  [("uid", [b"b" * (2 << 20)])])))
            except OSError:
                return
        conn.sendall(message(msgid, result(0x65, 0)))

    def close(self):
        for conn in self.held:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().close()
