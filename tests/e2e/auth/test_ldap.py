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


def start(proxy_factory, slapd, directory=None, access=None, extra=(), args=(), ca=None):
    proxy = proxy_factory(config=config(directory or ldap_section(slapd), access, *extra),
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
