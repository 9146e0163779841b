"""The web interface for tests: a configuration whose access rule grants
the interface with a login, and curl through the proxy."""
import re
import subprocess

from harness.config import document, entry, general_section, section

HOST = "http://quillvane.invalid"
ADMIN, PASSWORD = "admin", "pa55-Word_for-tests"
PAGES = ["connections", "dnscache", "headers", "config", "save", "load", "log", "cache", "pool",
         "prefetch", "stats", "urlbl", "ldap", "password", "vexmark"]
MACHINE = ["/xml", "/ldapcache", "/metrics"]
TOKEN = re.compile(r'name="token" value="([0-9a-f]+)"')


def interface_config(permissions=127, user=ADMIN, password=PASSWORD, extra=(), **access_globals):
    """The interface granted to 127.0.0.1 with the login `user`/`password`,
    a cache, and a URL filter that lets requests reach 127.0.0.1 only: a
    browser's own background requests, or a test's made-up host names, are
    refused before any name lookup leaves the machine."""
    allow = entry("access", "allow", comment="this machine", iprange="127.0.0.1",
                  permissions=permissions, interfaceuser=user, interfacepassword=password)
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    loopback = entry("url-filtering", "allow", comment="loopback only", host=r"^127\.0\.0\.1$")
    return document(general_section(), section("cache", refresh),
                    section("url-filtering", loopback, enabled=True, allowfirst=True),
                    section("access", allow, *extra, allowfirst=True, **access_globals))


def curl(proxy, path, *args, url=None):
    """(status, header text, body text) of one curl request through the proxy."""
    done = subprocess.run(["curl", "-sS", "-i", "-m", "30", "-x", f"http://127.0.0.1:{proxy.port}",
                           *args, url or HOST + path], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    return int(head.split()[1]), head, body.decode("utf-8", "replace")


def login(proxy, user=ADMIN, password=PASSWORD):
    """Logs in; returns the session cookie's value."""
    status, head, _ = curl(proxy, "/stats", "-e", HOST + "/stats",
                           "--data-urlencode", f"username={user}",
                           "--data-urlencode", f"password={password}")
    assert status == 303, head
    cookie = re.search(r"Set-Cookie: login=([0-9a-f]+);([^\r\n]*)", head)
    assert cookie, head
    return cookie.group(1)


def page(proxy, name, cookie, *args):
    return curl(proxy, "/" + name, "-H", f"Cookie: login={cookie}", *args)


def form_token(proxy, cookie):
    _, _, body = page(proxy, "stats", cookie)
    return TOKEN.search(body).group(1)
