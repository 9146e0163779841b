"""A name server played by the test, for the answers no real server gives:
truncated replies, compression loops, repeated records, silence. It listens
for UDP on port 53 of a spare loopback address (nothing listens there for
TCP, so a resolver that retries a truncated answer over TCP is refused) and
answers each query with what `answer(name, query)` returns: reply bytes, or
None to stay silent. The replies are built with the helpers below.

  def answer(name, query):
      return mx_reply(query, [(10, "shopping")])
  with ScriptedDns(answer) as dns:
      resolve_through(proxy, dns.address)   # harness.dns
      ... dns.asked(name) -> how many queries named it
"""
import struct
import threading
import time
from collections import Counter

from harness.dns import UdpNameServer

TYPE_MX = 15


def encode_name(name):
    """A name as uncompressed labels."""
    out = b""
    for label in name.split(".") if name else []:
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def question(query):
    """(name, end offset of the question) of a query message."""
    labels, at = [], 12
    while query[at]:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("latin-1"))
        at += 1 + length
    return ".".join(labels), at + 5


def mx_reply(query, records=(), rcode=0, truncated=False, cut=0, raw_records=()):
    """The reply to `query` with MX `records` ((preference, exchange name)
    pairs) owned by the question's name; `raw_records` are (type, data)
    pairs added as they stand; `truncated` sets the TC bit; `cut` drops that
    many bytes from the end."""
    _, end = question(query)
    answers = [(TYPE_MX, struct.pack("!H", preference) + encode_name(exchange))
               for preference, exchange in records] + list(raw_records)
    flags = 0x8180 | rcode | (0x0200 if truncated else 0)
    head = query[:2] + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0)
    body = query[12:end]
    for record_type, data in answers:
        body += b"\xc0\x0c" + struct.pack("!HHIH", record_type, 1, 300, len(data)) + data
    reply = head + body
    return reply[:len(reply) - cut] if cut else reply


def looping_mx_reply(query):
    """A reply whose MX exchange name is a compression pointer to itself."""
    _, end = question(query)
    pointer_at = end + 12 + 2  # the record's head, then its preference
    data = struct.pack("!H", 10) + struct.pack("!H", 0xC000 | pointer_at)
    return mx_reply(query, raw_records=[(TYPE_MX, data)])


class ScriptedDns(UdpNameServer):
    def __init__(self, answer, delay=0.0):
        super().__init__()
        self.answer = answer
        self.delay = delay
        self.counts = Counter()
        self.lock = threading.Lock()

    def received(self, query, peer):
        try:
            name, _ = question(query)
        except (IndexError, UnicodeDecodeError):
            return
        with self.lock:
            self.counts[name.lower()] += 1
        reply = self.answer(name.lower(), query)
        if reply is None:
            return
        if self.delay:
            threading.Timer(self.delay, self._send, (reply, peer)).start()
        else:
            self._send(reply, peer)

    def _send(self, reply, peer):
        try:
            self.sock.sendto(reply, peer)
        except OSError:
            pass

    def asked(self, name):
        """How many queries named `name` so far."""
        with self.lock:
            return self.counts[name.lower()]

    def __exit__(self, *exc):
        # No new query, and a delayed reply is sent before the socket goes.
        self.running = False
        self.thread.join()
        time.sleep(self.delay)
        super().__exit__(*exc)
