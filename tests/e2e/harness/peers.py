"""Real peers for the end-to-end tests, started on free loopback ports and
stopped by pid: nginx, the scripted origin, dante (SOCKS4/5), squid, tinyproxy,
clamd, c-icap, an origin in this process that records the bytes it
receives, and the FTP servers vsftpd and pyftpdlib.

Each class is a context manager; `start()` returns once the peer accepts
connections. Packages come from scripts/install-deps.sh --with-tests.
"""
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import time

from harness import processes
from harness.quillvane import free_port, wait_for, wait_tcp
from harness.scripted import ScriptedPeer

HERE = pathlib.Path(__file__).resolve().parent


def exited(pid, timeout=None):
    """Waits up to `timeout` seconds (None: no limit) for the child `pid` to
    end, without reaping it; whether it ended."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while not os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
        if deadline is not None and time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


class Peer:
    def __init__(self, directory=None):
        # Daemons that switch to nobody/proxy must reach their files.
        self.dir = pathlib.Path(directory or processes.scratch_directory("qvpeer-"))
        self.dir.mkdir(parents=True, exist_ok=True)
        self.dir.chmod(0o755)
        self.proc = None
        self.port = free_port()

    def spawn(self, args, **kwargs):
        # A second start would leave the first process without a stop.
        if self.proc and self.proc.poll() is None:
            raise RuntimeError(f"{type(self).__name__} is already running (pid {self.proc.pid})")
        self.log = open(self.dir / f"{type(self).__name__.lower()}.out", "w")
        # A session of its own: the peer's helpers and workers share its pid
        # as their group id, and stop() ends them by it.
        self.proc = subprocess.Popen(processes.ended_with_parent(args), stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.dir, start_new_session=True, **kwargs)
        processes.register_group(self.proc.pid)

    def stop(self):
        if self.proc:
            pid = self.proc.pid
            # The main process is reaped only after its group was signalled:
            # until then its number names no other process's group.
            if self.proc.returncode is None:
                self.proc.send_signal(signal.SIGTERM)
                if not exited(pid, timeout=15):
                    self.proc.kill()
                    exited(pid)
                ended_alone = False
            else:
                # Reaped already (a daemon's parent): its group is ours while
                # a process of it is left.
                ended_alone = not processes.group_members(pid)
            # Workers or helpers that outlived the main process.
            if not ended_alone:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            self.proc.wait()
            processes.forget_group(pid)
            self.log.close()
        self.proc = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"


class Nginx(Peer):
    """nginx with static files in `www` and the echo module's test locations."""

    def __init__(self, directory=None, extra_locations="", tls_cert=None, tls_key=None):
        super().__init__(directory)
        self.www = self.dir / "www"
        self.www.mkdir(exist_ok=True)
        (self.www / "index.html").write_text("hello\n")
        (self.dir / "tmp").mkdir(exist_ok=True)
        tls = ""
        if tls_cert:
            tls = f"listen 127.0.0.1:{self.port} ssl; ssl_certificate {tls_cert}; ssl_certificate_key {tls_key};"
        listen = tls or f"listen 127.0.0.1:{self.port};"
        (self.dir / "nginx.conf").write_text(f"""
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
daemon off;
master_process off;
pid nginx.pid;
error_log error.log info;
events {{ worker_connections 1024; }}
http {{
  log_format conn '$connection $connection_requests "$request" $status $body_bytes_sent';
  access_log access.log conn;
  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 100000;
  server {{
    {listen}
    root www;
    location = /chunked   {{ default_type text/plain; echo "part1"; echo_flush; echo_sleep 0.5; echo "part2"; }}
    location = /slow      {{ default_type text/plain; echo_sleep 3; echo "slow done"; }}
    location = /headers   {{ default_type text/plain; echo $echo_client_request_headers; }}
    location = /echo      {{ default_type text/plain; echo_read_request_body; echo_request_body; }}
    location = /cacheable {{ default_type text/plain; expires 1h; return 200 "cache me\\n"; }}
    location = /status/404 {{ return 404 "nope\\n"; }}
    {extra_locations}
  }}
}}
""")

    def start(self):
        self.spawn(["/usr/sbin/nginx", "-p", f"{self.dir}/", "-c", "nginx.conf", "-e", "error.log"])
        wait_tcp(self.port)
        return self


class Origin(Peer):
    """The scripted origin of origin.py."""

    def start(self):
        self.spawn(["/usr/bin/python3", str(HERE / "origin.py"), str(self.port)])
        wait_tcp(self.port)
        return self


class Dante(Peer):
    """danted: SOCKS4 and SOCKS5 without authentication, or SOCKS5 with a
    user and password from the system password database. The user is made
    for this test run, with a password of its own, and removed by stop()."""

    USER, PASSWORD = f"qvsocks{os.getpid()}", secrets.token_urlsafe(12)

    def __init__(self, directory=None, auth=False):
        super().__init__(directory)
        self.auth = auth
        self.user_made = False

    def start(self):
        if self.auth:
            subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", self.USER], check=True)
            self.user_made = True
            subprocess.run(["chpasswd"], input=f"{self.USER}:{self.PASSWORD}\n", text=True, check=True)
        method = "username" if self.auth else "none"
        rules = "\n".join(f"""socks pass {{
  from: 127.0.0.0/8 to: {target}
  command: connect
  log: error connect disconnect
}}""" for target in ("localhost", "127.0.0.0/8"))
        (self.dir / "danted.conf").write_text(f"""logoutput: {self.dir}/danted.log
internal: 127.0.0.1 port = {self.port}
external: 127.0.0.1
clientmethod: none
socksmethod: {method}
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error connect disconnect
}}
{rules}
""")
        self.spawn(["/usr/sbin/danted", "-f", "danted.conf", "-p", "danted.pid", "-N", "1"])
        wait_tcp(self.port)
        return self

    def stop(self):
        super().stop()
        if self.user_made:
            subprocess.run(["userdel", self.USER], capture_output=True)
            self.user_made = False


class Squid(Peer):
    """squid as a parent proxy, optionally demanding Basic authentication
    (`auth`) or NTLM (`ntlm`: squid's own helper that accepts any password
    and names the user it was given; the NTLM service cannot run here), or
    sending everything on to a parent of its own, `parent` (host, port)."""

    USER, PASSWORD = "proxyuser", "proxypass"

    def __init__(self, directory=None, auth=False, ntlm=False, parent=None):
        super().__init__(directory)
        self.auth = auth
        self.ntlm = ntlm
        self.parent = parent

    def start(self):
        shutil.chown(self.dir, "proxy")
        access = "http_access allow lo"
        auth = ""
        if self.auth:
            subprocess.run(["htpasswd", "-bc", str(self.dir / "passwd"), self.USER, self.PASSWORD],
                           check=True, capture_output=True)
            (self.dir / "passwd").chmod(0o644)
            auth = f"""auth_param basic program /usr/lib/squid/basic_ncsa_auth {self.dir}/passwd
auth_param basic realm squid-test
auth_param basic children 2
acl authed proxy_auth REQUIRED"""
            access = "http_access allow authed"
        if self.ntlm:
            auth = """auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2
auth_param ntlm keep_alive on
acl authed proxy_auth REQUIRED"""
            access = "http_access allow authed"
        upstream = ""
        if self.parent:
            host, port = self.parent
            upstream = (f"cache_peer {host} parent {port} 0 no-query default\n"
                        "never_direct allow all")
        (self.dir / "squid.conf").write_text(f"""http_port 127.0.0.1:{self.port}
icp_port 0
pid_filename {self.dir}/squid.pid
visible_hostname squid-test
cache_effective_user proxy
cache_log {self.dir}/cache.log
access_log stdio:{self.dir}/access.log
cache_store_log none
coredump_dir {self.dir}
cache deny all
cache_mem 8 MB
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
pinger_enable off
acl lo src 127.0.0.0/8
acl SSL_ports port 1-65535
acl CONNECT method CONNECT
{auth}
{upstream}
http_access deny !lo
{access}
http_access deny all
""")
        self.spawn(["/usr/sbin/squid", "-N", "-f", str(self.dir / "squid.conf")])
        wait_tcp(self.port)
        return self


class Tinyproxy(Peer):
    """tinyproxy as a plain parent proxy (installed with the benchmark
    packages; tests skip without it)."""

    BINARY = pathlib.Path("/usr/bin/tinyproxy")

    def start(self):
        (self.dir / "tinyproxy.conf").write_text(f"""Port {self.port}
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 60
LogLevel Info
MaxClients 20
""")
        self.spawn([str(self.BINARY), "-d", "-c", str(self.dir / "tinyproxy.conf")])
        wait_tcp(self.port)
        return self


# The test signature every scanner knows; tests use it only in memory and in
# peers' temporary directories.
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
# A body pattern of the home-made signature database.
MARKER = b"QVTEST-MALWARE-MARKER"
# A body pattern whose signature name begins with "OK", as clamd's clean
# answer does: clamd reports it as "OKTest.Sample.UNOFFICIAL FOUND".
OK_MARKER = b"QVTEST-OK-NAMED-SAMPLE"


class Clamd(Peer):
    """clamd on a TCP port and a Unix socket, with a home-made database: the
    MD5 of the EICAR file and two body patterns (MARKER, OK_MARKER). No
    downloaded signatures are needed."""

    BINARY = pathlib.Path("/usr/sbin/clamd")

    def __init__(self, directory=None, stream_max="10M"):
        super().__init__(directory)
        self.socket_path = self.dir / "clamd.sock"
        self.stream_max = stream_max

    def start(self):
        import hashlib
        db = self.dir / "db"
        db.mkdir(exist_ok=True)
        (db / "test.hdb").write_text(f"{hashlib.md5(EICAR).hexdigest()}:{len(EICAR)}:Test.EICAR.HDB\n")
        (db / "test.ndb").write_text(f"Test.Marker.NDB:0:*:{MARKER.hex()}\n"
                                     f"OKTest.Sample:0:*:{OK_MARKER.hex()}\n")
        (self.dir / "clamd.conf").write_text(f"""Foreground yes
LocalSocket {self.socket_path}
LocalSocketMode 666
TCPSocket {self.port}
TCPAddr 127.0.0.1
DatabaseDirectory {db}
PidFile {self.dir}/clamd.pid
LogFile {self.dir}/clamd.log
LogTime yes
StreamMaxLength {self.stream_max}
SelfCheck 0
""")
        self.spawn([str(self.BINARY), "-c", str(self.dir / "clamd.conf")])
        wait_tcp(self.port, timeout=60)
        return self


class CIcap(Peer):
    """c-icap with its echo service and the virus-scan service ("avscan",
    204 allowed) backed by a running Clamd."""

    BINARY = pathlib.Path("/usr/bin/c-icap")

    def __init__(self, clamd, directory=None):
        super().__init__(directory)
        self.clamd = clamd

    def start(self):
        (self.dir / "tmp").mkdir(exist_ok=True)
        (self.dir / "c-icap.conf").write_text(f"""PidFile {self.dir}/c-icap.pid
CommandsSocket {self.dir}/c-icap.ctl
Port 127.0.0.1:{self.port}
StartServers 1
MaxServers 2
MinSpareThreads 2
MaxSpareThreads 8
ThreadsPerChild 8
MaxRequestsPerChild 0
Timeout 60
TmpDir {self.dir}/tmp
MaxMemObject 131072
DebugLevel 1
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog {self.dir}/server.log
AccessLog {self.dir}/access.log
LogFormat qvlog "%iu %im %I %O"
AccessLog {self.dir}/bytes.log qvlog
Service echo srv_echo.so
Module common clamd_mod.so
clamd_mod.ClamdSocket {self.clamd.socket_path}
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.DefaultEngine clamd
""")
        self.spawn([str(self.BINARY), "-N", "-f", str(self.dir / "c-icap.conf")])
        wait_tcp(self.port, timeout=60)
        return self

    def received(self):
        """(service, method, bytes received) of each ICAP request served so far."""
        path = self.dir / "bytes.log"
        lines = path.read_text().splitlines() if path.exists() else []
        return [(line.split()[0], line.split()[1], int(line.split()[2])) for line in lines]


class RecordingOrigin(ScriptedPeer):
    """An origin that records every byte it receives on each connection and
    answers each connection with the bytes `answer(request_bytes)` returns,
    then closes."""

    def __init__(self, answer, request_complete=None):
        self.answer = answer
        self.request_complete = request_complete or (lambda data: b"\r\n\r\n" in data)
        self.received = []
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}"

    def handle(self, peer):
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
        peer.sendall(self.answer(data))


class Vsftpd(Peer):
    """vsftpd with an anonymous tree (`anon`, read-only) and a local user
    made for this run (`USER`, a password of its own, home `home`, shut in
    it), passive ports of its own, active mode allowed. The user is removed
    by stop(). Put files into `anon` and `home` before start()."""

    USER, PASSWORD = f"qvftp{os.getpid()}", secrets.token_urlsafe(12)

    def __init__(self, directory=None):
        super().__init__(directory)
        self.anon = self.dir / "anon"
        self.home = self.dir / "home"
        self.anon.mkdir(exist_ok=True)
        self.home.mkdir(exist_ok=True)
        self.pasv_low = free_port()
        self.user_made = False

    def start(self):
        if subprocess.run(["id", self.USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-M", "-d", str(self.home), "-s", "/bin/bash", self.USER],
                           check=True)
            self.user_made = True
        subprocess.run(["chpasswd"], input=f"{self.USER}:{self.PASSWORD}\n", text=True, check=True)
        subprocess.run(["chown", "-R", f"{self.USER}:", str(self.home)], check=True)
        # The anonymous root must not be writable by the ftp user.
        for path in [self.anon, *self.anon.rglob("*")]:
            path.chmod(0o555 if path.is_dir() else 0o444)
        (self.dir / "empty").mkdir(exist_ok=True)
        (self.dir / "vsftpd.conf").write_text(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={self.port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={self.anon}
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={self.pasv_low}
pasv_max_port={self.pasv_low}
port_enable=YES
connect_from_port_20=NO
secure_chroot_dir={self.dir}/empty
pam_service_name=vsftpd
seccomp_sandbox=NO
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file={self.dir}/vsftpd.log
log_ftp_protocol=YES
""")
        self.spawn(["/usr/sbin/vsftpd", str(self.dir / "vsftpd.conf")])
        wait_tcp(self.port)
        # The readiness probe is logged as a session: tests that count
        # sessions start after it.
        wait_for(lambda: "CONNECT: Client" in self.log_text(), what="vsftpd log")
        return self

    def stop(self):
        super().stop()
        if self.user_made:
            subprocess.run(["userdel", self.USER], capture_output=True)
            self.user_made = False

    def log_text(self):
        path = self.dir / "vsftpd.log"
        return path.read_text(errors="replace") if path.exists() else ""

    @property
    def url(self):
        return f"ftp://127.0.0.1:{self.port}"


class Pyftpd(Peer):
    """pyftpdlib with an anonymous tree (`anon`) and a user `ftpuser` /
    `ftppass` with full rights in `user`, listening on `host` (127.0.0.1, or
    ::1 for IPv6); `masquerade` is the address its PASV replies name
    (another than its own tests that it is ignored). Without `extended` it
    does not know EPSV and EPRT (RFC 2428), as older servers. With `rate`
    (bytes per second) files go out no faster. Its log holds every command
    it got."""

    USER, PASSWORD = "ftpuser", "ftppass"

    def __init__(self, directory=None, masquerade="127.0.0.1", host="127.0.0.1", extended=True,
                 rate=None):
        super().__init__(directory)
        self.rate = rate
        self.anon = self.dir / "anon"
        self.user = self.dir / "user"
        self.anon.mkdir(exist_ok=True)
        self.user.mkdir(exist_ok=True)
        self.masquerade = masquerade
        self.host = host
        self.extended = extended
        self.pasv_low = free_port()

    def start(self):
        (self.dir / "ftpd.py").write_text(f"""import logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_anonymous({str(self.anon)!r})
a.add_user({self.USER!r}, {self.PASSWORD!r}, {str(self.user)!r}, perm="elradfmwMT")
from pyftpdlib.handlers import ThrottledDTPHandler
h = FTPHandler
h.authorizer = a
if {self.rate!r}:
    ThrottledDTPHandler.write_limit = {self.rate!r}
    h.dtp_handler = ThrottledDTPHandler
h.passive_ports = [{self.pasv_low}]
h.masquerade_address = {self.masquerade!r}
h.permit_foreign_addresses = False
if not {self.extended!r}:
    h.proto_cmds = {{verb: spec for verb, spec in h.proto_cmds.items()
                     if verb not in ("EPSV", "EPRT")}}
logging.basicConfig(filename="ftpd.log", level=logging.DEBUG)
FTPServer(({self.host!r}, {self.port}), h).serve_forever()
""")
        self.spawn(["/usr/bin/python3", "ftpd.py"])
        wait_tcp(self.port, host=self.host)
        return self

    def log_text(self):
        path = self.dir / "ftpd.log"
        return path.read_text(errors="replace") if path.exists() else ""

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{host}:{self.port}"
