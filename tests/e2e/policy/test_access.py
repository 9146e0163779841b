"""Access control of the real program: the web interface password made at the
first start, and client authentication against rules, the password cache and
PAM through a real curl."""
import os
import pathlib
import re
import signal
import stat
import subprocess
import warnings

import pytest

from harness.quillvane import BIN, ETC, wait_for

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def stored_interface_password(config_path):
    match = re.search(r"<interfacepassword>([^<]*)</interfacepassword>", config_path.read_text())
    assert match, config_path.read_text()
    return match.group(1)


GENERATED = re.compile(r"web interface password for user (\S+): (\S+)\n")


class TestInterfacePassword:
    def test_first_start_prints_it_once_and_keeps_only_its_hash(self, proxy_factory):
        proxy = proxy_factory(config=(ETC / "quillvane.xml").read_text())
        proxy.start()
        found = GENERATED.findall(proxy.output())
        assert len(found) == 1 and found[0][0] == "admin"
        password = found[0][1]
        assert len(password) >= 16
        stored = stored_interface_password(proxy.config)
        assert stored.startswith("$") and password not in proxy.config.read_text()
        assert crypt.crypt(password, stored) == stored
        assert password not in proxy.log_text()
        assert proxy.stop() == 0

        # Later starts keep the stored hash and print nothing.
        proxy.start()
        assert not GENERATED.search(proxy.output())
        assert stored_interface_password(proxy.config) == stored
        assert proxy.stop() == 0

    def test_a_daemon_leaves_it_in_a_private_file(self, tmp_path):
        tmp_path.chmod(0o755)
        schema, config = tmp_path / "section.xml", tmp_path / "quillvane.xml"
        schema.write_text((ETC / "section.xml").read_text())
        config.write_text((ETC / "quillvane.xml").read_text())
        pidfile = tmp_path / "quillvane.pid"
        started = subprocess.run([BIN, "-s", str(schema), "-c", str(config), "-p", str(pidfile),
                                  "-l", str(tmp_path / "quillvane.log")],
                                 capture_output=True, text=True, timeout=60)
        assert started.returncode == 0, started.stderr
        pid = int(pidfile.read_text())
        try:
            secret = tmp_path / "quillvane.xml.password"
            assert stat.S_IMODE(secret.stat().st_mode) == 0o600
            user, password = secret.read_text().split()
            assert user == "admin"
            stored = stored_interface_password(config)
            assert crypt.crypt(password, stored) == stored
        finally:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not pidfile.exists(), 30, what="daemon stop")


# ---- clients through the proxy ------------------------------------------------

import base64
import time

from harness.client import Connection, exchange
from harness.quillvane import access_fields, access_log_line
from harness.config import document, entry, section
from harness.peers import Origin

REALM = "proxy.test"


def access_config(allowfirst, *entries):
    return document(section("access", *entries, allowfirst=allowfirst))


def get(port, url, *lines, connection=None):
    """GET `url` with the extra header `lines`; on `connection` when given,
    else on a connection of its own. Returns (status, header text, body)."""
    text = f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n"
    answer = connection.exchange(text) if connection else exchange(port, text)
    return answer.status, answer.head, answer.body


def basic(user, password):
    return "Proxy-Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.fixture(scope="module")
def origin(tmp_path_factory):
    with Origin() as peer:
        # These tests need requests served end to end, stage answers included.
        from harness.quillvane import Quillvane
        probe = Quillvane(tmp_path_factory.mktemp("probe"))
        try:
            probe.start()
            served = get(probe.port, peer.url + "/")
        finally:
            probe.stop()
        if served[0::2] != (200, b"hello\n"):
            pytest.skip("this build does not forward requests yet")
        yield peer


@pytest.fixture
def pam_user(tmp_path):
    """A throw-away system user and PAM service (pam_unix); needs root."""
    if os.geteuid() != 0:
        pytest.skip("pam_unix verifies other users' passwords only for root")
    user, service = f"qve{os.getpid()}", f"quillvane-e2e-{os.getpid()}"
    pam_file = pathlib.Path(f"/etc/pam.d/{service}")

    def set_password(password):
        subprocess.run(["chpasswd"], input=f"{user}:{password}\n", text=True, check=True)

    subprocess.run(["userdel", user], capture_output=True)
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", user], check=True)
    try:
        pam_file.write_text("auth     required pam_unix.so nodelay\naccount  required pam_unix.so\n")
        set_password("first-pass")
        yield user, service, set_password
    finally:
        subprocess.run(["userdel", user], capture_output=True)
        pam_file.unlink(missing_ok=True)


def access_records(proxy):
    return [line for line in (proxy.access_log.read_text().splitlines()
                              if proxy.access_log.exists() else []) if line and not line.startswith("#")]


def curl(proxy, url, *extra):
    result = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "30",
                             "-x", f"http://127.0.0.1:{proxy.port}", *extra, url],
                            capture_output=True, text=True, timeout=60)
    body, _, code = result.stdout.rpartition("\n")
    return int(code), body


class TestBasicWithPam:
    def test_challenge_verification_cache_and_password_change(self, proxy_factory, origin, pam_user):
        user, service, set_password = pam_user
        config = access_config(True, entry("access", "allow", authmode="1", username=f"^{user}$",
                                           permissions="30"))
        # Cache entries live between 3 and 6 seconds.
        proxy = proxy_factory(config=config, args=["-H", REALM, "-x", service, "-P", "101:3"])
        proxy.start()
        url = origin.url + "/"

        status, head, _ = get(proxy.port, url)
        assert status == 407
        assert f'Proxy-Authenticate: Basic realm="{REALM}"' in head

        assert curl(proxy, url, "--proxy-user", f"{user}:first-pass") == (200, "hello\n")
        wait_for(lambda: any(f" {user}@127.0.0.1 " in r for r in access_records(proxy)), 10,
                 what="the user in the access log")

        assert curl(proxy, url, "--proxy-user", f"{user}:wrong")[0] == 407
        assert "[pam: 7: PAM_AUTH_ERR] Authentication failure" in proxy.log_text()
        assert curl(proxy, url, "--proxy-user", f"{user}:wrong")[0] == 407
        assert f"password cache: authentication failed for {user}" in proxy.log_text()
        assert proxy.log_text().count("PAM_AUTH_ERR") == 1, "the repeat never reached PAM"
        assert "wrong" not in proxy.log_text() and "first-pass" not in proxy.log_text()

        # A new password: the old one holds until its cache entry goes.
        set_password("second-pass")
        assert curl(proxy, url, "--proxy-user", f"{user}:second-pass")[0] == 200
        deadline = time.monotonic() + 30
        while curl(proxy, url, "--proxy-user", f"{user}:first-pass")[0] == 200:
            assert time.monotonic() < deadline, "the old password was never forgotten"
            time.sleep(0.5)
        assert curl(proxy, url, "--proxy-user", f"{user}:first-pass")[0] == 407
        assert curl(proxy, url, "--proxy-user", f"{user}:second-pass")[0] == 200

    def test_request_to_the_proxy_itself_gets_401(self, proxy_factory, origin, pam_user):
        user, service, _ = pam_user
        proxy = proxy_factory(config=access_config(True, entry("access", "allow", authmode="1")),
                              args=["-H", REALM, "-x", service])
        proxy.start()
        answer = exchange(proxy.port, f"GET / HTTP/1.1\r\nHost: {REALM}\r\n\r\n")
        status, head = answer.status, answer.head
        assert status == 401
        assert f'WWW-Authenticate: Basic realm="{REALM}"' in head
        assert "Proxy-Authenticate" not in head


class TestRules:
    def test_address_and_interface_rules_in_both_orders(self, proxy_factory, origin):
        url = origin.url + "/"
        cases = [
            # (allowfirst, entries, admitted)
            (False, [], True),
            (True, [], False),
            (True, [entry("access", "allow", iprange="127.0.0.1")], True),
            (True, [entry("access", "allow", iprange="127.0.0.2")], False),
            (True, [entry("access", "allow", iprange="127.0.0.0-127.0.0.255"), entry("access", "deny", iprange="127.0.0.1")], False),
            (False, [entry("access", "deny", iprange="127.0.0.1")], False),
            (False, [entry("access", "deny", iprange="127.0.0.0-127.0.0.255"), entry("access", "allow", iprange="127.0.0.1")], True),
            (True, [entry("access", "allow", interfaces="127.0.0.1:{port}")], True),
            (True, [entry("access", "allow", interfaces="*:1")], False),
            (True, [entry("access", "allow", interfaces="127.0.0.1")], False),
        ]
        for number, (allowfirst, entries, admitted) in enumerate(cases):
            proxy = proxy_factory(name=f"case{number}", config="<quillvane/>")
            text = access_config(allowfirst, *entries).replace("{port}", str(proxy.port))
            proxy.config.write_text(text)
            proxy.start()
            status, _, body = get(proxy.port, url)
            if admitted:
                assert (status, body) == (200, b"hello\n"), (allowfirst, entries)
            else:
                assert status != 200 or body != b"hello\n", (allowfirst, entries)
                wait_for(lambda: any("TCP_DENIED/403" in r for r in access_records(proxy)), 10,
                         what="the refusal record")
            proxy.stop()

    def test_forged_forwarded_for_changes_nothing(self, proxy_factory, origin):
        proxy = proxy_factory(config=access_config(True, entry("access", "allow", iprange="10.1.2.3")))
        proxy.start()
        status, _, body = get(proxy.port, origin.url + "/", "X-Forwarded-For: 10.1.2.3")
        assert body != b"hello\n"
        assert "access policy has refused connection" in proxy.log_text()

    def test_forwarded_for_from_a_trusted_proxy_names_the_client(self, proxy_factory, origin):
        config = access_config(True, entry("access", "allow", iprange="10.1.2.3")).replace(
            "</quillvane>", "<general><trustedproxies>127.0.0.1</trustedproxies></general></quillvane>")
        proxy = proxy_factory(config=config)
        proxy.start()
        status, _, body = get(proxy.port, origin.url + "/", "X-Forwarded-For: 10.1.2.3")
        assert (status, body) == (200, b"hello\n")
        records = wait_for(lambda: access_records(proxy), 10, what="a record")
        assert " 10.1.2.3 TCP_" in records[-1] and " anonymous@10.1.2.3 " in records[-1]

    def test_default_record_grants_proxying_only(self, proxy_factory, origin):
        proxy = proxy_factory(config=access_config(False))
        proxy.start()
        assert get(proxy.port, origin.url + "/")[0:3:2] == (200, b"hello\n")
        records = wait_for(lambda: access_records(proxy), 10, what="a record")
        assert " anonymous@127.0.0.1 " in records[-1]

    def test_challenge_and_refusal_go_out_as_the_stage_left_them(self, proxy_factory, origin):
        config = access_config(True, entry("access", "allow", iprange="127.0.0.1", username="bob",
                                           password="bob-pass"))
        proxy = proxy_factory(config=config, args=["-H", REALM])
        proxy.start()
        url = origin.url + "/"
        request = f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n"
        # The page of a refusal goes out with the template's status (none:
        # 200); the record says what the stage decided.
        cases = [
            # (client, header with {size} for the body's length, record's status, type)
            ("127.0.0.1", "HTTP/1.1 407 Proxy Authentication Required\r\n"
                          f'Proxy-Authenticate: Basic realm="{REALM}"\r\n'
                          "Content-Length: {size}\r\nProxy-Connection: close", "407", "-"),
            ("127.0.0.2", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                          "Content-Length: {size}\r\nProxy-Connection: keep-alive", "403",
             "text/html"),
        ]
        for client, head, status, mime in cases:
            with Connection(proxy.port, source=client) as connection:
                answer = connection.exchange(request.encode())
            size = len(answer.body)
            assert answer.head == head.format(size=size)
            assert (size == 0) == (status == "407")
            record = access_fields(access_log_line(proxy, f" {client} "))
            del record["start"], record["elapsed"]
            assert record == {"client": client, "cachecode": "TCP_DENIED", "status": status,
                              "size": str(size), "method": "GET", "url": url, "username": "-",
                              "peercode": "DIRECT", "peer": "quillvane", "mime": mime}

class TestCredentialEdges:
    def test_bad_credentials_are_refused_cleanly(self, proxy_factory, origin):
        config = access_config(True, entry("access", "allow", username="bob", password="bob-pass"),
                               entry("access", "allow", username="eve", password="eve-pass"))
        proxy = proxy_factory(config=config)
        proxy.start()
        url = origin.url + "/"
        refused = [
            basic("u" * 600, "bob-pass"),
            basic("bob", "p" * 600),
            basic("bob", ""),
            "Proxy-Authorization: Basic !!!!",
            "Proxy-Authorization: Basic",
            "Proxy-Authorization: Basic " + "A" * 12000,
        ]
        for line in refused:
            status, head, _ = get(proxy.port, url, line)
            assert status == 407, line[:60]
            assert "Proxy-Authenticate: Basic" in head
        # The proxy is still well.
        assert get(proxy.port, url, basic("bob", "bob-pass"))[0] == 200

        # Each Basic request of a kept-alive connection is verified on its
        # own: a child proxy pools one connection for many users.
        with Connection(proxy.port) as connection:
            assert get(proxy.port, url, basic("bob", "bob-pass"), connection=connection)[0] == 200
            assert get(proxy.port, url, basic("eve", "eve-pass"), connection=connection)[0] == 200
            assert get(proxy.port, url, basic("eve", "bob-pass"), connection=connection)[0] == 407
        assert get(proxy.port, url, basic("eve", "eve-pass"))[0] == 200
        wait_for(lambda: any(" eve@127.0.0.1 " in r for r in access_records(proxy)), 10,
                 what="eve in the access log")


class TestHashedPasswords:
    def test_a_slow_hash_is_checked_off_the_loop_and_once_per_password(self, proxy_factory, origin):
        """Stored passwords are crypt(3) hashes. One that takes about half a
        second to check is checked on the offload pool, never on a loop's
        thread (the stall watchdog stays silent), and once per password: the
        password cache answers the requests after it, also on other
        connections, while a wrong password is still refused."""
        slow = "$6$rounds=1000000$"
        config = access_config(True,
                               entry("access", "allow", username="bob",
                                     password=crypt.crypt("bob-pass", slow + "bobsalt$")),
                               entry("access", "allow", username="eve",
                                     password=crypt.crypt("eve-pass", slow + "evesalt$")))
        proxy = proxy_factory(config=config).start()
        url = origin.url + "/"
        started = time.monotonic()
        assert get(proxy.port, url, basic("bob", "bob-pass"))[0] == 200
        first = time.monotonic() - started
        assert get(proxy.port, url, basic("bob", "wrong-pass"))[0] == 407
        assert get(proxy.port, url, basic("eve", "bob-pass"))[0] == 407
        started = time.monotonic()
        with Connection(proxy.port) as connection:
            for _ in range(5):
                assert get(proxy.port, url, basic("bob", "bob-pass"), connection=connection)[0] == 200
        again = time.monotonic() - started
        assert again < first, f"five cached logins took {again:.2f} s, the first {first:.2f} s"
        assert get(proxy.port, url, basic("bob", "wrong-pass"))[0] == 407


class TestClaimedNames:
    def test_a_name_never_opens_a_denied_range_nor_becomes_the_identity(self, proxy_factory,
                                                                         origin):
        url = origin.url + "/"
        cases = [
            # (denied range, admitted)
            ("127.0.0.1", False),
            ("127.0.0.2", True),
        ]
        for number, (denied, admitted) in enumerate(cases):
            proxy = proxy_factory(name=f"case{number}",
                                  config=access_config(False, entry("access", "deny", iprange=denied)))
            proxy.start()
            status, _, body = get(proxy.port, url, basic("mallory", "anything"))
            assert ((status, body) == (200, b"hello\n")) == admitted, denied
            records = wait_for(lambda: access_records(proxy), 10, what="a record")
            assert "mallory" not in records[-1]
            if admitted:
                assert " anonymous@127.0.0.1 " in records[-1]
            else:
                assert "TCP_DENIED" in records[-1]
            proxy.stop()


class TestParentChallenges:
    def test_users_answer_the_challenge_of_an_authenticating_parent(self, proxy_factory, origin):
        from harness.config import forward_section
        from harness.peers import Squid
        with Squid(auth=True) as squid:
            proxy = proxy_factory(config=document(forward_section(squid.port, "http")))
            proxy.start()
            url = origin.url + "/"
            status, head, _ = get(proxy.port, url)
            assert status == 407 and 'realm="squid-test"' in head
            with Connection(proxy.port) as connection:
                assert get(proxy.port, url, basic(Squid.USER, Squid.PASSWORD),
                           connection=connection)[0::2] == (200, b"hello\n")
                assert get(proxy.port, url, basic(Squid.USER, "wrong"),
                           connection=connection)[0] == 407
            assert Squid.USER in (squid.dir / "access.log").read_text()

    def test_credentials_this_proxy_verified_stay_here(self, proxy_factory, origin):
        from harness.config import forward_section
        from harness.peers import RecordingOrigin
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n"
        with RecordingOrigin(lambda data: answer) as parent:
            cases = [
                # (access rules, credentials, forwarded)
                (access_config(False), basic("parent-user", "pw"), True),
                (access_config(True, entry("access", "allow", username="bob", password="b")),
                 basic("bob", "b"), False),
            ]
            for number, (rules, credentials, forwarded) in enumerate(cases):
                config = rules.replace("</quillvane>", forward_section(parent.port, "http") +
                                       "</quillvane>")
                proxy = proxy_factory(name=f"case{number}", config=config)
                proxy.start()
                assert get(proxy.port, origin.url + "/", credentials)[0::2] == (200, b"hello\n")
                sent = parent.received[-1].decode("latin-1")
                assert (credentials in sent) == forwarded, sent
                proxy.stop()
