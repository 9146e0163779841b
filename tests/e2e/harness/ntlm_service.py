"""A scripted NTLM authentication service, as the proxy's access section
reaches it ("ntlmhost", "ntlmport"): a type 1 message gets 407 keep-alive
with a fixed type 2 challenge; a type 3 naming a listed user gets 200 naming
the user in Proxy-Authenticate (and the user's directory information in
Location); anything else gets 407 and a close. It records every request it
receives with the number of the connection it came on.

`mode` makes it hostile: "silent" never answers, "garbage" answers bytes
that are no HTTP, "close" closes at once, "huge-user" names a user of 4 KiB,
"control-user" a user with a control byte."""
import base64
import struct
import threading
import time

from harness.scripted import ScriptedPeer

NTLMSSP = b"NTLMSSP\0"
UNICODE, NTLM, TARGET_INFO = 0x1, 0x200, 0x800000
CHALLENGE = b"\x01\x23\x45\x67\x89\xab\xcd\xef"


def type2():
    target_info = b"\0\0\0\0"  # MsvAvEOL only
    flags = UNICODE | NTLM | TARGET_INFO
    head = (NTLMSSP + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) +
            struct.pack("<I", flags) + CHALLENGE + b"\0" * 8 +
            struct.pack("<HHI", len(target_info), len(target_info), 48))
    return head + target_info


TYPE2 = "NTLM " + base64.b64encode(type2()).decode()


def message(credential):
    """(type, bytes) of an NTLM message in a Proxy-Authorization value."""
    try:
        scheme, token = credential.split(" ", 1)
        data = base64.b64decode(token.strip(), validate=True)
    except (ValueError, base64.binascii.Error):
        return 0, b""
    if not data.startswith(NTLMSSP) or len(data) < 12:
        return 0, data
    return struct.unpack("<I", data[8:12])[0], data


def type3_user(data):
    """The user name a type 3 message carries."""
    if len(data) < 64:
        return None
    length, _, offset = struct.unpack("<HHI", data[36:44])
    flags = struct.unpack("<I", data[60:64])[0]
    raw = data[offset:offset + length]
    try:
        return raw.decode("utf-16-le") if flags & UNICODE else raw.decode("latin-1")
    except UnicodeDecodeError:
        return None


class NtlmService(ScriptedPeer):
    def __init__(self, users=("alice",), mode="normal"):
        self.users = set(users)
        self.mode = mode
        self.lock = threading.Lock()
        self.received = []  # (connection number, request head)
        self.connections = 0
        super().__init__(threaded=True, timeout=30)

    def heads(self):
        with self.lock:
            return list(self.received)

    def handle(self, conn):
        with self.lock:
            self.connections += 1
            number = self.connections
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                block = conn.recv(65536)
                if not block:
                    return
                data += block
            head, data = data.split(b"\r\n\r\n", 1)
            text = head.decode("latin-1")
            with self.lock:
                self.received.append((number, text))
            if not self.answer(conn, text):
                return

    def answer(self, conn, text):
        """Answers one request; False when the connection ends."""
        if self.mode == "silent":
            time.sleep(60)
            return False
        if self.mode == "garbage":
            conn.sendall(b"\x00\x01garbage without a status line\r\n\r\n")
            return False
        if self.mode == "close":
            return False
        fields = {}
        for line in text.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        kind, data = message(fields.get("proxy-authorization", ""))
        if kind == 1:
            conn.sendall(f"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         f"Proxy-Authenticate: {TYPE2}\r\nContent-Length: 0\r\n"
                         f"Connection: Keep-Alive\r\n\r\n".encode())
            return True
        user = type3_user(data) if kind == 3 else None
        if user in self.users:
            if self.mode == "huge-user":
                user = "u" * 4096
            elif self.mode == "control-user":
                user = user + "\x01x"
            conn.sendall(f"HTTP/1.1 200 OK\r\nProxy-Authenticate: {user}\r\n"
                         f"Location: uid={user},ou=people,dc=test,dc=local;staff\r\n"
                         f"Content-Length: 0\r\n\r\n".encode("latin-1"))
            return True
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
                     b"Connection: close\r\n\r\n")
        return False


def type1():
    """A client's negotiate message."""
    flags = UNICODE | NTLM
    return "NTLM " + base64.b64encode(NTLMSSP + struct.pack("<II", 1, flags) +
                                      struct.pack("<HHI", 0, 0, 0) * 2).decode()


def type3(user, scheme="NTLM"):
    """A client's authenticate message naming `user` (its responses are
    dummies: the scripted service checks the name only)."""
    name = user.encode("utf-16-le")
    response = b"\x11" * 24
    offset = 64
    fields = b""
    payload = b""
    for blob in (response, response, b"", name, b""):  # LM, NT, domain, user, workstation
        fields += struct.pack("<HHI", len(blob), len(blob), offset + len(payload))
        payload += blob
    head = NTLMSSP + struct.pack("<I", 3) + fields + struct.pack("<HHI", 0, 0, offset + len(payload))
    head += struct.pack("<I", UNICODE | NTLM)
    assert len(head) == offset
    return f"{scheme} " + base64.b64encode(head + payload).decode()


def browse(proxy_url, page_url, env=None, user=None, password=None):
    """(status, text) of a page chromium loads through the proxy, or None
    when chromium or playwright-core is missing."""
    import json
    import os
    import pathlib
    import shutil
    import subprocess
    here = pathlib.Path(__file__).resolve().parent.parent
    modules = here / "web" / "browser" / "node_modules"
    if not (shutil.which("chromium") and shutil.which("node") and
            (modules / "playwright-core").is_dir()):
        return None
    args = ["node", str(here / "auth" / "browser_auth.js"), proxy_url, page_url]
    if user:
        args += [user, password]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120,
                          env=dict(env or os.environ, NODE_PATH=str(modules)))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    return seen["status"], seen["text"]
