"""Configuration synchronisation between real proxies on loopback: a slave
(-M, -W) takes its master's URL filter, saves its file once per change of
the master, follows a master restarted with a new file; without a login,
with the master gone, or with a broken document from a scripted master it
keeps serving its own configuration and its file. And `--check`, which tests
a file or the master's document without starting anything."""
import base64
import re
import subprocess
import time

import pytest

from harness.config import ETC, document, entry, general_section, section
from harness.interface import ADMIN, PASSWORD
from harness.peers import Nginx
from harness.quillvane import BIN, free_port, wait_for
from harness.scripted import ScriptedPeer

INTERVAL = 2  # -I of the slaves: seconds between attempts


def access(**rule):
    """127.0.0.1 may use the proxy and the interface, with the login."""
    values = dict(comment="this machine", iprange="127.0.0.1", permissions=127,
                  interfaceuser=ADMIN, interfacepassword=PASSWORD)
    values.update(rule)
    return section("access", entry("access", "allow", **values), allowfirst=True)


def url_filter(*denied):
    """A URL filter refusing the paths that begin with "/" and one of `denied`."""
    entries = [entry("url-filtering", "deny", comment=f"deny {path}", host=r"^127\.0\.0\.1$",
                     file="^/" + re.escape(path)) for path in denied]
    return section("url-filtering", *entries, enabled=True, allowfirst=False)


def config(*denied, **rule):
    return document(general_section(), access(**rule), url_filter(*denied))


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        for name in ["own", "first", "second", "free"]:
            (peer.www / f"{name}.txt").write_text(f"origin {name}\n")
        yield peer


def through(proxy, url):
    """The body curl gets for `url` through `proxy`."""
    done = subprocess.run(["curl", "-sS", "-m", "30", "-x", f"http://127.0.0.1:{proxy.port}", url],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("utf-8", "replace")


def refused(proxy, nginx, name):
    """True when the proxy refuses /<name>.txt, False when the origin's file comes back."""
    body = through(proxy, f"{nginx.url}/{name}.txt")
    return body != f"origin {name}\n"


def login_file(tmp_path, text=f"{ADMIN}:{PASSWORD}\n"):
    path = tmp_path / "master-login"
    path.write_text(text)
    path.chmod(0o600)
    return path


def slave_of(proxy_factory, master_port, login=None, name="slave", extra=(), **kwargs):
    args = ["-M", f"127.0.0.1:{master_port}", "-I", str(INTERVAL), "-E", "network", *extra]
    if login:
        args += ["-W", str(login)]
    return proxy_factory(name, config=config("own"), args=args, **kwargs)


def file_state(path):
    info = path.stat()
    return info.st_ino, info.st_mtime_ns, path.read_bytes()


class TestRealMaster:
    def test_the_slave_takes_the_master_filter_saves_once_and_follows_a_restart(
            self, proxy_factory, nginx, tmp_path):
        master = proxy_factory("master", config=config("first")).start()
        slave = slave_of(proxy_factory, master.port, login_file(tmp_path)).start()
        # The first attempt runs before the slave serves anyone.
        assert refused(slave, nginx, "first") and not refused(slave, nginx, "own")
        assert not refused(slave, nginx, "free")
        saved = file_state(slave.config)
        assert b"^/first" in saved[2] and b"^/own" not in saved[2]
        log = slave.log_text()
        assert "sync: syncronizing with 127.0.0.1:%d" % master.port in log
        assert "sync: syncronized section: url-filtering" in log
        assert "sync: syncronized section: network" not in log
        assert f"sync: synchronized local configuration file {slave.config}" in log

        # Unchanged master: the file is not written again.
        time.sleep(3 * INTERVAL)
        assert file_state(slave.config) == saved
        assert slave.log_text().count("synchronized local configuration file") == 1
        # Neither the password nor the login file's content reaches the log.
        assert PASSWORD not in slave.log_text() + slave.output()

        master.stop()
        master.config.write_text(config("second"))
        master.start()
        wait_for(lambda: refused(slave, nginx, "second"), timeout=INTERVAL + 30,
                 what="the master's new entry on the slave")
        assert not refused(slave, nginx, "first")
        wait_for(lambda: b"^/second" in slave.config.read_bytes(), timeout=10, what="the new file")
        assert b"^/first" not in slave.config.read_bytes()
        assert slave.config.stat().st_ino != saved[0], "replaced by rename"

    def test_the_master_gets_basic_credentials_and_hands_over_secrets(self, proxy_factory, tmp_path):
        # A secret of the master (the forwarding rule's password) reaches a
        # slave that logged in, and only it.
        secret = "up-Pa55word"
        forward = section("forward", entry("forward", "rule", enabled=False, comment="parent",
                                           proxy="127.0.0.9", port=3128, username="u",
                                           password=secret), enabled=False)
        master = proxy_factory("master", config=document(general_section(), access(),
                                                          url_filter("first"), forward)).start()
        # Every diagnostic level: the request headers are logged too.
        slave = slave_of(proxy_factory, master.port, login_file(tmp_path),
                         extra=["-d", str(0xfffffff)]).start()
        assert f"<password>{secret}</password>" in slave.config.read_text()
        assert secret not in slave.log_text()
        assert "Authorization: [hidden]" in slave.log_text()
        credentials = base64.b64encode(f"{ADMIN}:{PASSWORD}".encode()).decode()
        for text in [slave.log_text(), slave.output(), master.log_text()]:
            assert PASSWORD not in text and credentials not in text
        # The master saw a login, not a client without one.
        assert "without login" not in master.log_text()

    def test_only_the_sections_named_by_s_are_taken(self, proxy_factory, nginx, tmp_path):
        master = proxy_factory("master", config=config("first", comment="master's rule")).start()
        slave = slave_of(proxy_factory, master.port, login_file(tmp_path),
                         extra=["-S", "URL-filtering"]).start()
        log = slave.log_text()
        assert "syncronized section: url-filtering" in log
        assert "syncronized section: access" not in log
        assert refused(slave, nginx, "first")
        saved = slave.config.read_text()
        assert "master's rule" not in saved and "this machine" in saved

    def test_without_a_login_nothing_is_taken(self, proxy_factory, nginx, tmp_path):
        master = proxy_factory("master", config=config("first")).start()
        slave = slave_of(proxy_factory, master.port).start()
        before = slave.config.read_bytes()
        assert (f"sync: no interface credentials for master 127.0.0.1:{master.port} (-W): "
                "not synchronising") in slave.log_text()
        time.sleep(2 * INTERVAL)
        assert refused(slave, nginx, "own") and not refused(slave, nginx, "first")
        assert slave.config.read_bytes() == before
        assert "syncronizing with" not in slave.log_text()

    def test_a_wrong_login_is_refused_and_said(self, proxy_factory, nginx, tmp_path):
        master = proxy_factory("master", config=config("first")).start()
        slave = slave_of(proxy_factory, master.port,
                         login_file(tmp_path, f"{ADMIN}:not-the-password\n")).start()
        before = slave.config.read_bytes()
        log = slave.log_text()
        assert f"127.0.0.1:{master.port} responded with 401" in log
        assert f"master 127.0.0.1:{master.port} refused the interface login" in log
        assert "failed to syncronize with master" in log and "not-the-password" not in log
        assert refused(slave, nginx, "own") and slave.config.read_bytes() == before

    def test_an_unreachable_master_leaves_the_slave_serving_its_own(self, proxy_factory, nginx,
                                                                      tmp_path):
        nobody = free_port()
        slave = slave_of(proxy_factory, nobody, login_file(tmp_path)).start()
        before = slave.config.read_bytes()
        wait_for(lambda: slave.log_text().count(f"No Response from 127.0.0.1:{nobody}") >= 2,
                 timeout=INTERVAL + 30, what="a second attempt")
        assert refused(slave, nginx, "own") and not refused(slave, nginx, "free")
        assert slave.config.read_bytes() == before


class ScriptedMaster(ScriptedPeer):
    """A master that answers every request with `answer` (bytes; None: says
    nothing until the connection is closed), and keeps the requests."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        super().__init__(threaded=True, timeout=60)

    def handle(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        self.requests.append(data.decode("latin-1"))
        if self.answer is None:
            while not self.stopping and conn.recv(4096):
                pass
            return
        conn.sendall(self.answer)


def answer(status, body, last_modified="Sun, 13 Dec 2026 10:00:00 GMT"):
    body = body.encode() if isinstance(body, str) else body
    lines = [f"HTTP/1.1 {status}", "Content-Type: text/xml", f"Content-Length: {len(body)}",
             "Connection: close"]
    if last_modified:
        lines.append(f"Last-Modified: {last_modified}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


BROKEN = [
    # name, answer, what the log says
    ("bad value", answer("200 OK", document(general_section(), access(iprange="10.0.0.300"),
                                            url_filter("first"))),
     "invalid data recieved from 127.0.0.1:{port}: section access, entry 1, field iprange: "
     "must be an IP range list (see manual), is 10.0.0.300"),
    ("not XML", answer("200 OK", "<html>this is no configuration"),
     "invalid data recieved from 127.0.0.1:{port}: cannot parse the document"),
    ("no root", answer("200 OK", "<other/>"),
     "invalid data recieved from 127.0.0.1:{port}: the document has no quillvane root element"),
    ("missing section", answer("200 OK", document(access(), url_filter("first"))),
     "failed to syncronize section: general "),
    ("hidden secrets", answer("200 OK", config("first", interfacepassword="[hidden]")),
     "the master hid its secrets (section access, field interfacepassword)"),
    ("404", answer("404 Not Found", "nope"), "127.0.0.1:{port} responded with 404"),
    ("no date", answer("200 OK", config("first"), last_modified=None),
     "Cannot estimate last configuration update of 127.0.0.1"),
]


@pytest.mark.parametrize("name,reply,said", BROKEN, ids=[case[0] for case in BROKEN])
def test_a_broken_master_changes_nothing(proxy_factory, nginx, tmp_path, name, reply, said):
    with ScriptedMaster(reply) as master:
        slave = slave_of(proxy_factory, master.port, login_file(tmp_path)).start()
        before = slave.config.read_bytes()
        log = slave.log_text()
        assert said.format(port=master.port) in log
        assert "failed to syncronize with master" in log
        assert "syncronizing with" not in log
        assert refused(slave, nginx, "own") and not refused(slave, nginx, "first")
        assert slave.config.read_bytes() == before
        # The slave asked with its login, as a client of the master's proxy.
        request = master.requests[0]
        assert request.startswith("GET http://quillvane.invalid")
        credentials = base64.b64encode(f"{ADMIN}:{PASSWORD}".encode()).decode()
        assert f"Authorization: Basic {credentials}\r\n" in request


def test_a_silent_master_is_given_up_one_attempt_at_a_time(proxy_factory, nginx, tmp_path):
    with ScriptedMaster(None) as master:
        # Attempts every second against a master that never answers; the
        # debug lines say which were not made.
        slave = slave_of(proxy_factory, master.port, login_file(tmp_path),
                         extra=["-I", "1", "-d", str(0xfffffff)]).start()
        assert f"No Response from 127.0.0.1:{master.port}" in slave.log_text()
        # Meanwhile the slave serves at once: the attempt waits as a fiber.
        wait_for(lambda: len(master.requests) >= 2, timeout=40, what="a second attempt")
        started = time.monotonic()
        assert refused(slave, nginx, "own") and not refused(slave, nginx, "free")
        assert time.monotonic() - started < 5
        # Attempts due every second while one waits are not made: never
        # more than one request without its end in the log.
        for _ in range(3):
            asked = len(master.requests)
            assert asked - slave.log_text().count("No Response from") <= 1
            time.sleep(1)
        wait_for(lambda: slave.log_text().count("No Response from") >= 2, timeout=40,
                 what="the second attempt given up")
        assert "the last synchronisation with" in slave.log_text()


# ---- --check -----------------------------------------------------------------

def check(*args, cwd=None):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=120, cwd=cwd)


def test_check_a_good_file_starts_nothing(tmp_path):
    schema = tmp_path / "section.xml"
    schema.write_text((ETC / "section.xml").read_text())
    shipped = tmp_path / "quillvane.xml"
    shipped.write_text((ETC / "quillvane.xml").read_text())
    before = shipped.read_bytes()
    log, pid = tmp_path / "quillvane.log", tmp_path / "quillvane.pid"
    port = free_port()
    # Short options before and after the long one; the file named as given.
    done = check("-s", schema.name, "--check", "-c", shipped.name, "-l", str(log), "-p", str(pid),
                 "-L", f"127.0.0.1:{port}", "-r", str(tmp_path / "performance.log"),
                 "-A", str(tmp_path / "access.json"), "-a", str(tmp_path / "access.log"), "-f",
                 cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"configuration {shipped.name} is valid\n"
    assert done.stderr == ""
    # No log, no pid file, no made-up interface password, the file untouched.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["quillvane.xml", "section.xml"]
    assert shipped.read_bytes() == before


def test_check_names_every_problem(tmp_path):
    schema = tmp_path / "section.xml"
    schema.write_text((ETC / "section.xml").read_text())
    flawed = tmp_path / "flawed.xml"
    flawed.write_text(document(
        general_section(),
        section("access", entry("access", "allow", comment="ok"),
                entry("access", "deny", comment="bad", iprange="10.0.0.300"),
                interfacesession="soon", allowfirst=True),
        section("url-filtering", entry("url-filtering", "deny", comment="open", file="^/(a|b"),
                enabled=True)))
    done = check("--check", "-s", str(schema), "-c", str(flawed))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "section access, field interfacesession: must be an integer, is soon",
        "section access, entry 2, field iprange: must be an IP range list (see manual), is "
        "10.0.0.300",
        "section url-filtering, entry 1, field file: must be a regular expression (missing "
        "closing parenthesis at offset 6), is ^/(a|b",
    ], done.stderr

    broken = tmp_path / "broken.xml"
    broken.write_text("<quillvane>\n<general>\n</access>\n</quillvane>\n")
    done = check("--check", "-s", str(schema), "-c", str(broken))
    assert done.returncode == 1
    assert done.stderr.startswith(f"cannot parse {broken}, line 2: mismatched element"), done.stderr

    done = check("--check", "-s", str(schema), "-c", str(tmp_path / "missing.xml"))
    assert done.returncode == 1 and done.stderr == f"couldn't stat {tmp_path / 'missing.xml'}\n"


def test_check_of_the_masters_document(proxy_factory, tmp_path):
    master = proxy_factory("master", config=config("first")).start()
    # The modules the master has: none (a section only a module gives would
    # be missing from its document).
    schema = str(master.schema)
    login = login_file(tmp_path)
    done = check("--check", "-m", str(master.module_dir), "-s", schema, "-M", f"127.0.0.1:{master.port}", "-W", str(login))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"configuration of master 127.0.0.1:{master.port} is valid\n"

    done = check("--check", "-m", str(master.module_dir), "-s", schema, "-M",
                 f"127.0.0.1:{master.port}")
    assert done.returncode == 1
    assert "no interface credentials for master" in done.stderr

    with ScriptedMaster(BROKEN[0][1]) as scripted:
        done = check("--check", "-m", str(master.module_dir), "-s", schema, "-M",
                     f"127.0.0.1:{scripted.port}", "-W", str(login))
    # Its document holds three sections: the others are missing too.
    problems = done.stderr.splitlines()
    assert done.returncode == 1
    assert problems[0] == ("section access, entry 1, field iprange: must be an IP range list "
                           "(see manual), is 10.0.0.300")
    assert "section cache: missing from the master's document" in problems


def test_a_login_file_that_holds_no_login_stops_the_start(tmp_path):
    schema = tmp_path / "section.xml"
    schema.write_text((ETC / "section.xml").read_text())
    cases = {"empty": "", "no colon": "justapassword\n", "no user": ":secret\n"}
    for name, text in cases.items():
        path = tmp_path / name.replace(" ", "-")
        path.write_text(text)
        done = check("-s", str(schema), "-M", "127.0.0.1:9", "-W", str(path), "-f")
        assert done.returncode == 1, name
        assert done.stderr == f"-W {path}: the file must hold one line user:password\n", name
    done = check("-s", str(schema), "-M", "127.0.0.1:9", "-W", str(tmp_path / "none"), "-f")
    assert done.returncode == 1 and "cannot open the file" in done.stderr


def test_the_help_lists_the_login_file_and_the_check():
    done = check("-h")
    assert done.returncode == 0
    assert (" -W <file>            : file holding user:password of the master's web interface "
            "login (configuration sync)\n") in done.stderr
    assert " --check              : test the configuration file" in done.stderr
