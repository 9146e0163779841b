"""The web interface for tests: a configuration whose access rule grants
the interface with a login, and curl through the proxy. Every HTML page the
interface answers through `curl` is checked with tidy: it must be well-formed
(a browser would otherwise repair it, moving form controls out of their
forms)."""
import re
import shutil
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


def markup_problems(html):
    """What `tidy -errors -q` reports about a page, but its note that HTML 4.01
    tables should carry a "summary" (advice for screen readers, not markup)."""
    assert shutil.which("tidy"), "tidy is installed by scripts/install-deps.sh --with-tests"
    done = subprocess.run(["tidy", "-errors", "-q"], input=html.encode("utf-8"),
                          capture_output=True, timeout=60)
    return [line for line in done.stderr.decode("utf-8", "replace").splitlines()
            if line.strip() and 'lacks "summary" attribute' not in line]


def curl(proxy, path, *args, url=None):
    """(status, header text, body text) of one curl request through the proxy."""
    done = subprocess.run(["curl", "-sS", "-i", "-m", "30", "-x", f"http://127.0.0.1:{proxy.port}",
                           *args, url or HOST + path], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    text = body.decode("utf-8", "replace")
    if url is None and re.search(r"(?im)^Content-Type: text/html", head) and text:
        problems = markup_problems(text)
        assert not problems, f"{path}: " + "\n".join(problems)
    return int(head.split()[1]), head, text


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
