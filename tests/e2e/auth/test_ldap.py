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


# A user whose login and DN need escaping in pages.
MARKUP_USER, MARKUP_PASSWORD = "h<b>&x", "markup-secret-8"


@pytest.fixture(scope="module")
def slapd():
    with Slapd(extra_ldif=user_ldif(MARKUP_USER, MARKUP_PASSWORD, number=10009)) as server:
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


def cache_text(proxy):
    """The DN cache as "/ldapcache" gives it to the interface login."""
    from harness.interface import ADMIN, HOST, PASSWORD
    done = subprocess.run(["curl", "-s", "-m", "30", "-x", f"http://127.0.0.1:{proxy.port}",
                           "-u", f"{ADMIN}:{PASSWORD}", HOST + "/ldapcache"],
                          capture_output=True, text=True, timeout=60)
    assert "alice" in done.stdout, done.stdout
    return done.stdout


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

        # A domain the directory entry has is looked in; another makes the
        # whole name a login, which nobody has.
        assert basic_get(proxy, url, "alice@TEST.local", PASSWORDS["alice"]) == 200
        assert basic_get(proxy, url, "test.local\\bob", PASSWORDS["bob"]) == 200
        assert basic_get(proxy, url, "alice@other.example", PASSWORDS["alice"]) == 407
        assert origin.count("/basic") == 4

        refused = [("alice", "wrong-one"), ("alice", PASSWORDS["bob"]),
                   ("nobody", PASSWORDS["alice"]), ("alice", "")]
        for user, password in refused:
            assert curl(proxy, url, user, password) == 407, (user, password)
        assert curl(proxy, url) == 407
        assert origin.count("/basic") == 4, "a refused request reached the origin"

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


def interface_proxy(proxy_factory, slapd, name="proxy", directory=None, args=()):
    from harness.interface import interface_config
    text = interface_config()
    text = text.replace("</quillvane>", (directory or ldap_section(slapd)) + "\n</quillvane>")
    proxy = proxy_factory(name, config=text, args=["-d", ALL_LOG_BITS, *args],
                          env={"LDAPTLS_CACERT": str(slapd.ca), "LDAPCONF": "/dev/null"})
    proxy.start()
    return proxy


class TestPages:
    def test_cache_pages_need_the_login_and_escape_directory_values(self, proxy_factory, slapd):
        from harness.interface import curl as icurl, login, page
        proxy = interface_proxy(proxy_factory, slapd)
        assert icurl(proxy, "/ldapcache")[0] == 401
        assert "Login Attributes" not in icurl(proxy, "/ldap")[2]
        cookie = login(proxy)

        status, head, text = page(proxy, "ldapcache", cookie)
        assert status == 200 and "Content-Type: text/xml" in head
        lines = set(text.splitlines())
        assert (f"alice\t{user_dn('alice')}\tuid=alice,ou=people,dc=test,dc=local,cn=staff,"
                "ou=groups") in lines
        assert (f"bob\t{user_dn('bob')}\tuid=bob,ou=people,dc=test,dc=local,cn=admins,"
                "ou=groups") in lines
        assert f"robo\t{user_dn('robo', 'robots')}\tuid=robo,ou=robots,dc=test,dc=local" in lines

        status, _, body = page(proxy, "ldap?show=yes", cookie)
        assert status == 200
        assert f"Total Entries Discovered: {len(lines)}</b>" in body
        assert "<td>h&lt;b&gt;&amp;x</td>" in body and "h<b>" not in body
        status, _, body = page(proxy, "ldap?upn=alice,nobody@test.local", cookie)
        assert "<td>alice</td><td>test.local</td>" in body and "cn=staff" in body
        assert "<td>nobody@test.local</td><td>No matching Domain</td>" in body

    def test_encrypted_service_password(self, proxy_factory, slapd, origin):
        from harness.interface import HOST, form_token, login, page
        import shutil
        maker = interface_proxy(proxy_factory, slapd, name="maker")
        cookie = login(maker)
        status, _, body = page(maker, "password", cookie, "-e", HOST + "/password",
                               "--data-urlencode", f"token={form_token(maker, cookie)}",
                               "--data-urlencode", "password=service-secret-7")
        assert status == 200 and "AES-256-GCM" in body and str(maker.config) + ".key" in body
        sealed = re.search(r'id="encrypted" value="([^"]+)"', body).group(1)
        assert sealed.startswith("{AES-256-GCM}") and "service-secret-7" not in sealed
        assert "service-secret-7" not in maker.log_text()

        directory = ldap_section(slapd, bindpassword=sealed)
        # Without the key the entry cannot bind as the service account.
        keyless = start(proxy_factory, slapd, directory, name="keyless")
        assert curl(keyless, origin.url("/sealed"), "alice", PASSWORDS["alice"]) == 407
        assert "cannot read the key file" in keyless.log_text()
        # With a copy of the key, as a slave would have it.
        keyed = proxy_factory("keyed", config=config(directory),
                              args=["-P", "0:0"],
                              env={"LDAPTLS_CACERT": str(slapd.ca), "LDAPCONF": "/dev/null"})
        shutil.copy(str(maker.config) + ".key", str(keyed.config) + ".key")
        keyed.start()
        assert curl(keyed, origin.url("/sealed"), "alice", PASSWORDS["alice"]) == 200


class TestRefresh:
    def test_refresh_drops_removed_users(self, proxy_factory, slapd, origin):
        from harness.interface import ADMIN, PASSWORD
        # Requests without credentials reach the interface; with them, the
        # directory decides.
        interface = entry("access", "allow", comment="interface", iprange="127.0.0.1",
                          permissions="127", interfaceuser=ADMIN, interfacepassword=PASSWORD)
        users = entry("access", "allow", comment="directory users", authmode="1",
                      permissions="30")
        # Refreshed every 2 seconds.
        proxy = start(proxy_factory, slapd, access=interface + users, args=["-P", "101:2"])
        slapd.add(user_ldif("dave", "dave-secret-9", number=10010))
        assert curl(proxy, origin.url("/pool"), "dave", "dave-secret-9") == 200
        subprocess.run(["ldapdelete", "-x", "-H", slapd.uri, "-D", "cn=admin,dc=test,dc=local",
                        "-w", "adminpass", user_dn("dave")], check=True, env=slapd.client_env())
        assert "dave" in cache_text(proxy)
        wait_for(lambda: "dave" not in cache_text(proxy), 20, what="dave gone from the cache")
        assert curl(proxy, origin.url("/pool"), "dave", "dave-secret-9") == 407
