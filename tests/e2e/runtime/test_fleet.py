"""A fleet of three proxies on three hosts: network namespaces made and
removed here, joined on a private /24 that exists only inside them (a bridge
in `master`, veth pairs to `a` and `b`, no default route). `master` has the
web-interface login, CARP over all three members and nginx as the origin;
`a` and `b` are its synchronisation slaves (-M master:port -I 5 -W file
-E network -H a|b). Clients run in `master` and go through the master.

Shown: an edit saved on the master's web interface is in force on `a` and
`b` within one interval; 2,000 requests from 20 clients while `b` is stopped
with SIGTERM all get 200 with the right bytes, and `b`'s share moves to the
others (the CARP skip of a member that refuses, the request that finds it
refusing sent to the next member by hash, the draining SIGTERM)."""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import textwrap
import time

import pytest

from harness import processes
from harness.config import document, entry, general_section, section
from harness.interface import ADMIN, PASSWORD
from harness.peers import Nginx
from harness.quillvane import Quillvane, wait_for

INTERVAL = 5
REQUESTS, CLIENTS, LOAD_SECONDS = 2000, 20, 60

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"),
                                reason="network namespaces need root and iproute2")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


class Fleet:
    """The namespaces, their links and addresses; removed by `remove`."""

    def __init__(self):
        tag = f"{os.getpid() % 10000}{random.randrange(100):02d}"
        self.names = {host: f"qv{host}{tag}" for host in ["master", "a", "b"]}
        self.subnet = f"10.{random.randrange(200, 250)}.{random.randrange(256)}"
        self.address = {"master": f"{self.subnet}.1", "a": f"{self.subnet}.2", "b": f"{self.subnet}.3"}
        self.made = []

    def make(self):
        master = self.names["master"]
        for host, name in self.names.items():
            ip("netns", "add", name)
            self.made.append(name)
            # Host names as the other hosts know them (bound over /etc/hosts
            # by "ip netns exec").
            etc = f"/etc/netns/{name}"
            os.makedirs(etc, exist_ok=True)
            with open(f"{etc}/hosts", "w") as hosts:
                hosts.write("127.0.0.1 localhost\n" + "".join(
                    f"{self.address[other]} {other}\n" for other in self.address))
            ip("-n", name, "link", "set", "lo", "up")
        ip("-n", master, "link", "add", "fleet", "type", "bridge")
        ip("-n", master, "addr", "add", f"{self.address['master']}/24", "dev", "fleet")
        ip("-n", master, "link", "set", "fleet", "up")
        for host in ["a", "b"]:
            inside = f"to{host}"
            ip("link", "add", inside, "netns", master, "type", "veth",
               "peer", "name", "eth0", "netns", self.names[host])
            ip("-n", master, "link", "set", inside, "master", "fleet")
            ip("-n", master, "link", "set", inside, "up")
            ip("-n", self.names[host], "addr", "add", f"{self.address[host]}/24", "dev", "eth0")
            ip("-n", self.names[host], "link", "set", "eth0", "up")

    def remove(self):
        for name in self.made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)

    def run(self, host, *command, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.names[host], *command],
                              capture_output=True, timeout=120, **kwargs)


class HostProxy(Quillvane):
    """A quillvane in one of the fleet's namespaces, listening on its
    address there. "ip netns exec" runs the program in its own place, so
    signals reach it by the process's pid."""

    def __init__(self, directory, fleet, host, port, **kwargs):
        super().__init__(directory, listen=False, **kwargs)
        self.wrapper = ["ip", "netns", "exec", fleet.names[host]]
        self.address = fleet.address[host]
        self.extra_args += ["-L", f"{self.address}:{port}", "-H", host]
        self.port = port

    def program_pid(self):
        return self.proc.pid


def fleet_config(fleet, port):
    # Members by their host names, which each proxy also has as -H: the CARP
    # hash of a member's own share is made with its own name.
    members = ["master", "a", "b"]
    everyone = f"{fleet.subnet}.1-{fleet.subnet}.254"
    allow = entry("access", "allow", comment="the fleet", iprange=everyone, permissions=127,
                  interfaceuser=ADMIN, interfacepassword=PASSWORD)
    rules = [entry("forward", "rule", enabled=True, comment=f"member {member}", proxy=member,
                   port=port, type=0, protocols=7) for member in members]
    return document(general_section(), section("access", allow, allowfirst=True),
                    section("forward", *rules, enabled=True, carp=True),
                    section("url-filtering", enabled=True, allowfirst=False))


LOAD = textwrap.dedent("""
    # Clients in the master's namespace: REQUESTS GETs, CLIENTS at a time,
    # through the master; each body checked against its digest.
    import hashlib, http.client, json, sys, threading, time
    proxy, port, url, digest, requests, clients, seconds, progress = sys.argv[1:]
    port, requests, clients, seconds = int(port), int(requests), int(clients), float(seconds)
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    taken, results = [0], []
    def client():
        while time.monotonic() < deadline:
            with lock:
                if taken[0] >= requests:
                    return
                taken[0] += 1
                number = taken[0]
            try:
                connection = http.client.HTTPConnection(proxy, port, timeout=30)
                connection.request("GET", f"{url}?n={number}")
                response = connection.getresponse()
                body = response.read()
                connection.close()
                outcome = [number, response.status, hashlib.sha256(body).hexdigest() == digest]
            except OSError as error:
                outcome = [number, 0, str(error)]
            with lock:
                results.append(outcome)
                if len(results) % 50 == 0:
                    with open(progress, "w") as out:
                        out.write(str(len(results)))
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(results))
""")


def direct_records(proxy, marker="?n="):
    """The numbers of the load's requests that `proxy` fetched from the origin."""
    if not proxy.access_log.exists():
        return set()
    found = set()
    for line in proxy.access_log.read_text().splitlines():
        match = re.search(r"\?n=(\d+) \S+ DIRECT/", line)
        if match:
            found.add(int(match.group(1)))
    return found


PORT = 3128  # every proxy's, each on its own host


class Running:
    """The fleet with its origin and proxies, for the tests of this file."""

    def __init__(self, fleet, directory):
        self.fleet = fleet
        self.dir = directory
        self.started = []
        self.nginx = Nginx(directory / "nginx")
        conf = self.nginx.dir / "nginx.conf"
        conf.write_text(conf.read_text().replace(f"127.0.0.1:{self.nginx.port}",
                                                 f"{fleet.address['master']}:{self.nginx.port}"))
        self.body = os.urandom(1024)
        (self.nginx.www / "fleet.bin").write_bytes(self.body)
        (self.nginx.www / "edited.txt").write_text("not refused\n")
        self.origin = f"http://{fleet.address['master']}:{self.nginx.port}"
        self.proxies = {}

    def start(self):
        self.nginx.spawn(["ip", "netns", "exec", self.fleet.names["master"], "/usr/sbin/nginx",
                          "-p", f"{self.nginx.dir}/", "-c", "nginx.conf", "-e", "error.log"])
        self.started.append(self.nginx)
        wait_for(lambda: self.fleet.run("master", "curl", "-sf", "-o", "/dev/null",
                                        self.origin + "/fleet.bin").returncode == 0, what="nginx")
        login = self.dir / "master-login"
        login.write_text(f"{ADMIN}:{PASSWORD}\n")
        login.chmod(0o600)
        master = HostProxy(self.dir / "master", self.fleet, "master", PORT,
                           config=fleet_config(self.fleet, PORT))
        self.started.append(master)
        master.start()
        self.proxies["master"] = master
        for host in ["a", "b"]:
            slave = HostProxy(self.dir / host, self.fleet, host, PORT,
                              config=document(general_section()),
                              args=["-M", f"master:{PORT}", "-I", str(INTERVAL), "-W", str(login),
                                    "-E", "network"])
            self.started.append(slave)
            slave.start()
            self.proxies[host] = slave

    def stop(self):
        for peer in reversed(self.started):
            peer.stop()

    def curl(self, host, target, *args, via=None):
        """curl run on `host` through the proxy at `via` (that host's own by default)."""
        via = via or self.fleet.address[host]
        done = self.fleet.run(host, "curl", "-sS", "-m", "30", "-x", f"http://{via}:{PORT}",
                              *args, target)
        assert done.returncode == 0, done.stderr
        return done.stdout.decode("utf-8", "replace")

    def refused_by(self, host, path):
        """True when the proxy on `host` refuses `path` to a client in `master`."""
        return self.curl("master", self.origin + path,
                         via=self.fleet.address[host]) != "not refused\n"


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    fleet = Fleet()
    running = None
    try:
        fleet.make()
        running = Running(fleet, tmp_path_factory.mktemp("fleet"))
        running.start()
        yield running
    finally:
        if running:
            running.stop()
        fleet.remove()


def test_an_edit_on_the_master_is_in_force_on_every_member_within_an_interval(running):
    for host in ["a", "b"]:
        assert "sync: synchronized local configuration file" in running.proxies[host].log_text()
    interface = "http://quillvane.invalid"
    jar = str(running.dir / "cookies")
    running.curl("master", interface + "/stats", "-c", jar, "-e", interface + "/stats",
                 "--data-urlencode", f"username={ADMIN}", "--data-urlencode", f"password={PASSWORD}")
    token = re.search(r'name="token" value="([0-9a-f]+)"',
                      running.curl("master", interface + "/stats", "-b", jar)).group(1)
    for host in ["master", "a", "b"]:
        assert not running.refused_by(host, "/edited.txt"), host
    fields = (f"token={token}&section=url-filtering&subsection=deny&action=add&F0=true"
              f"&F1=edited&F2=&F3=&F4=&F5=%5E%2Fedited&F6=&F7=")
    answer = running.curl("master", interface + "/config", "-b", jar, "-e", interface + "/config",
                          "-d", fields)
    assert "Changed in the running configuration" in answer
    edited = time.monotonic()
    master = running.proxies["master"]
    answer = running.curl("master", interface + "/save", "-b", jar, "-e", interface + "/save",
                          "-d", f"filename={master.config}&token={token}")
    assert "File saved" in answer
    assert running.refused_by("master", "/edited.txt")
    for host in ["a", "b"]:
        wait_for(lambda: running.refused_by(host, "/edited.txt"), timeout=INTERVAL + 15,
                 what=f"the edit on {host}")
        # The file is written once the sections took the document.
        wait_for(lambda: b"^/edited" in running.proxies[host].config.read_bytes(), timeout=10,
                 what=f"the file of {host}")
    assert time.monotonic() - edited < INTERVAL + 15


def test_a_member_stopped_with_sigterm_under_load_costs_no_request(running):
    master, a, b = (running.proxies[host] for host in ["master", "a", "b"])
    progress = running.dir / "progress"
    script = running.dir / "load.py"
    script.write_text(LOAD)
    load = subprocess.Popen(processes.ended_with_parent(
        ["ip", "netns", "exec", running.fleet.names["master"], "/usr/bin/python3", str(script),
         running.fleet.address["master"], str(PORT), running.origin + "/fleet.bin",
         hashlib.sha256(running.body).hexdigest(), str(REQUESTS), str(CLIENTS), str(LOAD_SECONDS),
         str(progress)]), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: progress.exists() and int(progress.read_text() or 0) >= REQUESTS // 4,
                 timeout=LOAD_SECONDS, what="a quarter of the load")
        stopped = b.stop()
        out, err = load.communicate(timeout=LOAD_SECONDS + 60)
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()
    assert stopped == 0
    results = json.loads(out)
    assert len(results) == REQUESTS, (len(results), err[-2000:])
    bad = [r for r in results if r[1] != 200 or r[2] is not True]
    assert not bad, (len(bad), bad[:10])

    # Every request was fetched from the origin by exactly one member; b
    # fetched its share until it stopped, the others the rest.
    wait_for(lambda: sum(len(direct_records(p)) for p in [master, a, b]) >= REQUESTS,
             timeout=30, what="the access-log records")
    fetched = {host: direct_records(proxy) for host, proxy in running.proxies.items()}
    assert sum(len(numbers) for numbers in fetched.values()) == REQUESTS
    assert set().union(*fetched.values()) == set(range(1, REQUESTS + 1))
    sizes = {host: len(numbers) for host, numbers in fetched.items()}
    assert 0 < sizes["b"] < REQUESTS // 3 // 2, sizes
    assert sizes["master"] > REQUESTS // 3 and sizes["a"] > REQUESTS // 3, sizes
