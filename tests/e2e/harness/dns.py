"""Name resolution for the end-to-end tests: dnsmasq serving test zones, a
resolver that never answers, and a proxy that resolves through them.

The glibc resolver takes no port in resolv.conf, so each server listens on
port 53 of a loopback address of its own (127.53.x.y, chosen per run). The
proxy sees them through a mount namespace of its own in which a resolv.conf
(and, when given, a hosts file) of the test is bound over the machine's:
nothing else on the machine changes, and the proxy keeps the machine's
loopback for its other peers.

  with Dnsmasq(["host-record=a.test,127.0.0.1"]) as dns:
      resolve_through(proxy, dns.address)      # before proxy.start()
      ... dns.queries() -> names asked for (A records), in order
"""
import random
import re
import shutil
import socket
import threading

from harness.peers import Peer
from harness.quillvane import wait_for

DNSMASQ = "/usr/sbin/dnsmasq"
QUERY_LINE = re.compile(r"query\[A\] (\S+) from ")


def spare_address():
    """A loopback address whose port 53 nothing uses right now."""
    for _ in range(100):
        address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((address, 53))
            except OSError:
                continue
        return address
    raise RuntimeError("no spare loopback address for a name server")


class Dnsmasq(Peer):
    """dnsmasq answering only from `records` (dnsmasq.conf lines such as
    "host-record=..." or "address=/x/127.0.0.1"), logging every query."""

    def __init__(self, records, directory=None):
        super().__init__(directory)
        self.records = list(records)
        self.address = spare_address()
        self.log_path = self.dir / "dnsmasq.log"

    def start(self):
        config = self.dir / "dnsmasq.conf"
        config.write_text("\n".join([
            "port=53", f"listen-address={self.address}", "bind-interfaces", "no-resolv",
            "no-hosts", "no-poll", "user=root", "log-queries", f"log-facility={self.log_path}",
            f"pid-file={self.dir / 'dnsmasq.pid'}", *self.records]) + "\n")
        self.spawn([DNSMASQ, "--keep-in-foreground", f"--conf-file={config}"])
        wait_for(lambda: self.proc.poll() is not None or "started" in self.log_text(), 30,
                 what="dnsmasq start-up")
        if self.proc.poll() is not None:
            raise RuntimeError(f"dnsmasq exited: {(self.dir / 'dnsmasq.out').read_text()}")
        return self

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def queries(self):
        """The names asked for so far (A queries), in order."""
        return QUERY_LINE.findall(self.log_text())


class UdpNameServer:
    """A name server played by the test on UDP port 53 of a spare loopback
    address: every query that arrives goes to `received(query, peer)`.
    Serves from `with` to its end."""

    def __init__(self):
        self.address = spare_address()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def received(self, query, peer):
        raise NotImplementedError

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received(query, peer)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.sock.close()


class SilentResolver(UdpNameServer):
    """A name server that reads queries and never answers; `asked` is set
    once the first query has arrived."""

    def __init__(self):
        super().__init__()
        self.asked = threading.Event()

    def received(self, query, peer):
        self.asked.set()


def resolve_through(proxy, nameserver, timeout=2, hosts=None):
    """Makes `proxy` (not started yet) resolve names through `nameserver`
    only, giving up on a silent server after `timeout` seconds; `hosts`
    (name -> address) replaces the machine's hosts file for it."""
    resolv = proxy.dir / "resolv.conf"
    resolv.write_text(f"nameserver {nameserver}\noptions timeout:{timeout} attempts:1\n")
    binds = [(resolv, "/etc/resolv.conf")]
    if hosts is not None:
        hosts_file = proxy.dir / "hosts"
        hosts_file.write_text("127.0.0.1 localhost\n" +
                              "".join(f"{address} {name}\n" for name, address in hosts.items()))
        binds.append((hosts_file, "/etc/hosts"))
    mounts = " && ".join(f"mount --bind {source} {target}" for source, target in binds)
    # The same process all the way (unshare and sh exec): the proxy keeps the
    # pid the runner started, and its signals.
    wrapper = proxy.dir / "in-namespace.sh"
    wrapper.write_text("#!/bin/sh\n"
                       f"exec {shutil.which('unshare')} --mount --propagation private "
                       f"/bin/sh -c '{mounts} && exec \"$0\" \"$@\"' {proxy.binary} \"$@\"\n")
    wrapper.chmod(0o755)
    proxy.binary = str(wrapper)
    return proxy
