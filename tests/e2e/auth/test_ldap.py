"""Directory users against a real slapd: Basic logins verified by a bind as
the user's DN, the DN cache filled from the directory (users, groupOfNames
and posixGroup groups) and its LDAP profiles matched by the access rules and
the URL filter, TLS from the start and StartTLS, a directory that is down or
hostile, and the interface pages of the cache."""
import base64
import re
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from harness.config import document, entry, general_section, section
from harness.counting_origin import CountingOrigin
from harness.quillvane import wait_for
from harness.slapd import (DOMAIN, PASSWORDS, SERVICE_DN, SUFFIX, Slapd, escape_dn_value,
                           ldap_section, user_dn, user_ldif)

ALL_LOG_BITS = "536870911"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def slapd():
    with Slapd() as server:
        yield server


@pytest.fixture(scope="module")
def origin():
    server = CountingOrigin(Handler)
    yield server
    server.shutdown()
    server.server_close()


def config(directory, access=None, *extra):
    allow = access or entry("access", "allow", comment="directory users", authmode="1",
                            permissions="30")
    return document(general_section(), directory, section("access", allow, allowfirst=True),
                    *extra)


def start(proxy_factory, slapd, directory=None, access=None, extra=(), args=(), ca=None,
          name="proxy"):
    proxy = proxy_factory(name, config=config(directory or ldap_section(slapd), access, *extra),
                          args=["-d", ALL_LOG_BITS, "-P", "0:0", *args],
                          env={"LDAPTLS_CACERT": str(ca or slapd.ca), "LDAPCONF": "/dev/null"})
    proxy.start()
    return proxy


def curl(proxy, url, user=None, password=None, timeout=30):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
            "-x", f"http://127.0.0.1:{proxy.port}"]
    if user is not None:
        args += ["--proxy-user", f"{user}:{password}"]
    done = subprocess.run(args + [url], capture_output=True, text=True, timeout=timeout + 30)
    return int(done.stdout or 0)


def records(proxy):
    return proxy.access_log.read_text() if proxy.access_log.exists() else ""


class TestBasicLogin:
    def test_directory_passwords_decide_and_stay_secret(self, proxy_factory, slapd, origin):
        proxy = start(proxy_factory, slapd)
        url = origin.url("/basic")
        assert curl(proxy, url, "alice", PASSWORDS["alice"]) == 200  # SSHA in the directory
        assert curl(proxy, url, "bob", PASSWORDS["bob"]) == 200  # plain in the directory
        assert origin.count("/basic") == 2
        assert slapd.binds_of(user_dn("alice")), "slapd saw no bind as alice"
        assert slapd.binds_of(user_dn("bob")), "slapd saw no bind as bob"
        wait_for(lambda: " alice@127.0.0.1 " in records(proxy), 10, what="alice in the access log")

        refused = [("alice", "wrong-one"), ("alice", PASSWORDS["bob"]),
                   ("nobody", PASSWORDS["alice"]), ("alice", "")]
        for user, password in refused:
            assert curl(proxy, url, user, password) == 407, (user, password)
        assert curl(proxy, url) == 407
        assert origin.count("/basic") == 2, "a refused request reached the origin"

        log = proxy.log_text() + records(proxy) + proxy.output()
        secrets = list(PASSWORDS.values()) + ["service-secret-7", "wrong-one"]
        for secret in secrets:
            assert secret not in log
        for user, password in [("alice", PASSWORDS["alice"]), ("bob", PASSWORDS["bob"])]:
            assert base64.b64encode(f"{user}:{password}".encode()).decode() not in log
        assert "pwd:[hidden]" in log


def basic_get(proxy, url, user, password):
    """The status of a GET with Basic credentials sent as they are (curl
    reads backslashes in user names)."""
    from harness.client import exchange
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    host = url.split("/")[2]
    answer = exchange(proxy.port, f"GET {url} HTTP/1.1\r\nHost: {host}\r\n"
                                  f"Proxy-Authorization: Basic {token}\r\nConnection: close\r\n\r\n")
    return answer.status


class TestProfiles:
    def test_access_rule_and_url_filter_match_directory_profiles(self, proxy_factory, slapd,
                                                                 origin):
        people_only = entry("access", "allow", comment="people only", authmode="1",
                            permissions="30", ldapprofiles="ou=people")
        filters = section("url-filtering",
                          entry("url-filtering", "deny", comment="staff", ldapprofiles="cn=staff",
                                file="^/staff-blocked$"),
                          entry("url-filtering", "deny", comment="admins",
                                ldapprofiles="cn=admins", file="^/admins-blocked$"),
                          enabled=True, allowfirst=False)
        proxy = start(proxy_factory, slapd, access=people_only, extra=(filters,))
        # robo's password is right, but robo is not in ou=people.
        assert curl(proxy, origin.url("/p"), "robo", PASSWORDS["robo"]) == 407
        assert origin.count("/p") == 0
        # alice is in the groupOfNames staff, bob in the posixGroup admins.
        for user in ("alice", "bob"):
            for path in ("/staff-blocked", "/admins-blocked"):
                curl(proxy, origin.url(path), user, PASSWORDS[user])
        assert origin.count("/staff-blocked") == 1, "only bob may fetch the staff path"
        assert origin.count("/admins-blocked") == 1, "only alice may fetch the admins path"

    def test_users_added_later_and_names_that_are_filters(self, proxy_factory, slapd, origin):
        proxy = start(proxy_factory, slapd)
        url = origin.url("/later")
        assert curl(proxy, url, "alice", PASSWORDS["alice"]) == 200
        # alice's bind used a pooled connection; the service account must
        # still be the one that looks carol up (users cannot read others).
        weird = "we(ird)*\\x"
        slapd.add(user_ldif("carol", "carol-secret-5", number=10005) + "\n" +
                  user_ldif(weird, "weird-secret-6", number=10006))
        assert curl(proxy, url, "carol", "carol-secret-5") == 200
        assert basic_get(proxy, url, weird, "weird-secret-6") == 200
        for name in ["al*", "*", "alice)(uid=*", "*)(uid=alice", "alice\\"]:
            assert basic_get(proxy, url, name, PASSWORDS["alice"]) == 407, name
        assert origin.count("/later") == 3


class TestUnusableDirectory:
    def test_a_stopped_directory_refuses_with_a_log_line(self, proxy_factory, origin):
        with Slapd() as own:
            proxy = start(proxy_factory, own)
            assert curl(proxy, origin.url("/down"), "alice", PASSWORDS["alice"]) == 200
            own.stop()
            # The cached DN stays; the bind cannot be made.
            assert curl(proxy, origin.url("/down"), "alice", PASSWORDS["alice"]) == 407
            assert "cannot connect to server 127.0.0.1" in proxy.log_text()
            assert "LDAP: Authentication could not be performed" in proxy.log_text()
            assert origin.count("/down") == 1

    @pytest.mark.parametrize("mode, said", [
        ("silent", "[LDAP:-5:Timed out] bind not answered"),
        ("garbage", "bind not answered"),
        ("close", "bind not answered"),
        ("close-mid-search", "Can't contact LDAP server] user search"),
        ("flood", "sent more than"),
        ("huge", "a value longer than 511 or holding control bytes is skipped"),
    ])
    def test_hostile_answers_refuse_and_others_are_served(self, proxy_factory, slapd, origin,
                                                         mode, said):
        from harness.ldap_scripted import ScriptedDirectory
        with ScriptedDirectory(mode) as server:
            proxy = start(proxy_factory, slapd, ldap_section(slapd, port=server.port))
            login = {}
            thread = threading.Thread(target=lambda: login.update(
                status=curl(proxy, origin.url("/hostile"), "alice", PASSWORDS["alice"])))
            started = time.monotonic()
            thread.start()
            # Another client is answered while the login waits.
            assert curl(proxy, origin.url("/hostile"), timeout=5) == 407
            thread.join(60)
            assert login.get("status") == 407
            assert time.monotonic() - started < 30
            assert said in proxy.log_text()
            assert origin.count("/hostile") == 0


class TestTls:
    @pytest.mark.parametrize("tls, server", [("ldaps", None), ("starttls", None),
                                             ("url", "ldaps://127.0.0.1:{tls_port}")])
    def test_tls_entries_verify_the_server(self, proxy_factory, slapd, origin, tmp_path, tls,
                                           server):
        if server:
            directory = ldap_section(slapd, server=server.format(tls_port=slapd.tls_port))
        else:
            directory = ldap_section(slapd, tls=tls)
        proxy = start(proxy_factory, slapd, directory)
        assert curl(proxy, origin.url("/tls"), "alice", PASSWORDS["alice"]) == 200

        # The same entry, with a CA that did not sign the server's certificate.
        from harness.tls import make_certificates
        other_ca, _, _ = make_certificates(tmp_path, "127.0.0.1")
        distrustful = start(proxy_factory, slapd, directory, ca=other_ca, name="distrustful")
        assert curl(distrustful, origin.url("/tls"), "alice", PASSWORDS["alice"]) == 407
        said = "StartTLS failed" if tls == "starttls" else "cannot connect to server"
        assert said in distrustful.log_text()
        assert origin.count("/tls") == 1
        origin.hits.clear()
