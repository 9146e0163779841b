#!/usr/bin/env python3
"""Throughput, latency and memory comparison of quillvane with other forward
proxies and the direct path, all on loopback in one run (not a test: it
prints figures). Run it through scripts/bench.sh, which builds the release
binary and checks the tools.

Origin: nginx (1 KiB, 64 KiB and 1 MiB files; a large file behind port 443
for the CONNECT tunnel). Paths compared: direct, quillvane with a realistic policy
(access rule, ten URL-filter entries, access log), and squid, tinyproxy and
privoxy as plain forward proxies (no cache, access log on) when installed.

Figures: requests/s and p50/p99 latency for 1 KiB keep-alive (50
connections), 1 KiB with a new connection per request (50) and 64 KiB
keep-alive (50), MB/s for
1 MiB (10 connections), CONNECT tunnel MB/s, and resident memory idle and
with 2,000 idle keep-alive clients (--idle-clients), and per client for 500
clients whose request header is not whole yet (--pending-clients). Each
quillvane figure is printed as a ratio to the best other proxy and to the
direct path, and checked against the targets. Then 1 KiB keep-alive with
50 and with 10,000 connections on every path (descriptor limits raised to
the hard limit), in their steady state: bench_clients (release build) opens
the connections a few hundred at a time, waits until each had an answer,
warms up, then measures, so that no figure counts the opening of the
connections (a full listen queue and the clients' connection retries);
requests/s against the same path's 50-connection figure, p99, and the
resident memory the load adds per client (quillvane keeps 256 idle
upstream connections for it, as its log advises at this load: the loops
begin up to 128 requests at once). `--only clients` runs this
section by itself, beside the build given --baseline-bin (when given), and
first prints each quillvane build's memory per held keep-alive client and
per client whose header is not whole yet.

Hashed logins: quillvane with a user whose password is stored as a yescrypt
hash (milliseconds to check), the 50 keep-alive clients without credentials
alone and beside 4 keep-alive clients that send that user's credentials on
every request; their p99 beside the 4 must stay within twice their p99
alone. `--only hashed-logins` runs this section by itself.

URL blacklist: bench_blacklist (release build) writes generated lists of
1,000,000 domains and 100,000 urls lines in ten categories and prints their
load time, the resident memory they add and the cost of checking a
four-label host against all ten categories (processor time); then 1 KiB
keep-alive through two proxies that differ only in the blacklist being on or
off, in turns, compared by CPU time per request.
`--only blacklist` runs this section by itself.

Directory (LDAP): slapd with 10,000 users and 1,000 groups (groupOfNames
of 10 members); the proxy's bulk load of them at start-up (time, and the
memory the DN cache holds per user, from the proxy's own log line), then,
with the password cache off (-P 0:0), 50 keep-alive clients logging in as
50 directory users in turn (every request a bind; each client pausing
140 ms between requests, so a little over 300 logins/s) beside 50 other clients
without credentials, whose 1 KiB p99 is compared with the same load alone.
`--only ldap` runs this section by itself (slapd from the slapd package).

External parsers: 1 KiB keep-alive (50 connections) through a proxy whose
response parser is `cat` (a child process for every response, its output
no header block, so the response goes on unchanged); then other clients'
1 KiB requests alone and beside 8 clients whose requests each wait for a
parser that sleeps 2 s (chosen by a profile rule), on one proxy: their p99
beside the sleepers must stay within 1.5 times their p99 alone.
`--only parsers` runs this section by itself.

Rule sets: 1 KiB keep-alive through proxies that differ only in their rule
lists, in turns, compared by CPU time per request: 10, 1,000 and 5,000
URL-filter deny entries (host, path and combined patterns), and 10 against
1,000 entries in each of the header filter, the MIME filter and the keyword
list, and 10, 1,000 and 5,000 rewrite rules (both headers) with as many
redirect rules. Each list runs twice: as written (every pattern in the one-pass
pre-filter) and with every pattern wrapped so that the multi-matcher does
not take it, which scans the list entry by entry as before the pre-filter.
`--only rules` runs this section by itself.

Prefetch: the CPU time of a 1 MiB text/html page through a proxy whose
prefetcher reads it (img src and a href rules, a queue that takes nothing,
so the fetches it would start are left out) against the prefetcher off, for
a page that may not be stored and one stored under a new URL every request.
`--only prefetch` runs this section by itself.

Hits: quillvane and squid with their memory caches, 1 KiB, 64 KiB and 1 MiB
hits, and quillvane's 64 KiB range of a 100 MiB copy against its 64 KiB
hit (CPU time per answer); 1 KiB stored misses (a new URL every request),
beside an earlier build given --baseline-bin. `--only hits` runs this
section by itself.

Negotiate and NTLM: an MIT KDC on loopback (realm BENCH.LOCAL, a keytab for
HTTP/localhost); 50 clients each logging in with a Negotiate ticket on a new
connection per request, against 50 logging in with Basic (a password held
in the rule) on the same proxy; target 200 Negotiate logins/s and a p99
within twice Basic's. The ticket is one AP-REQ that curl made, sent again
and again, so the proxy runs without a replay cache for this load
(KRB5RCACHETYPE=none); every login still runs the whole acceptance. Then
300 NTLM handshakes (type 1, the service's challenge, type 3, each on a new
connection) through the scripted service of the tests: the proxy's CPU time
per handshake, target 2 ms. `--only negotiate` runs this section by itself
(krb5-kdc, krb5-admin-server and krb5-user).

Keep-alive costs: 1 KiB keep-alive (50 connections) through quillvane, the
build given --baseline-bin (when given) and the other proxies, in turns,
three rounds; the medians of requests/s, p99, CPU time, context switches
and system calls per request (perf stat's count of the proxy's system
calls, when perf may count them); quillvane's CPU time against half the
best other proxy's. `--only keepalive` runs this section by itself.

CONNECT costs (`--only connect`): the CONNECT load the same way, in turns,
three rounds: MB/s, CPU time, switches and system calls per MiB tunnelled;
quillvane's MB/s against the best other proxy's (target: ahead) and its CPU
time against half the best other proxy's.

For every load and every proxy, the cost of one request: context switches
(voluntary and involuntary, summed over the threads in
/proc/PID/task/*/status) and CPU time (user and system, from /proc/PID/stat)
of the proxy's processes, taken before and after the load and divided by
the requests completed; for CONNECT by the MiB tunnelled.
"""
import argparse
import base64
import ctypes
import ctypes.util
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Directory targets: bulk load time and DN-cache bytes per user, verified
# logins per second, and the other clients' p99 beside the logins against
# alone.
LDAP_USERS, LDAP_GROUPS = 10000, 1000
LDAP_LOAD_TARGET_S = 3.0
LDAP_BYTES_PER_USER_TARGET = 512
LDAP_LOGINS_TARGET_RPS = 300
LDAP_P99_RATIO_TARGET = 1.5

# Negotiate and NTLM targets: Negotiate logins per second on new
# connections, their p99 against Basic logins', an NTLM handshake's CPU.
NEGOTIATE_LOGINS_TARGET_RPS = 200
NEGOTIATE_P99_RATIO_TARGET = 2.0
NTLM_HANDSHAKE_CPU_TARGET_US = 2000
NTLM_HANDSHAKES = 300

# Targets for quillvane: ratio to the direct path, latency, memory, and the
# cost of one request (context switches, CPU microseconds).
DIRECT_RATIO_TARGETS = {"1KiB-keepalive": 0.40, "1KiB-newconn": 0.40, "1MiB": 0.60, "CONNECT": 0.70,
                        "1KiB-hit": 0.85}
# Hits against squid with its memory cache: the figure's ratio at least this.
HIT_SQUID_TARGETS = {"1MiB-hit": 5.0}
# A 64 KiB range of a 100 MiB copy against a 64 KiB hit, CPU time per answer.
RANGE_COST_MARGIN = 1.10
P99_TARGET_MS = {"1KiB-keepalive": 3.0}
# Quillvane's CPU per request (per MiB for CONNECT) against the best other
# proxy's, for every load: at most this.
CPU_OF_BEST_OTHER_TARGET = 0.5
SWITCHES_PER_REQUEST_TARGET = {"1KiB-keepalive": 0.5}
CPU_US_PER_REQUEST_TARGET = {"1KiB-keepalive": 30.0}
PER_CLIENT_TARGET_KIB = 16
# A client whose request header is not whole yet.
PENDING_CLIENT_TARGET_KIB = 8
# 10,000 keep-alive clients: requests/s against the same proxy's 50-client
# figure, and resident memory per client during the load.
MANY_CLIENTS = 10000
MANY_CLIENTS_RPS_TARGET = 0.8
MANY_CLIENTS_KIB_TARGET = 16
# Seconds between the last connection's first answer and the measurement.
CLIENTS_WARMUP_SECONDS = 3
# Idle upstream connections quillvane keeps in the clients section. Its two
# loops begin up to 128 requests at once (64 each, more once some are 50 ms
# old), each on an upstream connection: the pool of 100 that suits 50
# clients then closed about one connection in sixteen requests and opened
# another (6 % of the proxy's processor time, and nginx's accepts), and the
# proxy's log said the pool was inadequate, as it advises an administrator
# to raise it. The 50-client figure never uses more than 50.
CLIENTS_POOLSIZE = 256
# Site categorisation (bench_vexmarks): 100,000 cached sites.
VEXMARKS_TARGETS = {"memory": (20.0, "MiB"), "write": (1.0, "s"), "load": (0.3, "s"),
                    "request": (1.0, "us")}
# Logs: CPU time to build and write one performance record; 1 KiB keep-alive
# with the performance counters against a build without them (--baseline-bin);
# with -a and -A both on against -a alone.
RECORD_CPU_US_TARGET = 100.0
COUNTERS_RATIO_TARGET = 0.99
JSON_LOG_RATIO_TARGET = 0.95
# URL blacklist: generated lists of 1,000,000 domains and 100,000 urls lines
# in ten categories.
BLACKLIST_LOAD_TARGET_S = 0.5
BLACKLIST_RSS_TARGET_MIB = 40
BLACKLIST_CHECK_TARGET_US = 1.0
BLACKLIST_THROUGHPUT_TARGET = 0.95
# External parsers: requests/s through a `cat` response parser, and the
# others' p99 beside 8 sleeping parsers as a ratio to their p99 alone.
PARSER_RPS_TARGET = 1000
PARSER_P99_RATIO_TARGET = 1.5

# Rule sets: 1 KiB keep-alive throughput with 1,000 and 5,000 URL-filter
# entries against 10, and with 1,000 header-filter, MIME and keyword entries
# each against 10 each.
RULES_THROUGHPUT_TARGET = 0.90

# Prefetch: a 1 MiB text/html page through the proxy with the prefetcher
# reading it costs at most this many times the CPU time of the prefetcher off.
PREFETCH_CPU_RATIO_TARGET = 1.2

CLOCK_TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")
# How often the threads' switch counts are read during a load: a thread that
# ends between two readings takes its last count read with it.
USAGE_SAMPLE_SECONDS = 0.5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_head(sock):
    """(header block, bytes after it) of what `sock` sends, the header
    block whole unless the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        block = sock.recv(65536)
        if not block:
            break
        data += block
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def wait_port(port, host="127.0.0.1", timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def process_tree(pid):
    """The process and all its descendants (pids)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants, in KiB."""
    total = 0
    for current in process_tree(pid):
        try:
            with open(f"/proc/{current}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_switches(pids):
    """Context switches (voluntary + involuntary) of every thread of the
    processes, keyed by (pid, tid)."""
    counts = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as status:
                    counts[(pid, tid)] = sum(int(line.split()[1]) for line in status
                                             if line.startswith(("voluntary_ctxt_switches:",
                                                                 "nonvoluntary_ctxt_switches:")))
            except OSError:
                continue
    return counts


def cpu_ticks(pids):
    """User + system CPU time of the processes in clock ticks, with that of
    their children already reaped (a worker process that ended during the
    load hands its time to its parent's cutime/cstime)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields[0] is field 3 (state): utime, stime, cutime, cstime are 14-17.
        total += sum(int(value) for value in fields[11:15])
    return total



def loop_cpu_ns(pid):
    """Nanoseconds each of quillvane's event loops has run, by loop number
    (loop 0 is the main thread, the others are threads named "loop N");
    empty for other programs."""
    figures = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return figures
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                ran = int(stat.read().split()[0])
        except OSError:
            continue
        if tid == str(pid):
            figures[0] = ran
        elif re.fullmatch(r"loop \d+", name):
            figures[int(name.split()[1])] = ran
    return figures if len(figures) > 1 else {}


def process_gone(pid, seconds):
    """Waits up to `seconds` for the process `pid` to end; True when it did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False

class ProxyUsage:
    """Context switches and CPU microseconds of a proxy's processes over one
    load. Threads are read again every USAGE_SAMPLE_SECONDS, so a worker that
    ends during the load keeps its switches; one that starts and ends between
    two readings is missed (the figure is then a lower bound: proxies that
    start a thread per connection)."""

    def __init__(self, pid):
        self.pid = pid
        self.stop_event = threading.Event()
        pids = process_tree(pid)
        self.before_loops = loop_cpu_ns(pid)
        self.before_switches = thread_switches(pids)
        self.last_switches = dict(self.before_switches)
        self.before_ticks = cpu_ticks(pids)
        self.sampler = threading.Thread(target=self.sample_until_stopped, daemon=True)
        self.sampler.start()

    def sample(self):
        pids = process_tree(self.pid)
        self.last_switches.update(thread_switches(pids))
        return pids

    def sample_until_stopped(self):
        while not self.stop_event.wait(USAGE_SAMPLE_SECONDS):
            self.sample()

    def finish(self):
        """Returns (context switches, CPU microseconds) since construction."""
        self.stop_event.set()
        self.sampler.join()
        pids = self.sample()
        switches = sum(count - self.before_switches.get(key, 0) for key, count in self.last_switches.items())
        after_loops = loop_cpu_ns(self.pid)
        self.loops = [after_loops[i] - self.before_loops.get(i, 0) for i in sorted(after_loops)]
        return switches, (cpu_ticks(pids) - self.before_ticks) * CLOCK_TICK_US


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="qvbench.", dir="/tmp")
        os.chmod(self.work, 0o755)
        self.procs = {}
        self.daemons = {}  # name -> pid of a process that detached itself
        self.ports = {}
        # A loopback address of its own for the CONNECT origin on port 443.
        self.tls_host = f"127.{random.randint(1, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"

    # ------------------------------------------------------------ processes
    def spawn(self, name, args, cwd=None, **kwargs):
        out = open(os.path.join(self.work, f"{name}.out"), "w")
        self.procs[name] = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, cwd=cwd or self.work,
                                            start_new_session=True, **kwargs)

    def pid_of(self, name):
        return self.daemons[name] if name in self.daemons else self.procs[name].pid

    def stop_all(self):
        for pid in self.daemons.values():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            process_gone(pid, 10)
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_nginx(self):
        base = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(base, "www"))
        os.makedirs(os.path.join(base, "tmp"))
        with open(os.path.join(base, "www", "1k"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(base, "www", "1m"), "wb") as f:
            f.write(os.urandom(1 << 20))
        with open(os.path.join(base, "www", "64k"), "wb") as f:
            f.write(os.urandom(64 << 10))
        with open(os.path.join(base, "www", "100m"), "wb") as f:
            f.write(os.urandom(100 << 20))
        with open(os.path.join(base, "www", "big"), "wb") as f:
            f.truncate(self.args.tunnel_mib << 20)
        with open(os.path.join(base, "www", "page.html"), "w") as f:
            f.write(html_page(1 << 20))
        self.nginx_port = free_port()
        # multi_accept: under load a worker that takes one new connection per
        # wake-up accepted about 55 a second, so the direct path's 10,000
        # clients, and a proxy's new upstream connections, waited for it.
        with open(os.path.join(base, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 19000; multi_accept on; }}
http {{
  access_log off;
  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  sendfile on;
  server {{ listen 127.0.0.1:{self.nginx_port}; listen {self.tls_host}:443; root www;
    location /cached/ {{ alias www/; expires 1h; }}
    location /nostore/ {{ alias www/; add_header Cache-Control no-store; }} }}
}}
""")
        self.spawn("nginx", ["/usr/sbin/nginx", "-p", base + "/", "-c", "nginx.conf", "-e", "error.log"],
                   cwd=base)
        if not wait_port(self.nginx_port) or not wait_port(443, self.tls_host):
            sys.exit("bench: nginx did not start")

    @staticmethod
    def section_with_defaults(name, globals_=None, entries=()):
        """Section `name` with the schema's defaults, its globals changed by
        `globals_`, and `entries`: (subsection, template, values) triples."""
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot().find(name)
        section = ET.Element(name)
        for field in (schema.find("global") if schema.find("global") is not None else []):
            ET.SubElement(section, field.tag).text = (globals_ or {}).get(field.tag, field.findtext("value") or "")
        for subsection, template, values in entries:
            entry = ET.SubElement(section, subsection)
            for field in schema.find(f"template/{template}"):
                ET.SubElement(entry, field.tag).text = values.get(field.tag, field.findtext("value") or "")
        return section

    def quillvane_config(self, cache=False, access=None, blacklist=None, sections=(), rules=None,
                         poolsize=100):
        """The shipped access rule for this machine (or the `access` section
        given), and ten URL-filter deny entries that the benchmark's requests
        do not match (each is checked); with `cache`, the memory cache on with
        one refresh rule, otherwise off; with `blacklist` (a (directory,
        enabled) pair) the URL blacklist of that directory with one deny entry
        naming every category in it; with `rules` (a RuleSet) the generated
        rule lists instead of the ten entries; `poolsize` idle upstream
        connections kept."""
        shipped = ET.parse(os.path.join(ROOT, "etc", "quillvane.xml")).getroot()
        config = ET.Element("quillvane")
        if access is None:
            access = shipped.find("access")
        if access is not None:
            config.append(access)
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot()
        section = schema.find("url-filtering")
        if section is not None and rules is None:
            urlfilter = ET.SubElement(config, "url-filtering")
            for field in section.find("global"):
                ET.SubElement(urlfilter, field.tag).text = field.findtext("value") or ""
            entry_fields = [field.tag for field in section.find("template/entry")]
            for n in range(10):
                values = {"enabled": "true", "comment": f"bench {n}", "host": f"blocked{n}\\.example",
                          "file": f"/ads{n}/"}
                entry = ET.SubElement(urlfilter, "deny")
                for tag in entry_fields:
                    ET.SubElement(entry, tag).text = values.get(tag, "")
        if rules is not None:
            rules.add_to(config, schema)
        general_schema = schema.find("general")
        if general_schema is not None and general_schema.find("global") is not None:
            # 50 clients keep up to 50 origin connections busy: the shipped
            # pool of 20 idle ones would close and reopen some all the time
            # (the proxy's log advises a larger pool at this load).
            general = ET.SubElement(config, "general")
            for field in general_schema.find("global"):
                value = str(poolsize) if field.tag == "poolsize" else field.findtext("value") or ""
                ET.SubElement(general, field.tag).text = value
        cache_schema = schema.find("cache")
        if cache_schema is not None:
            # Without `cache` the cache is off, as the other proxies' are
            # ("cache deny all"): the shipped default would keep and then
            # revalidate every answer, a different load from plain forwarding.
            section = ET.SubElement(config, "cache")
            # maxsize: the 100 MiB copy of the Range load is kept.
            given = {"enabled": "true", "memsize": "512M", "maxsize": "128M"} if cache else {"enabled": "false"}
            for field in cache_schema.find("global"):
                ET.SubElement(section, field.tag).text = given.get(field.tag, field.findtext("value") or "")
            if cache:
                rule = ET.SubElement(section, "refresh")
                for field in cache_schema.find("template/refresh"):
                    ET.SubElement(rule, field.tag).text = field.findtext("value") or ""
        blacklist_schema = schema.find("urlblacklist")
        if blacklist is not None and blacklist_schema is not None:
            directory, enabled = blacklist
            section = ET.SubElement(config, "urlblacklist")
            given = {"enabled": "true" if enabled else "false", "directory": directory}
            for field in blacklist_schema.find("global"):
                ET.SubElement(section, field.tag).text = given.get(field.tag, field.findtext("value") or "")
            deny = ET.SubElement(section, "deny")
            values = {"enabled": "true", "comment": "every category",
                      "categories": ",".join(sorted(os.listdir(directory)))}
            for field in blacklist_schema.find("template/entry"):
                ET.SubElement(deny, field.tag).text = values.get(field.tag, field.findtext("value") or "")
        for section in sections:
            # A section given replaces the one built above.
            for built in config.findall(section.tag):
                config.remove(built)
            config.append(section)
        return ET.tostring(config, encoding="unicode")

    def start_quillvane(self, name="quillvane", cache=False, access=None, extra=(), binary=None,
                        blacklist=None, sections=(), rules=None, config=None, port=None, poolsize=100):
        """Starts a quillvane daemon in a directory of its own, with
        quillvane_config(cache, access, blacklist, sections) unless `config` (the text)
        is given, on `port` (a free one when None), with the options `extra`."""
        base = os.path.join(self.work, name)
        os.makedirs(os.path.join(base, "modules"), exist_ok=True)
        with open(os.path.join(base, "quillvane.xml"), "w") as f:
            f.write(config if config is not None
                    else self.quillvane_config(cache, access, blacklist, sections, rules, poolsize))
        port = port or free_port()
        # As in production: a daemon (no echo of the log on standard output);
        # the starting command returns once it listens.
        pidfile = os.path.join(base, "quillvane.pid")
        started = subprocess.run([binary or self.args.bin, "-p", pidfile, "-s", os.path.join(ROOT, "etc", "section.xml"),
                                  "-c", "quillvane.xml", "-L", f"127.0.0.1:{port}",
                                  "-l", "quillvane.log", "-a", "access.log",
                                  "-r", "performance.log", "-m", os.path.join(base, "modules"),
                                  *self.args.quillvane_args.split(), *extra], cwd=base, capture_output=True,
                                 # Thousands of rule patterns take seconds of
                                 # processor time to compile before it listens.
                                 text=True, timeout=60 if rules is None else 600)
        if started.returncode != 0 or not wait_port(port):
            sys.exit("bench: quillvane did not start (see " + base + ")\n" + started.stdout + started.stderr)
        with open(pidfile) as f:
            self.daemons[name] = int(f.read().split()[0])
        self.ports[name] = port

    def start_squid(self, name="squid", cache=False):
        if not os.access("/usr/sbin/squid", os.X_OK):
            return
        base = os.path.join(self.work, name)
        os.makedirs(base)
        shutil.chown(base, "proxy")
        port = free_port()
        with open(os.path.join(base, "squid.conf"), "w") as f:
            f.write(f"""http_port 127.0.0.1:{port}
icp_port 0
pid_filename {base}/squid.pid
visible_hostname bench
cache_effective_user proxy
cache_log {base}/cache.log
access_log stdio:{base}/access.log
cache_store_log none
coredump_dir {base}
{"cache_mem 512 MB" if cache else "cache deny all"}
{"maximum_object_size_in_memory 16 MB" if cache else "cache_mem 8 MB"}
max_filedescriptors 20000
pinger_enable off
shutdown_lifetime 1 seconds
client_idle_pconn_timeout 5 minutes
acl lo src 127.0.0.0/8
http_access allow lo
http_access deny all
""")
        self.spawn(name, ["/usr/sbin/squid", "-N", "-f", os.path.join(base, "squid.conf")], cwd=base)
        if wait_port(port):
            self.ports[name] = port

    def start_tinyproxy(self):
        binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        if not os.access(binary, os.X_OK):
            return
        base = os.path.join(self.work, "tinyproxy")
        os.makedirs(base)
        os.chmod(base, 0o777)
        port = free_port()
        with open(os.path.join(base, "tinyproxy.conf"), "w") as f:
            f.write(f"""Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 16384
LogFile "{base}/access.log"
LogLevel Connect
Allow 127.0.0.1
DisableViaHeader Yes
""")
        self.spawn("tinyproxy", [binary, "-d", "-c", os.path.join(base, "tinyproxy.conf")], cwd=base)
        if wait_port(port):
            self.ports["tinyproxy"] = port

    def start_privoxy(self):
        binary = "/usr/sbin/privoxy"
        if not os.access(binary, os.X_OK):
            return
        base = os.path.join(self.work, "privoxy")
        os.makedirs(base)
        os.chmod(base, 0o777)
        port = free_port()
        # No action or filter files: a plain forward proxy; debug 512 is its
        # access log (one line per request).
        with open(os.path.join(base, "config"), "w") as f:
            f.write(f"""confdir {base}
logdir {base}
logfile access.log
debug 512
listen-address 127.0.0.1:{port}
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
max-client-connections 16384
keep-alive-timeout 300
default-server-timeout 300
connection-sharing 1
socket-timeout 300
""")
        self.spawn("privoxy", [binary, "--no-daemon", os.path.join(base, "config")], cwd=base)
        if wait_port(port):
            self.ports["privoxy"] = port

    # ------------------------------------------------------------ loads
    def write_lua(self):
        self.proxy_lua = os.path.join(self.work, "proxy.lua")
        with open(self.proxy_lua, "w") as f:
            f.write("""local target = os.getenv("BENCH_URL")
local close = os.getenv("BENCH_CLOSE") == "1"
local authorization = os.getenv("BENCH_AUTHORIZATION") or ""
-- Several credentials separated by "|" are sent in turn.
local credentials = {}
for value in string.gmatch(authorization, "[^|]+") do credentials[#credentials + 1] = value end
local turn = 0
-- BENCH_DELAY_MS paces each connection (a request rate, not a flood).
local pause = tonumber(os.getenv("BENCH_DELAY_MS") or "")
if pause then delay = function() return pause end end
local range = os.getenv("BENCH_RANGE") or ""
-- BENCH_NEW_URLS (a text for this load) gives every request a URL of its own.
local new_urls = os.getenv("BENCH_NEW_URLS") or ""
local threads, sent = 0, 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end
request = function()
  local headers = { ["Host"] = target:match("^http://([^/]+)") }
  local url = target
  if new_urls ~= "" then
    sent = sent + 1
    url = target .. "?" .. new_urls .. "-" .. tostring(thread_number) .. "-" .. sent
  end
  if close then headers["Connection"] = "close"; headers["Proxy-Connection"] = "close" end
  if #credentials > 0 then
    turn = turn % #credentials + 1
    headers["Proxy-Authorization"] = credentials[turn]
  end
  if range ~= "" then headers["Range"] = range end
  return wrk.format("GET", url, headers)
end
""")
        self.direct_lua = os.path.join(self.work, "direct.lua")
        with open(self.direct_lua, "w") as f:
            f.write("""local close = os.getenv("BENCH_CLOSE") == "1"
local range = os.getenv("BENCH_RANGE") or ""
request = function()
  local headers = {}
  if close then headers["Connection"] = "close" end
  if range ~= "" then headers["Range"] = range end
  return wrk.format("GET", nil, headers)
end
""")

    @staticmethod
    def parse_wrk(text):
        def ms(value):
            m = re.match(r"([\d.]+)(us|ms|s|m)$", value)
            units = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}
            return float(m.group(1)) * units[m.group(2)] if m else float("nan")

        def size(value):
            m = re.match(r"([\d.]+)([KMG]?)B$", value)
            return float(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)] if m else 0.0

        rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
        completed = re.search(r"^\s*(\d+) requests in ", text, re.M)
        transfer = re.search(r"Transfer/sec:\s+(\S+)", text)
        p50 = re.search(r"^\s+50%\s+(\S+)", text, re.M)
        p99 = re.search(r"^\s+99%\s+(\S+)", text, re.M)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
        errors = int(non2xx.group(1)) if non2xx else 0
        if sock:
            # Reads of 0 bytes count as "read" errors for Connection: close loads; those
            # are normal ends, so only connect/write/timeouts count.
            errors += int(sock.group(1)) + int(sock.group(3)) + int(sock.group(4))
        return {"rps": float(rps.group(1)) if rps else 0.0,
                "mbps": size(transfer.group(1)) / 1e6 if transfer else 0.0,
                "p50": ms(p50.group(1)) if p50 else float("nan"),
                "p99": ms(p99.group(1)) if p99 else float("nan"),
                "errors": errors,
                "requests": int(completed.group(1)) if completed else 0}

    def wrk(self, name, connections, path, close, authorization="", delay_ms=None, byte_range="",
            timeout_s=None, new_urls=""):
        url = f"http://127.0.0.1:{self.nginx_port}/{path}"
        env = dict(os.environ, BENCH_URL=url, BENCH_CLOSE="1" if close else "0",
                   BENCH_AUTHORIZATION=authorization, BENCH_RANGE=byte_range,
                   BENCH_NEW_URLS=new_urls)
        if delay_ms is not None:
            env["BENCH_DELAY_MS"] = str(delay_ms)
        threads = min(2, connections)
        command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{self.args.seconds}s", "--latency"]
        if timeout_s:
            command.append(f"--timeout={timeout_s}s")
        if name == "direct":
            command += ["-s", self.direct_lua, url]
        else:
            command += ["-s", self.proxy_lua, f"http://127.0.0.1:{self.ports[name]}"]
        usage = self.usage_of(name)
        try:
            out = subprocess.run(command, env=env, capture_output=True, text=True,
                                 timeout=self.args.seconds + 60).stdout
        finally:
            cost = usage.finish() if usage else None
        loops = usage.loops if usage else []
        for log in (os.path.join(self.work, "wrk.out"), os.environ.get("BENCH_KEEP_OUTPUT")):
            if log:
                with open(log, "a") as f:
                    f.write(f"== {name} {connections} {path} close={close}\n{out}\n")
        result = self.parse_wrk(out)
        self.add_cost(result, cost, result["requests"])
        result["loops"] = loops
        return result

    def usage_of(self, name):
        """Starts counting the proxy's switches and CPU time; None for the
        direct path."""
        return None if name == "direct" else ProxyUsage(self.pid_of(name))

    @staticmethod
    def add_cost(result, cost, units):
        """Adds switches and CPU microseconds per unit (request, or MiB
        tunnelled) to a load's result."""
        if cost is None:
            return
        switches, cpu_us = cost
        result["units"] = units
        result["switches_per_unit"] = switches / units if units else float("nan")
        result["cpu_us_per_unit"] = cpu_us / units if units else float("nan")

    def tunnel(self, name):
        """MB/s and MiB moved through a CONNECT tunnel (curl --proxytunnel,
        four at once), or None when the proxy does not tunnel to port 443."""
        url = f"http://{self.tls_host}:443/big"
        command = ["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w", "%{http_code} %{size_download}\n"]
        if name != "direct":
            command += ["-p", "-x", f"http://127.0.0.1:{self.ports[name]}"]
        usage = self.usage_of(name)
        total, started = 0, time.monotonic()
        try:
            while time.monotonic() - started < self.args.seconds:
                runs = [subprocess.Popen(command + [url], stdout=subprocess.PIPE, text=True) for _ in range(4)]
                for run in runs:
                    out, _ = run.communicate(timeout=180)
                    code, _, size = out.strip().partition(" ")
                    if code != "200":
                        return None
                    total += int(size)
        finally:
            cost = usage.finish() if usage else None
        mib = total / (1 << 20)
        result = {"mbps": total / (time.monotonic() - started) / 1e6, "mib": mib}
        self.add_cost(result, cost, mib)
        return result

    def idle_memory(self, name):
        """Resident KiB idle, with --idle-clients idle keep-alive clients, and
        how many of those clients were still connected when measured; then
        the KiB per client of --pending-clients clients that sent part of a
        request header."""
        pid = self.pid_of(name)
        time.sleep(2)
        idle = tree_rss_kib(pid)
        port = self.ports[name]
        pending_kib = self.pending_memory(pid, port)
        request = (f"GET http://127.0.0.1:{self.nginx_port}/1k HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{self.nginx_port}\r\n\r\n").encode()
        clients = []
        selector = selectors.DefaultSelector()
        pending = {}
        try:
            for _ in range(self.args.idle_clients):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(request)
                sock.setblocking(False)
                clients.append(sock)
                pending[sock] = b""
                selector.register(sock, selectors.EVENT_READ)
                if len(pending) >= 50:
                    self.drain(selector, pending)
            while pending:
                if not self.drain(selector, pending):
                    break
            # Idle means parked: workers keep a client for up to a second
            # after its answer, and end a second after that.
            time.sleep(5)
            busy = tree_rss_kib(pid)
            alive = self.still_open(clients)
        finally:
            for sock in clients:
                sock.close()
            selector.close()
        return idle, busy, alive, pending_kib

    @staticmethod
    def still_open(clients):
        """How many of the client sockets the proxy has not closed."""
        alive = 0
        for sock in clients:
            sock.setblocking(False)
            try:
                alive += sock.recv(1) != b""
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        return alive

    def pending_memory(self, pid, port):
        """KiB per client of --pending-clients clients each holding a request
        whose header is not whole yet (the request line and one field)."""
        time.sleep(1)
        before = tree_rss_kib(pid)
        part = (f"GET http://127.0.0.1:{self.nginx_port}/1k HTTP/1.1\r\n"
                f"Host: 127.0.0.1:{self.nginx_port}\r\n").encode()
        clients = []
        try:
            for _ in range(self.args.pending_clients):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(part)
                clients.append(sock)
            time.sleep(3)
            held = tree_rss_kib(pid)
            alive = self.still_open(clients)
        finally:
            for sock in clients:
                sock.close()
        # Closed clients free their memory before the next figure.
        time.sleep(2)
        return (held - before) / alive if alive else float("nan")

    def steady_load(self, name, connections, path):
        """1 KiB keep-alive through `name` in its steady state (bench_clients:
        every connection open and answered once, then a warm-up, then
        --seconds measured). Returns bench_clients' figures as numbers, with
        the highest resident memory the load added per client."""
        pid = None if name == "direct" else self.pid_of(name)
        before = tree_rss_kib(pid) if pid else 0
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.5):
                peak[0] = max(peak[0], tree_rss_kib(pid))

        sampler = threading.Thread(target=sample, daemon=True)
        if pid:
            sampler.start()
        port = self.nginx_port if name == "direct" else self.ports[name]
        command = [self.args.clients_tool, "--port", str(port),
                   "--url", f"http://127.0.0.1:{self.nginx_port}/{path}",
                   "--connections", str(connections), "--warmup", str(CLIENTS_WARMUP_SECONDS),
                   "--seconds", str(self.args.seconds)] + ([] if name == "direct" else ["--proxy"])
        try:
            out = subprocess.run(command, capture_output=True, text=True,
                                 timeout=self.args.seconds + CLIENTS_WARMUP_SECONDS + 300).stdout
        finally:
            stop.set()
            if pid:
                sampler.join()
        figures = {key: float(value) for key, value in re.findall(r"(\w+)=([\d.]+)", out)}
        if "rps" not in figures:
            sys.exit(f"bench: bench_clients printed nothing for {name}")
        figures["kib_per_client"] = (peak[0] - before) / connections if pid else float("nan")
        return figures

    def held_clients(self, builds):
        """The KiB per held keep-alive client (--idle-clients) and per client
        with a header not yet whole (--pending-clients) of each quillvane
        build, while the builds are fresh: the memory a pooled client costs
        beside the 10,000-client load's."""
        print(f"\n{'memory':16} {'held KiB/client':>16} {'alive':>6} {'pending KiB/client':>19}")
        for name in builds:
            idle, busy, alive, pending = self.idle_memory(name)
            held = (busy - idle) / alive if alive else float("nan")
            print(f"{name:16} {held:16.1f} {alive:6d} {pending:19.1f}")

    def many_clients(self, names, others):
        """1 KiB keep-alive with 50 and with MANY_CLIENTS connections on every
        path, each measured in its steady state (the connections open first):
        requests/s against the same path's 50-connection figure, p99 against
        the other proxies', and the resident memory the load adds per client.
        Returns the targets quillvane missed."""
        failures = []
        print(f"\n{'load':15} {'path':10} {'req/s':>10} {'of c50':>7} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'errors':>7} {'open s':>7} {'KiB/client':>11}")
        label = f"1KiB-c{MANY_CLIENTS}"
        figures = {}
        for name in names:
            c50 = self.steady_load(name, 50, "1k")
            r = self.steady_load(name, MANY_CLIENTS, "1k")
            r["of_c50"] = r["rps"] / c50["rps"] if c50["rps"] else float("nan")
            figures[name] = r
            for load, f in (("1KiB-c50", c50), (label, r)):
                print(f"{load:15} {name:10} {f['rps']:10.0f} {f['rps'] / c50['rps'] if c50['rps'] else 0:7.2f} "
                      f"{f['p50_ms']:8.2f} {f['p99_ms']:8.2f} {f['errors']:7.0f} {f['open_seconds']:7.1f} "
                      f"{f['kib_per_client']:11.1f}")
        qv = figures["quillvane"]
        if not qv["of_c50"] >= MANY_CLIENTS_RPS_TARGET:
            failures.append(f"{label}: {qv['of_c50']:.2f} of the 50-client figure, "
                            f"target {MANY_CLIENTS_RPS_TARGET}")
        other_p99 = [figures[o]["p99_ms"] for o in others if figures[o]["rps"] and not figures[o]["errors"]]
        if other_p99 and not qv["p99_ms"] < min(other_p99):
            failures.append(f"{label}: p99 {qv['p99_ms']:.2f} ms behind {min(other_p99):.2f} ms")
        if not qv["kib_per_client"] < MANY_CLIENTS_KIB_TARGET:
            failures.append(f"{label}: {qv['kib_per_client']:.1f} KiB per client, "
                            f"target < {MANY_CLIENTS_KIB_TARGET}")
        if qv["errors"] or qv["opened"] < MANY_CLIENTS:
            failures.append(f"{label}: {qv['errors']:.0f} errors, {qv['opened']:.0f} connections opened")
        print(f"{label}: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    @staticmethod
    def drain(selector, pending, timeout=10):
        """Reads answers until each pending client has its 1 KiB body.
        Returns False when nothing arrived within `timeout`."""
        events = selector.select(timeout)
        if not events:
            return False
        for key, _ in events:
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            pending[sock] += data
            end = pending[sock].find(b"\r\n\r\n")
            if not data or (end >= 0 and len(pending[sock]) >= end + 4 + 1024):
                selector.unregister(sock)
                del pending[sock]
        return True

    # ------------------------------------------------------------ report
    def run(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
        self.start_nginx()
        # The same daemon serves the 10,000-client load at the end.
        self.start_quillvane(poolsize=CLIENTS_POOLSIZE)
        for name, start in (("squid", self.start_squid), ("tinyproxy", self.start_tinyproxy),
                            ("privoxy", self.start_privoxy)):
            if name in self.args.others:
                start()
        self.write_lua()
        others = [name for name in ("squid", "tinyproxy", "privoxy") if name in self.ports]
        names = ["direct", "quillvane", *others]
        print(f"bench: {self.args.seconds} s per load; proxies: {', '.join(['quillvane', *others])}; "
              f"work files in {self.work}")

        # Memory first, while every proxy is fresh.
        memory = {}
        for name in ["quillvane", *others]:
            memory[name] = self.idle_memory(name)

        results = {}
        loads = [("1KiB-keepalive", 50, "1k", False), ("1KiB-newconn", 50, "1k", True),
                 ("64KiB-keepalive", 50, "64k", False), ("1MiB", 10, "1m", False)]
        for label, connections, path, close in loads:
            for name in names:
                results[(label, name)] = self.wrk(name, connections, path, close)
        for name in names:
            results[("CONNECT", name)] = self.tunnel(name)

        failures = self.report(names, others, loads, results, memory)
        failures += self.many_clients(names, others)
        failures += self.hits()
        failures += self.sync()
        failures += self.hashed_logins()
        failures += self.vexmarks()
        failures += self.blacklist()
        failures += self.directory()
        failures += self.parsers()
        failures += self.negotiate()
        failures += self.rule_sets()
        failures += self.prefetch()
        failures += self.log_figures()
        return failures

    def run_only(self, section):
        """One section of the run, with the origin it needs."""
        if section == "vexmarks":
            return self.vexmarks()
        self.start_nginx()
        self.write_lua()
        print(f"bench: {self.args.seconds} s per load; section {section}; work files in {self.work}")
        if section == "keepalive":
            return self.keepalive_costs()
        if section == "connect":
            return self.connect_costs()
        if section == "clients":
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
            self.start_quillvane(poolsize=CLIENTS_POOLSIZE)
            builds = ["quillvane"]
            if self.args.baseline_bin:
                self.start_quillvane("quillvane-before", binary=self.args.baseline_bin,
                                     poolsize=CLIENTS_POOLSIZE)
                builds.append("quillvane-before")
            starts = {"squid": self.start_squid, "tinyproxy": self.start_tinyproxy,
                      "privoxy": self.start_privoxy}
            others = [name for name in self.args.others if name in starts]
            for name in others:
                starts[name]()
            others = [name for name in others if name in self.ports]
            print(f"clients: load average {os.getloadavg()[0]:.1f}")
            self.held_clients(builds)
            return self.many_clients(["direct", *builds, *others], others)
        return {"hashed-logins": self.hashed_logins, "sync": self.sync, "blacklist": self.blacklist,
                "ldap": self.directory, "parsers": self.parsers, "negotiate": self.negotiate,
                "rules": self.rule_sets, "hits": self.hits, "prefetch": self.prefetch}[section]()

    def stop_daemon(self, name):
        pid = self.daemons.pop(name)
        os.kill(pid, signal.SIGTERM)
        if not process_gone(pid, 15):
            sys.exit(f"bench: {name} did not stop")

    def sync(self):
        """Configuration sync. `--check` of the shipped configuration (the
        median of five runs, target under 50 ms). A master whose document is
        1 MiB (a thousand URL-filter entries with long comments) and a slave
        of it (-I 1): the CPU one sync costs the slave, that is a slave's
        start-up CPU with its first sync less the same start without -M
        (target under 100 ms); and the p99 of 1 KiB keep-alive requests
        through the slave while the master is restarted every 2 s (each
        restart a new document the slave takes) against the same load with
        the master unchanged, in the same run (target within 1.5 times).
        Returns the targets missed."""
        failures = []
        schema = os.path.join(ROOT, "etc", "section.xml")
        shipped = os.path.join(ROOT, "etc", "quillvane.xml")
        times = []
        for _ in range(5):
            started = time.monotonic()
            done = subprocess.run([self.args.bin, "--check", "-s", schema, "-c", shipped],
                                  capture_output=True, text=True, timeout=60)
            times.append((time.monotonic() - started) * 1000)
            if done.returncode != 0:
                failures.append("--check refused the shipped configuration: " + done.stderr.strip())
                break
        check_ms = sorted(times)[len(times) // 2]

        user, password = "bench", "bench-sync-password"
        schema_root = ET.parse(schema).getroot()
        access = ET.Element("access")
        for field in schema_root.find("access/global"):
            ET.SubElement(access, field.tag).text = "true" if field.tag == "allowfirst" else (field.findtext("value") or "")
        allow = ET.SubElement(access, "allow")
        for field in schema_root.find("access/template/entry"):
            given = {"iprange": "127.0.0.1", "permissions": "127", "comment": "bench",
                     "interfaceuser": user, "interfacepassword": password}
            ET.SubElement(allow, field.tag).text = given.get(field.tag, field.findtext("value") or "")
        master = ET.fromstring(self.quillvane_config(access=access))
        urlfilter = master.find("url-filtering")
        fields = [field.tag for field in schema_root.find("url-filtering/template/entry")]
        padding = "x" * 1000
        n = 0
        while len(ET.tostring(master)) < (1 << 20):
            entry = ET.SubElement(urlfilter, "deny")
            values = {"enabled": "true", "comment": f"sync bench {n} {padding}",
                      "host": f"synced{n}\\.example", "file": f"/sync{n}/"}
            for tag in fields:
                ET.SubElement(entry, tag).text = values.get(tag, "")
            n += 1
        master_text = ET.tostring(master, encoding="unicode")
        self.start_quillvane("sync-master", config=master_text)
        master_port = self.ports["sync-master"]
        login = os.path.join(self.work, "sync-login")
        with open(login, "w") as f:
            f.write(f"{user}:{password}\n")
        os.chmod(login, 0o600)
        slave_args = ["-M", f"127.0.0.1:{master_port}", "-W", login, "-E", "network"]
        slave_config = self.quillvane_config(access=access)

        # One sync's CPU: start-up with the first sync less start-up without.
        ticks = {}
        for name, extra in (("sync-alone", ()), ("sync-first", (*slave_args, "-I", "3600"))):
            self.start_quillvane(name, config=slave_config, extra=extra)
            ticks[name] = cpu_ticks(process_tree(self.daemons[name]))
            self.stop_daemon(name)
        sync_ms = (ticks["sync-first"] - ticks["sync-alone"]) * CLOCK_TICK_US / 1000
        with open(os.path.join(self.work, "sync-first", "quillvane.log")) as f:
            if "synchronized local configuration file" not in f.read():
                failures.append("sync: the slave did not take the 1 MiB document")

        # Latency through a slave that syncs every second the master changes.
        self.start_quillvane("sync-slave", config=slave_config, extra=(*slave_args, "-I", "1"))
        unchanged = self.wrk("sync-slave", 50, "1k", False)
        slave_log = os.path.join(self.work, "sync-slave", "quillvane.log")

        def synced():
            with open(slave_log) as f:
                return f.read().count("synchronized local configuration file")

        before = synced()
        stop = threading.Event()

        def restarting():
            while not stop.wait(2):
                self.stop_daemon("sync-master")
                self.start_quillvane("sync-master", config=master_text, port=master_port)

        thread = threading.Thread(target=restarting)
        thread.start()
        try:
            syncing = self.wrk("sync-slave", 50, "1k", False)
        finally:
            stop.set()
            thread.join()
        syncs = synced() - before

        print(f"\n{'sync':15} {'figure':44} {'value':>10} {'target':>10}")
        print(f"{'sync':15} {'--check of the shipped configuration, ms':44} {check_ms:10.1f} {'< 50':>10}")
        print(f"{'sync':15} {'slave CPU for one 1 MiB sync, ms':44} {sync_ms:10.1f} {'< 100':>10}")
        print(f"{'sync':15} {'1 KiB p99, master unchanged, ms':44} {unchanged['p99']:10.2f}")
        print(f"{'sync':15} {f'1 KiB p99 during {syncs} syncs, ms':44} {syncing['p99']:10.2f} "
              f"{'< 1.5x':>10}")
        print(f"(document {len(master_text)} bytes, {n} URL-filter entries; 1 KiB req/s "
              f"{unchanged['rps']:.0f} unchanged, {syncing['rps']:.0f} during syncs)")
        if not check_ms < 50:
            failures.append(f"sync: --check took {check_ms:.1f} ms, target < 50")
        if not sync_ms < 100:
            failures.append(f"sync: one 1 MiB sync cost {sync_ms:.1f} ms CPU, target < 100")
        if not syncs:
            failures.append("sync: no sync happened during the load")
        if not syncing["p99"] <= 1.5 * unchanged["p99"]:
            failures.append(f"sync: p99 {syncing['p99']:.2f} ms during syncs, "
                            f"{unchanged['p99']:.2f} ms without")
        if unchanged["errors"] or syncing["errors"]:
            failures.append("sync: errors")
        print("sync: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def keepalive_in_turns(self, names, section, failures, errors_allowed=()):
        """1 KiB keep-alive (50 connections) through each of `names` in turns
        (other load on the machine hits them alike), three rounds; the medians
        of requests per second, p99 milliseconds and CPU microseconds per
        request by name. The CPU time is what to compare: a shared machine
        disturbs it far less than requests per second. Errors go to
        `failures`, or are only printed for the names in `errors_allowed`."""
        rps, p99, cpu = ({name: [] for name in names} for _ in range(3))
        for _ in range(3):
            for name in names:
                result = self.wrk(name, 50, "1k", False)
                if result["errors"]:
                    line = f"{section}: {result['errors']} errors through {name}"
                    if name in errors_allowed:
                        print(line + " (wrk's time-outs, the old path)")
                    else:
                        failures.append(line)
                rps[name].append(result["rps"])
                p99[name].append(result["p99"])
                cpu[name].append(result.get("cpu_us_per_unit", float("nan")))
        return {name: (sorted(rps[name])[1], sorted(p99[name])[1], sorted(cpu[name])[1])
                for name in names}

    def syscalls_during(self, name, run):
        """Runs `run()` while perf counts the system calls of `name`'s
        processes; returns run()'s result and the count (None when perf
        cannot count)."""
        pids = ",".join(str(pid) for pid in process_tree(self.pid_of(name)))
        try:
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", pids],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        except OSError:
            return run(), None
        try:
            result = run()
        finally:
            perf.send_signal(signal.SIGINT)
            err = perf.communicate(timeout=30)[1]
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and "raw_syscalls" in fields[2] and fields[0].isdigit():
                return result, int(fields[0])
        return result, None

    def start_compared(self):
        """Starts quillvane, the baseline build (--baseline-bin) and the other
        proxies; returns the names of all started and of the others."""
        self.start_quillvane()
        names = ["quillvane"]
        if self.args.baseline_bin:
            self.start_quillvane("quillvane-before", binary=self.args.baseline_bin)
            names.append("quillvane-before")
        starts = {"squid": self.start_squid, "tinyproxy": self.start_tinyproxy, "privoxy": self.start_privoxy}
        others = [name for name in self.args.others if name in starts]
        for name in others:
            starts[name]()
        others = [name for name in others if name in self.ports]
        return names + others, others

    def rounds_in_turns(self, names, load, units):
        """Three rounds of `load(name)` through each of `names` and the
        direct path in turns, perf counting each proxy's system calls per
        `units` of the result. Returns the results by name and a function
        giving the median of a figure of a name; (None, None) when a load
        gave no result."""
        figures = {name: [] for name in names + ["direct"]}
        for _ in range(3):
            for name in names + ["direct"]:
                if name == "direct":
                    result = load(name)
                else:
                    result, calls = self.syscalls_during(name, lambda: load(name))
                    if result:
                        result["syscalls_per_unit"] = calls / result[units] if calls and result[units] else float("nan")
                if result is None:
                    return None, None
                figures[name].append(result)

        def median(name, key):
            values = sorted(r.get(key, float("nan")) for r in figures[name])
            return values[len(values) // 2]

        return figures, median

    def keepalive_costs(self):
        """1 KiB keep-alive through quillvane, the baseline build and the
        other proxies in turns: requests/s, p99, CPU time, switches and
        system calls per request."""
        names, others = self.start_compared()
        print(f"keepalive: load average {os.getloadavg()[0]:.1f}")
        figures, median = self.rounds_in_turns(names, lambda name: self.wrk(name, 50, "1k", False), "requests")
        direct = median("direct", "rps")
        print(f"\n{'keepalive':17} {'req/s':>8} {'of direct':>9} {'p99 ms':>7} {'CPU us/req':>10} "
              f"{'switches/req':>12} {'syscalls/req':>12} {'errors':>6}")
        for name in names + ["direct"]:
            errors = sum(r.get("errors", 0) for r in figures[name])
            print(f"{name:17} {median(name, 'rps'):8.0f} {median(name, 'rps') / direct:9.2f} "
                  f"{median(name, 'p99'):7.2f} {median(name, 'cpu_us_per_unit'):10.1f} "
                  f"{median(name, 'switches_per_unit'):12.2f} {median(name, 'syscalls_per_unit'):12.2f} {errors:6d}")
        failures = []
        cpu = median("quillvane", "cpu_us_per_unit")
        best_other = min((median(name, "cpu_us_per_unit") for name in others), default=float("nan"))
        if others:
            print(f"keepalive: quillvane's CPU per request is {cpu / best_other:.2f} of the best other proxy's "
                  f"(target <= 0.50)")
            if not cpu <= best_other / 2:
                failures.append(f"keepalive: CPU per request {cpu / best_other:.2f} of the best other proxy's")
        p99 = median("quillvane", "p99")
        if not p99 < P99_TARGET_MS["1KiB-keepalive"]:
            failures.append(f"keepalive: p99 {p99:.2f} ms, target < {P99_TARGET_MS['1KiB-keepalive']} ms")
        switches = median("quillvane", "switches_per_unit")
        if not switches <= SWITCHES_PER_REQUEST_TARGET["1KiB-keepalive"]:
            failures.append(f"keepalive: {switches:.2f} switches per request, target <= "
                            f"{SWITCHES_PER_REQUEST_TARGET['1KiB-keepalive']}")
        if any(r.get("errors") for name in names for r in figures[name]):
            failures.append("keepalive: errors")
        print("keepalive: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def connect_costs(self):
        """The CONNECT load (a file through a tunnel, four at once) through
        quillvane, the baseline build and the other proxies in turns, three
        rounds: MB/s, CPU time, switches and system calls per MiB."""
        names, others = self.start_compared()
        print(f"connect: load average {os.getloadavg()[0]:.1f}")
        figures, median = self.rounds_in_turns(names, self.tunnel, "mib")
        if figures is None:
            return ["connect: a proxy did not tunnel"]
        direct = median("direct", "mbps")
        print(f"\n{'connect':17} {'MB/s':>8} {'of direct':>9} {'CPU us/MiB':>10} {'switches/MiB':>12} "
              f"{'syscalls/MiB':>12}")
        for name in names + ["direct"]:
            print(f"{name:17} {median(name, 'mbps'):8.0f} {median(name, 'mbps') / direct:9.2f} "
                  f"{median(name, 'cpu_us_per_unit'):10.1f} {median(name, 'switches_per_unit'):12.2f} "
                  f"{median(name, 'syscalls_per_unit'):12.2f}")
        failures = []
        if others:
            mbps = median("quillvane", "mbps")
            best_mbps = max(median(name, "mbps") for name in others)
            cpu = median("quillvane", "cpu_us_per_unit")
            best_cpu = min(median(name, "cpu_us_per_unit") for name in others)
            print(f"connect: quillvane moves {mbps / best_mbps:.2f} times the best other proxy's MB/s "
                  f"(target > 1) at {cpu / best_cpu:.2f} of its CPU per MiB (target <= 0.50)")
            if not mbps > best_mbps:
                failures.append(f"connect: {mbps / best_mbps:.2f} of the best other proxy's MB/s")
            if not cpu <= best_cpu / 2:
                failures.append(f"connect: CPU per MiB {cpu / best_cpu:.2f} of the best other proxy's")
        print("connect: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def blacklist(self):
        """URL blacklist figures: the table figures of bench_blacklist
        (generated lists: load time, resident memory added, cost of one
        check), then 1 KiB keep-alive through two proxies that differ only in
        the blacklist being on or off, in turns. Returns the targets missed."""
        lists = os.path.join(self.work, "blacklists")
        tool = subprocess.run([self.args.blacklist_tool, lists], capture_output=True, text=True,
                              timeout=900)
        print("\n" + tool.stdout + tool.stderr, end="")
        failures = []
        figures = {name: float(value) for name, value in
                   re.findall(r"^\s+(load|RSS added|check)\s+([\d.]+)", tool.stdout, re.M)}
        for name, target, unit in (("load", BLACKLIST_LOAD_TARGET_S, "s"),
                                   ("RSS added", BLACKLIST_RSS_TARGET_MIB, "MiB"),
                                   ("check", BLACKLIST_CHECK_TARGET_US, "us")):
            if name not in figures:
                failures.append(f"blacklist: no {name} figure")
            elif figures[name] > target:
                failures.append(f"blacklist: {name} {figures[name]} {unit}, target <= {target}")

        self.start_quillvane("blacklist-off", blacklist=(lists, False))
        self.start_quillvane("blacklist-on", blacklist=(lists, True))
        with open(os.path.join(self.work, "blacklist-on", "quillvane.log")) as f:
            loaded = re.findall(r"loaded (\d+) categories", f.read())
        median = self.keepalive_in_turns(["blacklist-off", "blacklist-on"], "blacklist", failures)
        (on_rps, _, on_cpu), (off_rps, _, off_cpu) = median["blacklist-on"], median["blacklist-off"]
        ratio = off_cpu / on_cpu if on_cpu else float("nan")
        print(f"  1KiB keep-alive: {on_cpu:.1f} us CPU per request with the blacklist on "
              f"({loaded[-1] if loaded else '?'} categories), {off_cpu:.1f} off: {ratio:.3f} of the "
              f"throughput (target >= {BLACKLIST_THROUGHPUT_TARGET}); {on_rps:.0f} and {off_rps:.0f} req/s")
        if not ratio >= BLACKLIST_THROUGHPUT_TARGET:
            failures.append(f"blacklist: throughput {ratio:.3f} of the blacklist off")
        print("blacklist: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def rule_sets(self):
        """1 KiB keep-alive with rule lists of growing length (RuleSet), each
        list once as written and once scanned entry by entry; in turns, three
        rounds, medians compared by CPU time per request. Returns the targets
        missed."""
        sets = [("url-10", 10, 0, 0), ("url-1000", 1000, 0, 0), ("url-5000", 5000, 0, 0),
                ("sections-10", 10, 10, 0), ("sections-1000", 10, 1000, 0),
                ("rewrite-10", 10, 0, 10), ("rewrite-1000", 10, 0, 1000),
                ("rewrite-5000", 10, 0, 5000)]
        names = []
        start_cpu = {}  # CPU seconds from start until listening: loading the rules
        for label, url, sections, rewrite in sets:
            for one_by_one in (False, True):
                name = f"rules-{label}" + ("-plain" if one_by_one else "")
                self.start_quillvane(name, rules=RuleSet(url, sections, one_by_one, rewrite))
                start_cpu[name] = cpu_ticks(process_tree(self.daemons[name])) / os.sysconf("SC_CLK_TCK")
                names.append(name)
        failures = []
        # The lists scanned entry by entry are the figures from before the
        # pre-filter; with thousands of entries some requests outlast wrk's
        # time-out there.
        median = self.keepalive_in_turns(names, "rules", failures,
                                         [name for name in names if name.endswith("-plain")])
        print(f"\nrule sets, 1KiB keep-alive, 50 connections (medians of 3 rounds); "
              f"\"one by one\": every pattern matched entry by entry as before the pre-filter")
        print(f"{'rules':15} {'one pass req/s':>14} {'p99 ms':>7} {'CPU us':>7} {'of base':>8} {'start s':>7}  "
              f"{'one by one req/s':>16} {'p99 ms':>7} {'CPU us':>7} {'of base':>8} {'start s':>7}")
        for label, *_ in sets:
            base = label.split("-")[0] + "-10"
            row = f"{label:15}"
            for suffix in ("", "-plain"):
                this, first = median[f"rules-{label}{suffix}"], median[f"rules-{base}{suffix}"]
                ratio = first[2] / this[2] if this[2] else float("nan")
                start = start_cpu[f"rules-{label}{suffix}"]
                row += f" {this[0]:14.0f} {this[1]:7.1f} {this[2]:7.1f} {ratio:8.3f} {start:7.2f}  "
                if suffix == "" and not ratio >= RULES_THROUGHPUT_TARGET:
                    failures.append(f"rules: {label} costs {ratio:.3f} of the {base} throughput")
            print(row)
        print(f"(of base: CPU per request of the 10-entry lists over this one's, target >= "
              f"{RULES_THROUGHPUT_TARGET} for the one-pass lists; start s: CPU seconds from start "
              f"until listening, the rules loaded)")
        print("rules: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def vexmarks(self):
        """Site categorisation figures from bench_vexmarks (100,000 cached
        sites: memory, writing and loading the cache file, the cost of a
        request for a cached site). Returns the targets missed."""
        work = os.path.join(self.work, "vexmarks")
        tool = subprocess.run([self.args.vexmarks_tool, work, os.path.join(ROOT, "etc", "section.xml")],
                              capture_output=True, text=True, timeout=600)
        print("\n" + tool.stdout + tool.stderr, end="")
        figures = {name: float(value) for name, value in
                   re.findall(r"^\s+(memory|write|load|request)\s+([\d.]+)", tool.stdout, re.M)}
        failures = [] if tool.returncode == 0 else [f"vexmarks: bench_vexmarks exited {tool.returncode}"]
        for name, (target, unit) in VEXMARKS_TARGETS.items():
            if name not in figures:
                failures.append(f"vexmarks: no {name} figure")
            elif figures[name] > target:
                failures.append(f"vexmarks: {name} {figures[name]} {unit}, target <= {target}")
        print("vexmarks: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def parsers(self):
        """External parser figures: 1 KiB keep-alive through a `cat`
        response parser, and other clients' 1 KiB latency alone and beside 8
        clients whose parser sleeps 2 s. Returns the targets missed."""
        failures = []
        # A general rule that buffers responses (the other loads have none,
        # and stream everything): parsers see buffered bodies only.
        general = self.section_with_defaults("general", {"poolsize": "100"}, [("rule", "rule", {
            "enabled": "true", "comment": "every request", "maxdbuffer": "4M", "maxubuffer": "1M",
            "bufferwait": "0", "via": "true"})])
        cat = self.section_with_defaults("external", {"enabled": "true", "timeout": "10"},
                                   [("rule", "rule", {"enabled": "true", "command": "cat",
                                                      "stages": "responses"})])
        self.start_quillvane("qv-parser-cat", sections=[general, cat])
        through = self.wrk("qv-parser-cat", 50, "1k", False)
        profiles = self.section_with_defaults("profiles", None, [("profile", "profile", {
            "enabled": "true", "comment": "sleepers", "file": "[?]sleep", "addprofiles": "sleepy"})])
        sleeper = self.section_with_defaults("external", {"enabled": "true", "timeout": "10"},
                                       [("rule", "rule", {"enabled": "true", "command": "sleep 2",
                                                          "profiles": "sleepy", "stages": "responses"})])
        self.start_quillvane("qv-parser-sleep", sections=[general, profiles, sleeper])
        alone = self.wrk("qv-parser-sleep", 50, "1k", False)
        stop = threading.Event()
        slept = []

        def sleepy_client():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", self.ports["qv-parser-sleep"]), timeout=30) as s:
                        s.sendall(f"GET http://127.0.0.1:{self.nginx_port}/1k?sleep HTTP/1.1\r\n"
                                  f"Host: x\r\nConnection: close\r\n\r\n".encode())
                        while s.recv(65536):
                            pass
                    slept.append(1)
                except OSError:
                    time.sleep(0.1)

        sleepers = [threading.Thread(target=sleepy_client) for _ in range(8)]
        for thread in sleepers:
            thread.start()
        time.sleep(0.5)  # the 8 parsers are sleeping before the others' load
        beside = self.wrk("qv-parser-sleep", 50, "1k", False)
        stop.set()
        for thread in sleepers:
            thread.join(30)
        print(f"\n{'parsers':15} {'load':28} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7} {'CPU us/req':>10}")
        for label, r in (("50 through cat", through), ("50 others alone", alone),
                         ("50 others beside 8 sleeping", beside)):
            print(f"{'parsers':15} {label:28} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} "
                  f"{r['errors']:7d} {r.get('cpu_us_per_unit', float('nan')):10.1f}")
        ratio = beside["p99"] / alone["p99"] if alone["p99"] else float("nan")
        print(f"  sleeping parsers' requests answered during the load: {len(slept)}; others' p99 "
              f"beside them {ratio:.2f} x alone (target <= {PARSER_P99_RATIO_TARGET})")
        if not through["rps"] >= PARSER_RPS_TARGET:
            failures.append(f"parsers: {through['rps']:.0f} req/s through cat, target >= {PARSER_RPS_TARGET}")
        if not ratio <= PARSER_P99_RATIO_TARGET:
            failures.append(f"parsers: others' p99 {beside['p99']:.2f} ms beside 8 sleeping parsers, "
                            f"{alone['p99']:.2f} ms alone")
        if through["errors"] or alone["errors"] or beside["errors"]:
            failures.append("parsers: errors")
        print("parsers: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    @staticmethod
    def access_with_hashed_login(user, password):
        """An access section: everybody on this machine without
        credentials, and `user` with `password` stored as a crypt(3) hash of
        the system's default method (yescrypt)."""
        libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt"))
        libcrypt.crypt_gensalt.restype = ctypes.c_char_p
        libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
        libcrypt.crypt.restype = ctypes.c_char_p
        libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        salt = libcrypt.crypt_gensalt(None, 0, None, 0)
        stored = libcrypt.crypt(password.encode(), salt).decode()
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot().find("access")
        access = ET.Element("access")
        for field in schema.find("global"):
            ET.SubElement(access, field.tag).text = "true" if field.tag == "allowfirst" else (field.findtext("value") or "")
        # Clients without credentials match the first entry; those with some
        # skip it (it names no user) and are checked by the second.
        for values in ({"comment": "everybody else"},
                       {"username": user, "password": stored, "comment": "hashed login"}):
            entry = ET.SubElement(access, "allow")
            for field in schema.find("template/entry"):
                given = {"iprange": "127.0.0.1", **values}
                ET.SubElement(entry, field.tag).text = given.get(field.tag, field.findtext("value") or "")
        return access, stored

    def hashed_logins(self):
        """Other clients' latency while 4 keep-alive clients send Basic
        credentials that a stored yescrypt hash checks (milliseconds each):
        50 keep-alive clients without credentials (1 KiB), alone and beside
        the 4. Returns the targets quillvane missed: the others' p99 beside
        them within twice their p99 alone (and 1 ms)."""
        user, password = "bench", "bench-password"
        access, stored = self.access_with_hashed_login(user, password)
        self.start_quillvane("quillvane-logins", access=access)
        credentials = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        alone = self.wrk("quillvane-logins", 50, "1k", False)
        beside, logins = {}, {}

        def logging_in():
            logins.update(self.wrk("quillvane-logins", 4, "1k", False, credentials))

        thread = threading.Thread(target=logging_in)
        thread.start()
        time.sleep(0.5)  # the logins run before and after the others' load
        beside.update(self.wrk("quillvane-logins", 50, "1k", False))
        thread.join()
        print(f"\n{'hashed logins':15} {'clients':22} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}"
              f"   (stored hash {stored.split('$')[1]!r})")
        for label, r in (("50 others alone", alone), ("50 others beside", beside),
                         ("4 with credentials", logins)):
            print(f"{'hashed logins':15} {label:22} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['errors']:7d}")
        failures = []
        limit = max(2 * alone["p99"], alone["p99"] + 1.0)
        if not beside["p99"] <= limit:
            failures.append(f"hashed logins: others' p99 {beside['p99']:.2f} ms beside 4 logins, "
                            f"{alone['p99']:.2f} ms alone")
        if logins.get("errors") or beside.get("errors"):
            failures.append("hashed logins: errors")
        return failures

    def start_kdc(self):
        """An MIT KDC for BENCH.LOCAL on a free port, alice with a ticket in
        a cache of her own and HTTP/localhost in a keytab; returns the
        environment its clients and the proxy need."""
        base = os.path.join(self.work, "kdc")
        os.makedirs(base)
        port = free_port()
        realm = "BENCH.LOCAL"
        with open(os.path.join(base, "krb5.conf"), "w") as f:
            f.write(f"[libdefaults]\n default_realm = {realm}\n dns_lookup_kdc = false\n"
                    f" rdns = false\n dns_canonicalize_hostname = false\n"
                    f"[realms]\n {realm} = {{\n  kdc = 127.0.0.1:{port}\n }}\n"
                    f"[domain_realm]\n localhost = {realm}\n")
        with open(os.path.join(base, "kdc.conf"), "w") as f:
            f.write(f"[kdcdefaults]\n kdc_listen = 127.0.0.1:{port}\n kdc_tcp_listen = 127.0.0.1:{port}\n"
                    f"[realms]\n {realm} = {{\n  database_name = {base}/principal\n"
                    f"  key_stash_file = {base}/stash\n }}\n")
        env = dict(os.environ, KRB5_CONFIG=os.path.join(base, "krb5.conf"),
                   KRB5_KDC_PROFILE=os.path.join(base, "kdc.conf"),
                   KRB5CCNAME=f"FILE:{base}/alice.ccache", KRB5_KTNAME=f"FILE:{base}/http.keytab",
                   KRB5RCACHETYPE="none")
        for command in (["kdb5_util", "create", "-s", "-r", realm, "-P", "bench-master"],
                        ["kadmin.local", "-q", "addprinc -pw alice-pass alice"],
                        ["kadmin.local", "-q", f"addprinc -randkey HTTP/localhost@{realm}"],
                        ["kadmin.local", "-q", f"ktadd -k {base}/http.keytab HTTP/localhost@{realm}"]):
            subprocess.run(command, env=env, check=True, capture_output=True, timeout=60)
        self.spawn("kdc", ["/usr/sbin/krb5kdc", "-n"], env=env)
        if not wait_port(port):
            sys.exit("bench: the KDC did not start")
        subprocess.run(["kinit", "alice"], env=env, input="alice-pass\n", text=True, check=True,
                       capture_output=True, timeout=60)
        return env

    @staticmethod
    def negotiate_credential(env):
        """The Proxy-Authorization curl sends with alice's ticket, read by a
        listener that plays a proxy asking for Negotiate."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(30)
        seen = []

        def play():
            # Asked again until curl sends its credential (or goes quiet).
            while not seen:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                with connection:
                    head = read_head(connection)[0].decode("latin-1")
                    if "\r\nproxy-authorization: negotiate " in head.lower():
                        seen.append(head)
                        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                           b"Connection: close\r\n\r\n")
                    else:
                        connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                           b"Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n"
                                           b"Connection: close\r\n\r\n")

        thread = threading.Thread(target=play, daemon=True)
        thread.start()
        subprocess.run(["curl", "-s", "-m", "20", "-o", "/dev/null", "--proxy-negotiate", "-U", ":",
                        "-x", f"http://localhost:{listener.getsockname()[1]}", "http://127.0.0.1:9/"],
                       env=env, timeout=60)
        thread.join(30)
        listener.close()
        for head in seen:
            for line in head.split("\r\n"):
                if line.lower().startswith("proxy-authorization: negotiate "):
                    return line.split(":", 1)[1].strip()
        sys.exit("bench: curl made no Negotiate credential")

    def negotiate(self):
        """Negotiate logins on new connections against Basic ones, and the
        proxy's CPU time per NTLM handshake. Returns the targets missed."""
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        from harness.ntlm_service import NtlmService, type1, type3
        env = self.start_kdc()
        credential = self.negotiate_credential(env)
        service = NtlmService(users=["alice"])
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot()
        access = self.section_element(
            schema, "access", {"allowfirst": "true", "ntlm": "true", "ntlmhost": "127.0.0.1",
                               "ntlmport": service.port}, "allow",
            [{"comment": "Basic", "iprange": "127.0.0.1", "username": "bench",
              "password": "bench-password"},
             {"comment": "Negotiate and NTLM", "iprange": "127.0.0.1", "authmode": 1}])
        saved = dict(os.environ)
        os.environ.update({key: env[key] for key in ("KRB5_CONFIG", "KRB5_KTNAME", "KRB5RCACHETYPE")})
        try:
            self.start_quillvane("quillvane-negotiate", access=access,
                                 extra=["-K", "HTTP/localhost@BENCH.LOCAL"])
        finally:
            os.environ.clear()
            os.environ.update(saved)
        basic = self.wrk("quillvane-negotiate", 50, "1k", True,
                         "Basic " + base64.b64encode(b"bench:bench-password").decode())
        negotiate = self.wrk("quillvane-negotiate", 50, "1k", True, credential)

        usage = ProxyUsage(self.pid_of("quillvane-negotiate"))
        done = 0
        url = f"http://127.0.0.1:{self.nginx_port}/1k"
        for _ in range(NTLM_HANDSHAKES):
            with socket.create_connection(("127.0.0.1", self.ports["quillvane-negotiate"]), timeout=30) as s:
                answers = []
                for message in (type1(), type3("alice")):
                    s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              f"Proxy-Authorization: {message}\r\n\r\n".encode())
                    head, body = read_head(s)
                    length = re.search(rb"(?i)content-length: *(\d+)", head)
                    while length and len(body) < int(length.group(1)):
                        body += s.recv(65536)
                    answers.append(head.split(b" ", 2)[1])
                done += answers == [b"407", b"200"]
        _, cpu_us = usage.finish()
        service.close()
        per_handshake = cpu_us / NTLM_HANDSHAKES

        print(f"\n{'negotiate':15} {'logins (new conns)':22} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}")
        for label, r in (("50 Basic", basic), ("50 Negotiate", negotiate)):
            print(f"{'negotiate':15} {label:22} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['errors']:7d}")
        print(f"{'ntlm':15} {NTLM_HANDSHAKES} handshakes, {done} completed: "
              f"{per_handshake:.0f} us of proxy CPU each")
        failures = []
        if negotiate["rps"] < NEGOTIATE_LOGINS_TARGET_RPS:
            failures.append(f"negotiate: {negotiate['rps']:.0f} logins/s")
        if negotiate["p99"] > NEGOTIATE_P99_RATIO_TARGET * basic["p99"]:
            failures.append(f"negotiate: p99 {negotiate['p99']:.2f} ms, Basic {basic['p99']:.2f} ms")
        if per_handshake > NTLM_HANDSHAKE_CPU_TARGET_US or done != NTLM_HANDSHAKES:
            failures.append(f"ntlm: {per_handshake:.0f} us per handshake, {done} completed")
        if basic["errors"] or negotiate["errors"]:
            failures.append("negotiate: errors")
        return failures

    @staticmethod
    def ssha(password):
        import hashlib
        salt = os.urandom(8)
        digest = hashlib.sha1(password.encode() + salt).digest()
        return "{SSHA}" + base64.b64encode(digest + salt).decode()

    def start_slapd(self):
        """slapd on a free port with LDAP_USERS users (SSHA passwords
        "pw-<n>") in ou=people and LDAP_GROUPS groupOfNames of consecutive
        users in ou=groups; returns (port, service DN, service password)."""
        base = os.path.join(self.work, "slapd")
        os.makedirs(os.path.join(base, "db"))
        suffix = "dc=bench,dc=local"
        service, service_password = f"cn=proxy,{suffix}", "bench-service"
        with open(os.path.join(base, "slapd.conf"), "w") as f:
            f.write(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {base}/slapd.pid
argsfile {base}/slapd.args
sizelimit unlimited
database mdb
maxsize 1073741824
suffix "{suffix}"
rootdn "cn=admin,{suffix}"
rootpw admin
directory {base}/db
index objectClass eq
index uid,member eq
access to attrs=userPassword by anonymous auth by * none
access to * by dn.exact="{service}" read by anonymous auth by * none
""")
        per_group = LDAP_USERS // LDAP_GROUPS
        with open(os.path.join(base, "data.ldif"), "w") as f:
            f.write(f"dn: {suffix}\nobjectClass: dcObject\nobjectClass: organization\ndc: bench\no: Bench\n\n")
            for ou in ("people", "groups"):
                f.write(f"dn: ou={ou},{suffix}\nobjectClass: organizationalUnit\nou: {ou}\n\n")
            f.write(f"dn: {service}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
                    f"cn: proxy\nuserPassword: {self.ssha(service_password)}\n\n")
            for n in range(LDAP_USERS):
                f.write(f"dn: uid=u{n},ou=people,{suffix}\nobjectClass: inetOrgPerson\nuid: u{n}\n"
                        f"cn: u{n}\nsn: Bench\nuserPassword: {self.ssha(f'pw-{n}')}\n\n")
            for g in range(LDAP_GROUPS):
                members = "".join(f"member: uid=u{g * per_group + i},ou=people,{suffix}\n"
                                  for i in range(per_group))
                f.write(f"dn: cn=g{g},ou=groups,{suffix}\nobjectClass: groupOfNames\ncn: g{g}\n{members}\n")
        subprocess.run(["slapadd", "-q", "-f", "slapd.conf", "-l", "data.ldif"], cwd=base, check=True,
                       capture_output=True, timeout=600)
        port = free_port()
        self.spawn("slapd", ["/usr/sbin/slapd", "-f", os.path.join(base, "slapd.conf"), "-d", "0",
                             "-h", f"ldap://127.0.0.1:{port}/"], cwd=base)
        if not wait_port(port):
            sys.exit("bench: slapd did not start (see " + base + ")")
        return port, suffix, service, service_password

    @staticmethod
    def section_element(schema, name, global_values, subsection=None, entries=()):
        """Section `name` with the schema's defaults, `global_values` and
        entries of `subsection` (dicts of field values)."""
        node = schema.find(name)
        section = ET.Element(name)
        for field in node.find("global"):
            ET.SubElement(section, field.tag).text = str(global_values.get(field.tag, field.findtext("value") or ""))
        for values in entries:
            template = node.find(f"subsection/{subsection}/template").text
            entry = ET.SubElement(section, subsection)
            for field in node.find(f"template/{template}"):
                value = values.get(field.tag, field.findtext("value") or "")
                ET.SubElement(entry, field.tag).text = ("true" if value is True else "false" if value is False
                                                        else str(value))
        return section

    def directory(self):
        """Directory figures (see the module text). Returns the targets
        quillvane missed."""
        if not os.access("/usr/sbin/slapd", os.X_OK):
            print("\nldap: slapd is not installed (scripts/install-deps.sh --with-tests); skipped")
            return []
        port, suffix, service, service_password = self.start_slapd()
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot()
        ldap = self.section_element(schema, "ldap", {"enabled": "true"}, "directory", [{
            "enabled": True, "server": "127.0.0.1", "port": port, "sizelimit": 2 * LDAP_USERS,
            "userfilter": "", "groupfilter": "(objectClass=groupOfNames)", "binddn": service,
            "bindpassword": service_password, "basedn": suffix, "domain": "bench.local",
            "loginattributes": "uid", "groupattributes": "member"}])
        # Clients without credentials match the first entry; those with
        # some skip it and are verified by the directory.
        access = self.section_element(schema, "access", {"allowfirst": "true"}, "allow", [
            {"comment": "everybody else", "iprange": "127.0.0.1"},
            {"comment": "directory users", "iprange": "127.0.0.1", "authmode": "1"}])
        self.start_quillvane("quillvane-ldap", access=access, sections=[ldap], extra=["-P", "0:0"])
        with open(os.path.join(self.work, "quillvane-ldap", "quillvane.log")) as f:
            loaded = re.search(r"ldap: 1 directories loaded in ([\d.]+) s: (\d+) users in the DN cache, "
                               r"memory in use changed by (-?\d+) bytes", f.read())
        failures = []
        print(f"\n{'ldap':15} {LDAP_USERS} users, {LDAP_GROUPS} groups of {LDAP_USERS // LDAP_GROUPS} in slapd")
        if not loaded:
            failures.append("ldap: no load line in the log")
        else:
            seconds, users, held = float(loaded.group(1)), int(loaded.group(2)), int(loaded.group(3))
            per_user = held / users if users else float("nan")
            print(f"{'ldap':15} bulk load {seconds:.2f} s (target <= {LDAP_LOAD_TARGET_S}), {users} users cached, "
                  f"{per_user:.0f} bytes per user (target <= {LDAP_BYTES_PER_USER_TARGET})")
            if users != LDAP_USERS:
                failures.append(f"ldap: {users} users cached of {LDAP_USERS}")
            if not seconds <= LDAP_LOAD_TARGET_S:
                failures.append(f"ldap: bulk load {seconds:.2f} s")
            if not per_user <= LDAP_BYTES_PER_USER_TARGET:
                failures.append(f"ldap: {per_user:.0f} bytes per cached user")

        credentials = "|".join("Basic " + base64.b64encode(f"u{n}:pw-{n}".encode()).decode()
                               for n in range(0, LDAP_USERS, LDAP_USERS // 50))
        alone = self.wrk("quillvane-ldap", 50, "1k", False)
        beside, logins = {}, {}

        # 50 connections, each pausing 140 ms between requests: a little
        # over the target rate, not all the proxy can take.
        def logging_in():
            logins.update(self.wrk("quillvane-ldap", 50, "1k", False, credentials, delay_ms=140))

        thread = threading.Thread(target=logging_in)
        thread.start()
        time.sleep(0.5)  # the logins run before and after the others' load
        beside.update(self.wrk("quillvane-ldap", 50, "1k", False))
        thread.join()
        print(f"{'ldap':15} {'clients':22} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}")
        for label, r in (("50 others alone", alone), ("50 others beside", beside),
                         ("50 logging in", logins)):
            print(f"{'ldap':15} {label:22} {r['rps']:10.0f} {r['p50']:8.2f} {r['p99']:8.2f} {r['errors']:7d}")
        ratio = beside["p99"] / alone["p99"] if alone["p99"] else float("nan")
        print(f"{'ldap':15} verified logins {logins['rps']:.0f}/s (target >= {LDAP_LOGINS_TARGET_RPS}); "
              f"others' p99 beside them {ratio:.2f} of alone (target <= {LDAP_P99_RATIO_TARGET})")
        if not logins["rps"] >= LDAP_LOGINS_TARGET_RPS:
            failures.append(f"ldap: {logins['rps']:.0f} verified logins/s")
        if not ratio <= LDAP_P99_RATIO_TARGET:
            failures.append(f"ldap: others' p99 {ratio:.2f} of alone beside the logins")
        if logins.get("errors") or beside.get("errors"):
            failures.append("ldap: errors")
        print("ldap: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def log_figures(self):
        """What the logs cost: CPU time per performance record (the
        performance thread's time on CPU from /proc/PID/task/TID/schedstat,
        over the records it wrote during the loads), and 1 KiB keep-alive
        requests/s with -a and -A against -a alone and, given a build from
        before the performance counters (--baseline-bin), with the counters
        against without. The proxies take turns, several rounds, and the
        medians are compared, by CPU time per request. Returns the targets
        quillvane missed."""
        self.start_quillvane("qv-a")
        self.start_quillvane("qv-a-A", extra=["-A", "access.json"])
        names = ["qv-a", "qv-a-A"]
        if self.args.baseline_bin:
            self.start_quillvane("qv-before", binary=self.args.baseline_bin)
            names.append("qv-before")
        perf_log = os.path.join(self.work, "qv-a", "performance.log")
        thread = self.task_named(self.pid_of("qv-a"), "performance")
        cpu_before = self.task_cpu_ns(self.pid_of("qv-a"), thread)
        records_before = self.count_records(perf_log)
        rps = {name: [] for name in names}
        cpu = {name: [] for name in names}
        for _ in range(self.args.log_rounds):
            for name in names:
                result = self.wrk(name, 50, "1k", False)
                rps[name].append(result["rps"])
                cpu[name].append(result.get("cpu_us_per_unit", float("nan")))
        cpu_after = self.task_cpu_ns(self.pid_of("qv-a"), thread)
        records = self.count_records(perf_log) - records_before

        failures = []
        def middle(values):
            return sorted(values)[len(values) // 2]
        median = {name: middle(values) for name, values in rps.items()}
        print(f"\n{'logs':24} {'req/s (median)':>15} {'CPU us/req':>11} {'rounds (req/s)':>44} "
              f"{'req/s ratio':>12} {'CPU ratio':>10} {'target':>7}")
        rows = [("-a", "qv-a", None, None), ("-a -A", "qv-a-A", "qv-a", JSON_LOG_RATIO_TARGET)]
        if "qv-before" in names:
            rows.append(("before the counters", "qv-before", None, None))
            rows[0] = ("-a (counters on)", "qv-a", "qv-before", COUNTERS_RATIO_TARGET)
        for label, name, against, target in rows:
            line = (f"{label:24} {median[name]:15.0f} {middle(cpu[name]):11.1f} "
                    f"{' '.join(f'{v:.0f}' for v in rps[name]):>44}")
            if against:
                # Judged by CPU time per request (the load is CPU-bound, so
                # throughput follows it): on a machine shared with other work
                # the rounds' req/s vary by a third, CPU per request hardly.
                ratio = median[name] / median[against] if median[against] else float("nan")
                cpu_ratio = middle(cpu[against]) / middle(cpu[name]) if middle(cpu[name]) else float("nan")
                line += f" {ratio:12.3f} {cpu_ratio:10.3f} {target:7.2f}"
                if not cpu_ratio >= target:
                    failures.append(f"logs: {label} at {cpu_ratio:.3f} of {against} by CPU per request, "
                                    f"target {target}")
            print(line)
        if "qv-before" not in names:
            print("(no --baseline-bin: the counters-on figure needs a build from before them)")
        if thread and records > 0:
            per_record = (cpu_after - cpu_before) / 1000 / records
            print(f"performance record: {per_record:.1f} us CPU per record ({records} records, "
                  f"built and written under load), target <= {RECORD_CPU_US_TARGET:.0f}")
            if not per_record <= RECORD_CPU_US_TARGET:
                failures.append(f"logs: {per_record:.1f} us CPU per performance record")
        else:
            failures.append("logs: no performance thread or no records to measure")
        print("logs: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    @staticmethod
    def task_named(pid, name):
        """The id of the thread of `pid` called `name`, or None."""
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                    if comm.read().strip() == name:
                        return tid
            except OSError:
                continue
        return None

    @staticmethod
    def task_cpu_ns(pid, tid):
        """Nanoseconds a thread has run (the first field of schedstat)."""
        if tid is None:
            return 0
        with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
            return int(stat.read().split()[0])

    @staticmethod
    def count_records(path):
        try:
            with open(path) as f:
                return f.read().count("\n") - 1  # the legend's own line break
        except OSError:
            return 0

    def run_logs(self):
        """Only the log figures (--logs-only)."""
        self.start_nginx()
        self.write_lua()
        print(f"bench: {self.args.seconds} s per load, {self.args.log_rounds} rounds; "
              f"work files in {self.work}")
        return self.log_figures()

    def hits(self):
        """Hits: quillvane and squid with their memory caches on, 50
        keep-alive connections asking for one fresh 1 KiB, 64 KiB or 1 MiB
        copy, and for a 64 KiB range of a 100 MiB copy (quillvane and the
        direct path), beside the direct path; then 1 KiB misses that are
        stored (a new URL every request), with --baseline-bin beside that
        build. Returns the targets quillvane missed."""
        self.start_quillvane("quillvane-cache", cache=True)
        if "squid" in self.args.others:
            self.start_squid("squid-cache", cache=True)
        # With --baseline-bin, an earlier build beside this one for the
        # stored misses.
        if self.args.baseline_bin:
            self.start_quillvane("quillvane-before", cache=True, binary=self.args.baseline_bin)
        names = [name for name in ("direct", "quillvane-cache", "quillvane-before", "squid-cache")
                 if name == "direct" or name in self.ports]
        middle = 50 << 20
        # (label, path, figure, range, every request a new URL: a miss the
        # cache stores)
        loads = [("1KiB-hit", "cached/1k", "rps", "", False),
                 ("64KiB-hit", "cached/64k", "rps", "", False),
                 ("1MiB-hit", "cached/1m", "mbps", "", False),
                 ("64KiB-range-hit", "cached/100m", "rps", f"bytes={middle}-{middle + 65535}", False),
                 ("1KiB-stored-miss", "cached/1k", "rps", "", True)]
        failures = []
        cost = {}
        print(f"\n{'hits':16} {'path':16} {'req/s':>10} {'MB/s':>9} {'p50 ms':>8} {'p99 ms':>8} "
              f"{'errors':>7} {'cpu us':>7} {'vs squid':>9} {'vs direct':>10}")
        for label, path, figure, byte_range, misses in loads:
            results = {}
            for name in names:
                # squid keeps no 100 MiB copy in memory: the range load is
                # quillvane's own figure beside its 64 KiB hit.
                if (byte_range and name == "squid-cache") or (name == "quillvane-before" and not misses):
                    continue
                if name != "direct" and not misses:
                    # The first answer fills the cache; the load is all hits.
                    url = f"http://127.0.0.1:{self.nginx_port}/{path}"
                    subprocess.run(["curl", "-s", "-o", "/dev/null", "-x",
                                    f"http://127.0.0.1:{self.ports[name]}", url], timeout=120)
                results[name] = self.wrk(name, 50, path, False, byte_range=byte_range,
                                         new_urls=f"{label}-{name}" if misses else "")
            for name, r in results.items():
                line = (f"{label:16} {name:16} {r['rps']:10.0f} {r['mbps']:9.1f} {r['p50']:8.2f} "
                        f"{r['p99']:8.2f} {r['errors']:7d} {r.get('cpu_us_per_unit', float('nan')):7.1f}")
                if name == "quillvane-cache":
                    cost[label] = r.get("cpu_us_per_unit", float("nan"))
                    squid = results.get("squid-cache")
                    vs_squid = r[figure] / squid[figure] if squid and squid[figure] else float("nan")
                    vs_direct = r[figure] / results["direct"][figure] if results["direct"][figure] else float("nan")
                    line += f" {vs_squid:9.2f} {vs_direct:10.2f}"
                    if squid and not r[figure] > squid[figure] * HIT_SQUID_TARGETS.get(label, 1.0):
                        failures.append(f"{label}: {figure} {vs_squid:.2f} of squid with its cache, "
                                        f"target {HIT_SQUID_TARGETS.get(label, 1.0)}")
                    if label in DIRECT_RATIO_TARGETS and vs_direct < DIRECT_RATIO_TARGETS[label]:
                        failures.append(f"{label}: {vs_direct:.2f} of direct, target {DIRECT_RATIO_TARGETS[label]}")
                    if r["errors"]:
                        failures.append(f"{label}: {r['errors']} errors")
                print(line)
            if misses and "quillvane-before" in results:
                now, before = results["quillvane-cache"], results["quillvane-before"]
                print(f"{label}: {now['rps'] / before['rps']:.2f} of the earlier build's req/s, "
                      f"{now.get('cpu_us_per_unit', float('nan')):.1f} against "
                      f"{before.get('cpu_us_per_unit', float('nan')):.1f} us CPU per answer")
        # A range of a large copy is written from its mapping like a whole
        # small copy: it may not cost more processor time per answer (10 %
        # for the noise of a loaded machine).
        range_cost, hit_cost = cost.get("64KiB-range-hit"), cost.get("64KiB-hit")
        if range_cost and hit_cost:
            print(f"range hit: {range_cost:.1f} us per answer against {hit_cost:.1f} us for a 64 KiB hit "
                  f"({range_cost / hit_cost:.2f})")
            if range_cost > hit_cost * RANGE_COST_MARGIN:
                failures.append(f"64KiB-range-hit: {range_cost / hit_cost:.2f} of a 64 KiB hit's CPU time")
        print("hits: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def prefetch(self):
        """The prefetcher's cost: a 1 MiB text/html page (html_page, about
        8,600 img src and a href links) through proxies with the cache on that
        differ only in the prefetcher: off; on with rules for img src and a
        href and no workers (threads 0), so that the page's own request is
        measured without the fetches it would start, either with a queue that
        takes nothing (queuesize 0: each link read, resolved and refused) or
        with one that takes every link (the first page queues them, checked
        against the cache and the request checks; later pages find them
        queued). Two connections, in turns, three rounds, medians of the CPU
        time per page: a page that may not be stored (passed on by splice),
        and a page stored, a new URL every request. Returns the targets
        missed."""
        schema = ET.parse(os.path.join(ROOT, "etc", "section.xml")).getroot()
        links = [{"enabled": True, "tag": tag, "attribute": attribute, "maxdepth": 0}
                 for tag, attribute in (("img", "src"), ("a", "href"))]
        proxies = [("prefetch-off", "false", 0), ("prefetch-refusing", "true", 0),
                   ("prefetch-queueing", "true", 100000)]
        for name, enabled, queuesize in proxies:
            section = self.section_element(schema, "prefetch", {"enabled": enabled, "threads": 0,
                                                                "queuesize": queuesize,
                                                                "hostlimit": 0}, "link", links)
            self.start_quillvane(name, cache=True, sections=[section])
        loads = [("not stored", "nostore/page.html", [name for name, _, _ in proxies]),
                 ("stored", "page.html", ["prefetch-off", "prefetch-refusing"])]
        failures = []
        cpu = {}
        for round_number in range(3):
            for label, path, names in loads:
                for name in names:
                    new_urls = f"{name}-{round_number}" if label == "stored" else ""
                    result = self.wrk(name, 2, path, False, new_urls=new_urls)
                    if result["errors"] or not result["requests"]:
                        failures.append(f"prefetch: {result['errors']} errors, "
                                        f"{result['requests']} pages through {name}")
                    cpu.setdefault((label, name), []).append(
                        result.get("cpu_us_per_unit", float("nan")))
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"\nprefetch, a 1 MiB text/html page, 2 connections (medians of 3 rounds; "
              f"load average {load})")
        print(f"{'page':12} {'prefetcher':28} {'CPU ms':>7} {'of off':>7}")
        for label, _, names in loads:
            off = sorted(cpu[(label, "prefetch-off")])[1] / 1000
            for name in names:
                this = sorted(cpu[(label, name)])[1] / 1000
                ratio = this / off if off else float("nan")
                what = {"prefetch-off": "off", "prefetch-refusing": "on, queue refusing",
                        "prefetch-queueing": "on, links queued"}[name]
                print(f"{label:12} {what:28} {this:7.2f} {ratio:7.2f}")
                if name != "prefetch-off" and not ratio <= PREFETCH_CPU_RATIO_TARGET:
                    failures.append(f"prefetch: {label} page, {what}: {ratio:.2f} times the CPU "
                                    f"with the prefetcher off, target <= {PREFETCH_CPU_RATIO_TARGET}")
        print("(CPU per page of the proxy's processes)")
        print("prefetch: " + ("targets met" if not failures else "missed: " + "; ".join(failures)))
        return failures

    def report(self, names, others, loads, results, memory):
        failures = []

        def ratio(a, b):
            return a / b if b else float("nan")

        header = f"{'load':15} {'path':10} {'req/s':>10} {'MB/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}"
        print("\n" + header + f" {'vs best other':>14} {'vs direct':>10}")
        for label, _, _, _ in loads + [("CONNECT", 0, "", False)]:
            figure = "mbps" if label in ("1MiB", "CONNECT") else "rps"
            direct = results[(label, "direct")]
            other_values = [results[(label, o)][figure] for o in others if results[(label, o)]]
            best_other = max(other_values) if other_values else 0.0
            for name in names:
                r = results[(label, name)]
                if r is None:
                    print(f"{label:15} {name:10} {'(no tunnel)':>10}")
                    if name == "quillvane":
                        failures.append(f"{label}: quillvane did not tunnel")
                    continue
                line = (f"{label:15} {name:10} {r.get('rps', 0):10.0f} {r['mbps']:9.1f} "
                        f"{r.get('p50', float('nan')):8.2f} {r.get('p99', float('nan')):8.2f} "
                        f"{r.get('errors', 0):7d}")
                if name == "quillvane":
                    vs_other = ratio(r[figure], best_other)
                    vs_direct = ratio(r[figure], direct[figure]) if direct else float("nan")
                    line += f" {vs_other:14.2f} {vs_direct:10.2f}"
                    if other_values and not r[figure] > best_other:
                        failures.append(f"{label}: {figure} {vs_other:.2f} of the best other proxy")
                    if label in DIRECT_RATIO_TARGETS and vs_direct < DIRECT_RATIO_TARGETS[label]:
                        failures.append(f"{label}: {vs_direct:.2f} of direct, target {DIRECT_RATIO_TARGETS[label]}")
                    if label in P99_TARGET_MS and not r["p99"] < P99_TARGET_MS[label]:
                        failures.append(f"{label}: p99 {r['p99']:.2f} ms, target < {P99_TARGET_MS[label]} ms")
                    other_p99 = [results[(label, o)]["p99"] for o in others if "p99" in (results[(label, o)] or {})]
                    if other_p99 and r.get("p99", 0) > min(other_p99):
                        failures.append(f"{label}: p99 {r['p99']:.2f} ms behind {min(other_p99):.2f} ms")
                    if r.get("errors"):
                        failures.append(f"{label}: {r['errors']} errors")
                print(line)

        failures += self.report_cost(names, loads, results)

        idle_clients = self.args.idle_clients
        print(f"\n{'memory':10} {'idle KiB':>10} {'+' + str(idle_clients) + ' clients':>14} "
              f"{'alive':>6} {'KiB/client':>11} {'vs best other':>14}")
        per_client = {}
        for name, (idle, busy, alive, _) in memory.items():
            per_client[name] = (busy - idle) / alive if alive else float("nan")
        best_other = min((per_client[o] for o in others if per_client[o] == per_client[o]), default=None)
        for name, (idle, busy, alive, _) in memory.items():
            line = f"{name:10} {idle:10d} {busy:14d} {alive:6d} {per_client[name]:11.1f}"
            if name == "quillvane" and best_other:
                line += f" {ratio(per_client[name], best_other):14.2f}"
            print(line)
        print(f"\n{'pending':10} {'KiB/client':>11} {'vs best other':>14}   "
              f"({self.args.pending_clients} clients with a header not yet whole)")
        pending = {name: figures[3] for name, figures in memory.items()}
        best_pending = min((pending[o] for o in others if pending[o] == pending[o]), default=None)
        for name, figure in pending.items():
            line = f"{name:10} {figure:11.1f}"
            if name == "quillvane" and best_pending:
                line += f" {ratio(figure, best_pending):14.2f}"
            print(line)
        if not pending["quillvane"] <= PENDING_CLIENT_TARGET_KIB:
            failures.append(f"memory: {pending['quillvane']:.1f} KiB per pending client, "
                            f"target <= {PENDING_CLIENT_TARGET_KIB}")
        qv = per_client["quillvane"]
        if not qv <= PER_CLIENT_TARGET_KIB:
            failures.append(f"memory: {qv:.1f} KiB per idle client, target <= {PER_CLIENT_TARGET_KIB}")
        if best_other is not None and qv > best_other:
            failures.append(f"memory: {qv:.1f} KiB per idle client behind {best_other:.1f}")
        if memory["quillvane"][2] < idle_clients:
            failures.append(f"memory: only {memory['quillvane'][2]} of {idle_clients} idle clients kept")

        print("\ntargets: " + ("all met" if not failures else "missed:"))
        for failure in failures:
            print("  - " + failure)
        return failures

    @staticmethod
    def report_cost(names, loads, results):
        """Prints the context switches and CPU microseconds per request of
        each proxy under each load; returns the targets quillvane missed."""
        failures = []
        print(f"\n{'cost':15} {'path':10} {'count':>10} {'unit':>4} {'switches/unit':>13} {'CPU us/unit':>11} "
              f"{'loops':>12} {'CPU vs best other':>18}")
        for label, _, _, _ in loads + [("CONNECT", 0, "", False)]:
            unit = "MiB" if label == "CONNECT" else "req"
            qv = results[(label, "quillvane")] or {}
            switches, cpu_us = qv.get("switches_per_unit", float("nan")), qv.get("cpu_us_per_unit", float("nan"))
            others = [results[(label, name)] for name in names if name not in ("quillvane", "direct")]
            other_cpu = [r["cpu_us_per_unit"] for r in others if r and r.get("cpu_us_per_unit", 0) > 0]
            best_other_cpu = min(other_cpu) if other_cpu else None
            for name in names:
                r = results[(label, name)]
                if r and "units" in r:
                    # The event loops' shares of their processor time.
                    loops = r.get("loops") or []
                    shares = ":".join(f"{ran / max(loops):.2f}" for ran in loops) if any(loops) else ""
                    vs_other = (f"{r['cpu_us_per_unit'] / best_other_cpu:18.2f}"
                                if name == "quillvane" and best_other_cpu else "")
                    print(f"{label:15} {name:10} {r['units']:10.0f} {unit:>4} {r['switches_per_unit']:13.2f} "
                          f"{r['cpu_us_per_unit']:11.1f} {shares:>12}{vs_other}")
            if best_other_cpu and not cpu_us <= CPU_OF_BEST_OTHER_TARGET * best_other_cpu:
                failures.append(f"{label}: CPU per {unit} {cpu_us / best_other_cpu:.2f} of the best other "
                                f"proxy's, target <= {CPU_OF_BEST_OTHER_TARGET}")
            if label in SWITCHES_PER_REQUEST_TARGET and not switches <= SWITCHES_PER_REQUEST_TARGET[label]:
                failures.append(f"{label}: {switches:.2f} context switches per request, "
                                f"target <= {SWITCHES_PER_REQUEST_TARGET[label]}")
            if label in CPU_US_PER_REQUEST_TARGET and not cpu_us <= CPU_US_PER_REQUEST_TARGET[label]:
                failures.append(f"{label}: {cpu_us:.1f} us CPU per request, "
                                f"target <= {CPU_US_PER_REQUEST_TARGET[label]:.0f}")
        print("(the proxy's processes, all threads; per request, CONNECT per MiB tunnelled; "
              f"threads that start and end within {USAGE_SAMPLE_SECONDS} s are missed)")
        return failures


def html_page(size):
    """About `size` bytes of a page such as news and shop sites serve (as
    tests/bench/hstream_bench.cpp builds it): navigation lists, article
    paragraphs with inline markup, links, images, tables, forms, comments."""
    out = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
           '<title>Market report</title>\n'
           '<link rel="stylesheet" href="/static/css/site.css?v=20240101">\n'
           '<script src="/static/js/app.js" defer></script>\n'
           '<script>window.dataLayer = window.dataLayer || []; if (a < b) { f(); }</script>\n'
           '</head>\n<body class="article layout-wide">\n']
    length, n = len(out[0]), 0
    while length < size:
        menu = "".join(f'<li class="item"><a href="/section/{n}/{k}.html" title="Section {k}">'
                       f'Section {k}</a></li>' for k in range(5))
        part = (f'<nav class="menu"><ul>{menu}</ul></nav>\n<!-- article {n} -->\n'
                f'<div class="article" id="a{n}">\n<h2>Quarterly figures, part {n}</h2>\n'
                '<p>Sales rose by <b>12 percent</b> in the <i>third</i> quarter, while costs fell '
                'slightly. The board expects a <em>steady</em> year, according to '
                f'<a href="https://news.example.com/story/{n}?ref=feed&amp;utm=1">the report</a>.'
                f'</p>\n<img src="/img/chart-{n}.png" alt="Chart {n}" width="640" height="480" '
                'loading="lazy">\n<table class="figures"><tr><th>Q1</th><th>Q2</th><th>Q3</th>'
                '</tr><tr><td>10.1</td><td>11.4</td><td>12.8</td></tr></table>\n'
                '<p>Readers can <a href="/subscribe">subscribe</a> or '
                f'<a href="/share?id={n}">share</a> it.<br>\n<img src="thumb{n}.jpg"></p>\n'
                '<form action="/comment" method="post"><input type="text" name="c">'
                '<input type="submit" value="Send"></form>\n</div>\n')
        out.append(part)
        length += len(part)
        n += 1
    out.append("</body>\n</html>\n")
    return "".join(out)


class RuleSet:
    """Generated rule lists that the benchmark's requests (127.0.0.1, /1k,
    nginx's answer) never match, so that every entry is checked: `url`
    URL-filter deny entries (host, path and combined patterns) and `sections`
    entries in each of the header filter, the MIME filter and the keyword
    list, and `rewrite` rewrite rules (request and response headers) and
    as many redirect rules (request URLs). With `one_by_one` every pattern is
    wrapped in a look-ahead that always holds: the same pattern for PCRE2,
    one the multi-matcher does not take, so the list is scanned entry by
    entry."""

    def __init__(self, url, sections, one_by_one, rewrite=0):
        self.url, self.sections, self.one_by_one = url, sections, one_by_one
        self.rewrite = rewrite

    def pattern(self, text):
        return f"(?:{text})(?=)" if self.one_by_one and text else text

    @staticmethod
    def url_entry(i):
        kind = i % 4
        if kind == 0:
            return {"host": f"(^|\\.)blocked{i}\\.example$"}
        if kind == 1:
            return {"file": f"^/ads{i}/"}
        if kind == 2:
            return {"host": f"^cdn{i}\\.(tracker|metrics)\\.", "file": f"\\.js\\?v={i}$"}
        return {"file": f"/banner[0-9]*_{i}\\.(gif|jpe?g)$"}

    @staticmethod
    def rewrite_entry(i):
        kind = i % 3
        if kind == 0:
            given = {"pattern": f"^X-Bench-Drop-{i}:[^\\r\\n]*\\r\\n", "replacement": ""}
        elif kind == 1:
            given = {"pattern": f"tracker{i}\\.example", "replacement": "blocked.invalid"}
        else:
            given = {"pattern": f"(User-Agent:\\ )BenchBot/{i}\\b", "replacement": "$1Browser"}
        return {**given, "applies": "3", "mimetype": ""}

    @staticmethod
    def redirect_entry(i):
        if i % 2 == 0:
            given = {"pattern": f"^http://old{i}\\.example/(.*)", "replacement": f"http://new{i}.example/$1"}
        else:
            given = {"pattern": f"/legacy{i}/(\\w+)\\.php", "replacement": "/new/$1.html"}
        return {**given, "applyto": "1"}

    def add_to(self, config, schema):
        lists = [("url-filtering", "deny", self.url, self.url_entry)]
        if self.sections:
            lists += [
                ("header-filtering", "deny", self.sections,
                 lambda i: {"name": f"^X-Bench-{i}$"} if i % 2 == 0 else {"value": f"tracking-id-{i}"}),
                ("mime-filtering", "deny", self.sections,
                 lambda i: {"mimetype": f"^application/x-bench-{i}$"}),
                ("keywords-filtering", "keyword", self.sections,
                 lambda i: {"keyword": f"benchword{i}\\b", "mimetype": "", "score": "1"}),
            ]
        if self.rewrite:
            lists += [
                ("rewrite", "rule", self.rewrite, self.rewrite_entry),
                ("redirect", "rule", self.rewrite, self.redirect_entry),
            ]
        for name, subsection, count, make in lists:
            node = schema.find(name)
            section = ET.SubElement(config, name)
            for field in node.find("global"):
                value = "true" if field.tag == "enabled" else field.findtext("value") or ""
                ET.SubElement(section, field.tag).text = value
            template = node.find(f"subsection/{subsection}/template").text
            fields = list(node.find(f"template/{template}"))
            patterns = {"host", "file", "name", "value", "mimetype", "keyword", "pattern"}
            for i in range(count):
                given = make(i)
                values = {"enabled": "true", "comment": f"bench {i}", "applyto": "request,response"}
                values.update({tag: self.pattern(text) if tag in patterns else text
                               for tag, text in given.items()})
                entry = ET.SubElement(section, subsection)
                for field in fields:
                    default = "" if field.tag in patterns else field.findtext("value") or ""
                    ET.SubElement(entry, field.tag).text = values.get(field.tag, default)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="quillvane binary (release build)")
    parser.add_argument("--seconds", type=int, default=10, help="seconds per load")
    parser.add_argument("--tunnel-mib", type=int, default=256, help="size of the tunnelled file")
    parser.add_argument("--quillvane-args", default="", help="extra quillvane options")
    parser.add_argument("--idle-clients", type=int, default=2000,
                        help="idle keep-alive clients for the memory figure")
    parser.add_argument("--pending-clients", type=int, default=500,
                        help="clients with a request header not yet whole, for the memory figure")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--others", default="squid,tinyproxy,privoxy",
                        help="comma-separated proxies to compare with (empty: none)")
    parser.add_argument("--only", choices=["hashed-logins", "sync", "vexmarks", "blacklist", "ldap", "parsers", "negotiate",
                                                 "rules", "hits", "prefetch", "clients", "keepalive",
                                                 "connect"],
                        help="run one section only")
    parser.add_argument("--vexmarks-tool", help="bench_vexmarks (default: beside the build's tests)")
    parser.add_argument("--clients-tool", default=os.path.join(ROOT, "build/release/tests/bench_clients"),
                        help="the bench_clients program (release build)")
    parser.add_argument("--blacklist-tool", default=os.path.join(ROOT, "build/release/tests/bench_blacklist"),
                        help="the bench_blacklist program (release build)")
    parser.add_argument("--logs-only", action="store_true",
                        help="only the log figures (performance record, -A, counters)")
    parser.add_argument("--log-rounds", type=int, default=5,
                        help="turns of each proxy for the log figures")
    parser.add_argument("--baseline-bin", default="",
                        help="an earlier build to run beside this one (keepalive, connect, hits, clients; "
                             "for the log figures, a build from before the performance counters)")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not args.vexmarks_tool:
        args.vexmarks_tool = os.path.join(os.path.dirname(args.bin), "tests", "bench_vexmarks")
    if args.baseline_bin:
        args.baseline_bin = os.path.abspath(args.baseline_bin)
    args.others = [name for name in args.others.split(",") if name]
    bench = Bench(args)
    try:
        failures = (bench.run_only(args.only) if args.only
                    else bench.run_logs() if args.logs_only else bench.run())
    finally:
        bench.stop_all()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
