"""The FTP gateway against real FTP servers (vsftpd, pyftpdlib): files
byte-identical in passive and active mode, logins, the "badauth" and
"nofile" pages, directory listings with escaped names and sort links,
directory actions, the cache, a PASV reply naming a foreign address, an
HTTP parent, and the access-log records."""
import hashlib
import html
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest

from harness.client import Connection, exchange, fetch, split_response
from harness.config import document, entry, forward_section, general_section, section
from harness.interface import HOST
from harness.peers import Pyftpd, Squid, Vsftpd
from harness.quillvane import access_fields, extended_fields, wait_for, wait_records
from harness.scripted import ScriptedPeer

BIG = 100 * 1024 * 1024
BROWSER = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0",
           "Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}


def ftp_config(passive=True, *sections):
    return document(general_section(), section("ftp", passive=passive), *sections)


def curl(proxy, url, *extra):
    """curl through the proxy; returns (status, headers text, body bytes)."""
    result = subprocess.run(
        ["curl", "-sS", "-m", "300", "-x", f"http://127.0.0.1:{proxy.port}", "-D", "-", *extra,
         url], capture_output=True, timeout=320)
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, head.decode("latin-1"), body


def records(proxy, count):
    return [access_fields(line) for line in wait_records(proxy, count)[0]]


@pytest.fixture(scope="module")
def vsftpd():
    # A directory of its own under /tmp: the local user must reach its home.
    server = Vsftpd()
    pub = server.anon / "pub"
    pub.mkdir()
    (pub / "hello.txt").write_text("anon file\n")
    digest = hashlib.sha256()
    with open(pub / "big.bin", "wb") as out:
        for _ in range(BIG // (1 << 20)):
            block = os.urandom(1 << 20)
            digest.update(block)
            out.write(block)
    server.big_digest = digest.hexdigest()
    odd = server.anon / "odd"
    odd.mkdir()
    # Names with blanks, markup and UTF-8; sizes and dates in another order
    # than the names.
    names = [("b file.txt", 300, 3), ("<script>alert(1)&amp.txt", 10, 1),
             ("\u00fcnicode-\u00e9.txt", 2000, 2)]
    for name, size, age_days in names:
        path = odd / name
        path.write_bytes(b"x" * size)
        stamp = time.time() - age_days * 86400 * 400
        os.utime(path, (stamp, stamp))
    (odd / "a dir").mkdir()
    (server.home / "mine.txt").write_text("user file\n")
    for name in ("page.html", "image.PNG", "README", "notes.qvunknown"):
        (pub / name).write_text(name + "\n")
    try:
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(server.dir, ignore_errors=True)


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_big_file_is_byte_identical(proxy_factory, vsftpd, passive):
    proxy = proxy_factory(config=ftp_config(passive)).start()
    result = subprocess.run(
        f"curl -sS -m 300 -x http://127.0.0.1:{proxy.port} {vsftpd.url}/pub/big.bin | sha256sum",
        shell=True, capture_output=True, text=True, timeout=320)
    assert result.stdout.split()[0] == vsftpd.big_digest, result.stderr
    record = records(proxy, 1)[0]
    assert (record["status"], record["size"], record["method"]) == ("200", str(BIG), "GET")
    assert record["url"] == f"{vsftpd.url}/pub/big.bin"
    assert record["peer"] == "127.0.0.1"
    # The extended commands (RFC 2428), which IPv6 needs too.
    assert ("EPSV" if passive else "EPRT |1|127.0.0.1|") in vsftpd.log_text()


def test_small_file_headers_and_keep_alive(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, head, body = curl(proxy, f"{vsftpd.url}/pub/hello.txt")
    assert (status, body) == (200, b"anon file\n")
    assert re.search(r"(?im)^Content-Length: 10\r?$", head)
    assert re.search(r"(?im)^Last-Modified: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r?$", head)
    # HEAD gives the header only.
    status, head, body = curl(proxy, f"{vsftpd.url}/pub/hello.txt", "-I")
    assert status == 200 and b"anon file" not in body


def test_logged_in_control_connection_is_reused(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    before = vsftpd.log_text().count("CONNECT: Client")
    for _ in range(3):
        assert curl(proxy, f"{vsftpd.url}/pub/hello.txt")[2] == b"anon file\n"
    assert vsftpd.log_text().count("CONNECT: Client") - before == 1


def test_content_type_follows_the_extension(proxy_factory, vsftpd):
    proxy = proxy_factory(
        config=ftp_config(True, section("cache", FRESH_FOR_A_DAY, maxsize="16M"))).start()
    # The system's mime.types; a name it does not list is text/plain.
    types = {"hello.txt": "text/plain", "page.html": "text/html", "image.PNG": "image/png",
             "README": "text/plain", "notes.qvunknown": "text/plain"}
    for name, expected in types.items():
        for extra in ((), ("-I",), ()):  # the last one from the cache
            status, head, _ = curl(proxy, f"{vsftpd.url}/pub/{name}", *extra)
            assert status == 200
            assert re.search(r"(?im)^Content-Type: (.*?)\r?$", head).group(1) == expected, name
    for record in records(proxy, 3 * len(types)):
        assert record["mime"] == types[record["url"].rsplit("/", 1)[1]], record
    assert "TCP_HIT" in proxy.access_log.read_text()


def test_methods_the_gateway_does_not_carry_out_get_501(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    url = f"ftp://{Vsftpd.USER}:{Vsftpd.PASSWORD}@127.0.0.1:{vsftpd.port}/mine.txt"
    commands = lambda: len(re.findall(r'FTP command: .*"(?:RETR|STOR|DELE)', vsftpd.log_text()))
    before = commands()
    with Connection(proxy.port) as connection:
        for method, body in (("PUT", "replaced\n"), ("DELETE", ""), ("POST", "a=1")):
            length = f"Content-Length: {len(body)}\r\n" if body else ""
            answer = connection.exchange(f"{method} {url} HTTP/1.1\r\nHost: x\r\n{length}\r\n{body}")
            assert answer.status == 501, method
        # The bodies were read: the connection serves the next request.
        answer = connection.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
        assert (answer.status, answer.body) == (200, b"user file\n")
    assert (vsftpd.home / "mine.txt").read_text() == "user file\n"
    assert commands() - before == 1  # the GET's RETR only
    assert [record["status"] for record in records(proxy, 4)] == ["501", "501", "501", "200"]


def test_ftp_requests_are_counted(proxy_factory, vsftpd):
    allow = entry("access", "allow", comment="this machine", iprange="127.0.0.1", permissions=30)
    proxy = proxy_factory(
        config=ftp_config(True, section("access", allow, allowfirst=True))).start()
    curl(proxy, f"{vsftpd.url}/pub/hello.txt")
    curl(proxy, f"{vsftpd.url}/pub/")
    # A request is counted as its worker finishes it, just after the answer.
    statistics = lambda: fetch(proxy, HOST + "/userstats")[2].decode()
    wait_for(lambda: ">FTP requests</td><td>2</td>" in statistics(), what="FTP requests counted")
    assert ">HTTP requests</td><td>0</td>" in statistics()


def test_local_user_login_and_wrong_password(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    url = f"ftp://{Vsftpd.USER}:{Vsftpd.PASSWORD}@127.0.0.1:{vsftpd.port}/mine.txt"
    status, _, body = curl(proxy, url)
    assert (status, body) == (200, b"user file\n")
    wrong = f"ftp://{Vsftpd.USER}:wrong@127.0.0.1:{vsftpd.port}/mine.txt"
    status, _, body = curl(proxy, wrong)
    assert status == 200
    assert b"requires Authentication" in body and b"type=\"password\"" in body.lower().replace(b"'", b'"')
    statuses = sorted(record["status"] for record in records(proxy, 2))
    assert statuses == ["200", "530"]
    # The password is never logged in clear.
    assert "wrong" not in proxy.access_log.read_text()
    assert Vsftpd.PASSWORD not in proxy.log_text()


def test_missing_file_gets_nofile(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, _, body = curl(proxy, f"{vsftpd.url}/pub/nothing.bin")
    assert status == 200 and b"not found" in body
    status, _, body = curl(proxy, f"{vsftpd.url}/nodir/nothing.bin")
    assert status == 200 and b"not found" in body
    assert [r["status"] for r in records(proxy, 2)] == ["404", "404"]


def test_access_and_extended_log_records(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    headers = {"User-Agent": "probe/1", "Referer": "http://ref.test/"}
    wrong = f"ftp://{Vsftpd.USER}:wrong@127.0.0.1:{vsftpd.port}/mine.txt"
    urls = [f"{vsftpd.url}/pub/", f"{vsftpd.url}/pub/hello.txt", f"{vsftpd.url}/pub/none", wrong]
    for url in urls:
        fetch(proxy, url, headers=headers)
    access, extended = wait_records(proxy, len(urls))
    got = {}
    for line, ext_line in zip(access, extended):
        record, ext = access_fields(line), extended_fields(ext_line)
        assert record["url"] == ext["url"]
        got[record["url"]] = (record["status"], record["size"], record["mime"], record["peer"],
                              ext["useragent"], ext["referer"])
    listing = got.pop(urls[0])
    assert listing[:1] + listing[2:] == ("200", "text/html", "127.0.0.1", "probe/1",
                                         "http://ref.test/")
    assert got.pop(urls[1]) == ("200", "10", "text/plain", "127.0.0.1", "probe/1",
                                "http://ref.test/")
    assert got.pop(urls[2])[0] == "404"
    # The password is never written: the URL is logged with it hidden.
    (url, record), = got.items()
    assert record[0] == "530" and "wrong" not in url


def test_directory_without_slash_is_redirected(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, head, _ = curl(proxy, f"{vsftpd.url}/pub")
    assert status == 302
    assert re.search(r"(?im)^Location: \S*/pub/\r?$", head)


def listing_names(body):
    return [name for name in re.findall(rb'name="filename" value="([^"]*)"', body)]


ODD = {
    "script": b"&lt;script&gt;alert(1)&amp;amp.txt",
    "blank": b"b file.txt",
    "utf8": "\u00fcnicode-\u00e9.txt".encode(),
    "dir": b"a dir/",
}


@pytest.mark.parametrize("query, order", [
    ("", ["script", "dir", "blank", "utf8"]),  # the section's default: by name
    ("?order=ascending&field=name", ["script", "dir", "blank", "utf8"]),
    ("?order=descending&field=name", ["utf8", "blank", "dir", "script"]),
    ("?order=ascending&field=size", ["dir", "script", "blank", "utf8"]),
    ("?order=descending&field=size", ["utf8", "blank", "script", "dir"]),
    ("?order=ascending&field=date", ["blank", "utf8", "script"]),
    ("?order=descending&field=date", ["script", "utf8", "blank"]),
])
def test_listing_is_escaped_and_sorted(proxy_factory, vsftpd, query, order):
    proxy = proxy_factory(config=ftp_config()).start()
    status, headers, body = fetch(proxy, f"{vsftpd.url}/odd/{query}", headers=BROWSER)
    assert status == 200 and headers["content-type"].startswith("text/html")
    assert b"<script>" not in body
    names = [name for name in listing_names(body) if name != ODD["dir"] or "date" not in query]
    assert names == [ODD[key] for key in order]
    # Links are percent-encoded, the sort links are there for each column.
    assert b'href="b%20file.txt"' in body
    assert b'href="%3Cscript%3Ealert%281%29%26amp.txt"' in body
    for field in (b"name", b"size", b"date"):
        assert b"?order=descending&amp;field=" + field in body
        assert b"?order=ascending&amp;field=" + field in body
    record = records(proxy, 1)[0]
    assert (record["status"], record["mime"]) == ("200", "text/html")


def test_browser_follows_the_listing_links(proxy_factory, vsftpd):
    # As a browser would: each link resolved against the page's URL.
    proxy = proxy_factory(config=ftp_config()).start()
    page_url = f"{vsftpd.url}/odd/"
    _, _, page = fetch(proxy, page_url, headers=BROWSER)
    links = [html.unescape(link.decode()) for link in re.findall(rb'<a href="([^"]*)"', page)]
    sort = urllib.parse.urljoin(page_url, next(l for l in links if "descending" in l and "size" in l))
    _, _, sorted_page = fetch(proxy, sort, headers=BROWSER)
    assert listing_names(sorted_page) == [ODD[key] for key in ["utf8", "blank", "script", "dir"]]
    files = {name: link for name, link in zip(listing_names(page), links[-len(ODD):])}
    for key, size in (("script", 10), ("blank", 300), ("utf8", 2000)):
        status, _, body = fetch(proxy, urllib.parse.urljoin(page_url, files[ODD[key]]),
                                headers=BROWSER)
        assert (status, body) == (200, b"x" * size), key
    status, _, subdir = fetch(proxy, urllib.parse.urljoin(page_url, files[ODD["dir"]]),
                              headers=BROWSER)
    assert status == 200 and b"Directory listing for" in subdir
    # The path's links lead back up.
    assert "/" in links and "/odd/" in links


def test_listing_link_fetches_the_odd_file(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, _, body = curl(proxy, f"{vsftpd.url}/odd/%3Cscript%3Ealert%281%29%26amp.txt")
    assert (status, body) == (200, b"x" * 10)
    status, _, body = curl(proxy, f"{vsftpd.url}/odd/b%20file.txt")
    assert (status, body) == (200, b"x" * 300)


# A copy without Expires stays fresh for `defaultage`.
FRESH_FOR_A_DAY = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                        maxage=86400, defaultage=86400, lmfactor=10)


def x_cache(head):
    return re.search(r"(?im)^X-Cache: (.*)$", head).group(1)


# Fresh by the refresh rule: answered before connecting. Without a rule
# every copy is stale: the server's date confirms it.
@pytest.mark.parametrize("rules, hit", [([FRESH_FOR_A_DAY], "TCP_HIT"), ([], "TCP_REFRESH_HIT")],
                         ids=["fresh", "validated"])
def test_second_fetch_comes_from_the_cache(proxy_factory, vsftpd, rules, hit):
    proxy = proxy_factory(config=ftp_config(True, section("cache", *rules, maxsize="16M"))).start()
    before = vsftpd.log_text().count("RETR /odd/b file.txt")
    first = curl(proxy, f"{vsftpd.url}/odd/b%20file.txt")
    second = curl(proxy, f"{vsftpd.url}/odd/b%20file.txt")
    assert first[2] == second[2] == b"x" * 300
    assert "MISS" in x_cache(first[1]) and "HIT" in x_cache(second[1])
    assert {record["cachecode"] for record in records(proxy, 2)} == {"TCP_MISS", hit}
    wait_for(lambda: "RETR /odd/b file.txt" in vsftpd.log_text(), what="vsftpd log")
    assert vsftpd.log_text().count("RETR /odd/b file.txt") - before == 1


def test_changed_file_replaces_the_copy(proxy_factory, vsftpd):
    proxy = proxy_factory(config=ftp_config(True, section("cache", maxsize="16M"))).start()
    path = vsftpd.anon / "pub" / "changing.txt"
    path.write_text("first\n")
    os.utime(path, (time.time() - 7200, time.time() - 7200))
    assert curl(proxy, f"{vsftpd.url}/pub/changing.txt")[2] == b"first\n"
    path.write_text("second\n")
    assert curl(proxy, f"{vsftpd.url}/pub/changing.txt")[2] == b"second\n"
    assert curl(proxy, f"{vsftpd.url}/pub/changing.txt")[2] == b"second\n"
    codes = sorted(record["cachecode"] for record in records(proxy, 3))
    assert codes == ["TCP_MISS", "TCP_REFRESH_HIT", "TCP_REFRESH_MISS"]


def test_named_user_is_not_cached(proxy_factory, vsftpd):
    config = ftp_config(True, section("cache", FRESH_FOR_A_DAY, maxsize="16M"))
    proxy = proxy_factory(config=config).start()
    url = f"ftp://{Vsftpd.USER}:{Vsftpd.PASSWORD}@127.0.0.1:{vsftpd.port}/mine.txt"
    for _ in range(2):
        assert curl(proxy, url)[2] == b"user file\n"
    assert [r["cachecode"] for r in records(proxy, 2)] == ["TCP_MISS", "TCP_MISS"]


def test_file_buffered_for_a_body_rule(proxy_factory, vsftpd):
    rule = entry("rewrite", "rule", pattern="anon", replacement="buffered", applies=4)
    proxy = proxy_factory(config=ftp_config(True, section("rewrite", rule, enabled=True))).start()
    status, head, body = curl(proxy, f"{vsftpd.url}/pub/hello.txt")
    assert (status, body) == (200, b"buffered file\n")
    assert re.search(r"(?im)^Content-Length: 14\r?$", head)


# A body rule has the file read whole; past the buffer time-out the client
# gets the "downloading" page, later clients see the progress, and the
# processed file is then answered from the cache: one download.
def test_slow_buffered_file_shows_its_progress_then_the_copy(proxy_factory, tmp_path_factory):
    text = b"anon " * 60_000  # 300 000 bytes, three seconds at the server's rate
    rule = entry("rewrite", "rule", pattern="anon", replacement="done", applies=4)
    config = document(general_section(bufferwait="1"), section("ftp"),
                      section("rewrite", rule, enabled=True),
                      section("cache", FRESH_FOR_A_DAY, maxsize="16M"))
    with Pyftpd(tmp_path_factory.mktemp("slowftpd"), rate=100_000) as server:
        (server.anon / "slow.txt").write_bytes(text)
        proxy = proxy_factory(config=config).start()
        url = f"{server.url}/slow.txt"
        started = time.monotonic()
        status, _, body = fetch(proxy, url)
        assert status == 200 and b"Download in progress" in body
        assert time.monotonic() - started < 2.5
        status, _, during = fetch(proxy, url)
        assert status == 200 and b"Download in progress" in during
        assert f" of {len(text)} bytes".encode() in during

        def stored():
            answer = fetch(proxy, url)
            return answer if answer[2] == text.replace(b"anon", b"done") else None
        answer = wait_for(stored, 20, interval=0.3, what="the processed copy")
        assert answer[1]["x-cache"].startswith("HIT")
        transfers = [line for line in server.log_text().splitlines()
                     if "RETR" in line and "completed=" in line]
        assert len(transfers) == 1


@pytest.fixture(scope="module")
def pyftpd(tmp_path_factory):
    # A server without EPSV, whose PASV replies name an address that is not
    # its own.
    server = Pyftpd(tmp_path_factory.mktemp("pyftpd"), masquerade="10.255.255.1", extended=False)
    (server.anon / "hello.txt").write_text("anon file\n")
    (server.anon / "sub").mkdir()
    (server.user / "mine.txt").write_text("user file\n")
    with server:
        yield server


def test_foreign_pasv_address_is_not_followed(proxy_factory, pyftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, _, body = curl(proxy, f"{pyftpd.url}/hello.txt")
    assert (status, body) == (200, b"anon file\n")
    assert "10.255.255.1" in proxy.log_text()
    # EPSV was tried first; the server did not know it.
    assert '500 Command "EPSV" not understood' in pyftpd.log_text()


@pytest.fixture(scope="module")
def pyftpd_ipv6(tmp_path_factory):
    server = Pyftpd(tmp_path_factory.mktemp("pyftpd6"), host="::1")
    (server.anon / "hello.txt").write_text("anon file over IPv6\n")
    with server:
        yield server


@pytest.mark.parametrize("passive, command", [(True, "EPSV"), (False, "EPRT |2|::1|")],
                         ids=["passive", "active"])
def test_ipv6_server(proxy_factory, pyftpd_ipv6, passive, command):
    proxy = proxy_factory(config=ftp_config(passive)).start()
    status, _, body = curl(proxy, f"{pyftpd_ipv6.url}/hello.txt", "-g")
    assert (status, body) == (200, b"anon file over IPv6\n")
    assert command in pyftpd_ipv6.log_text()
    assert records(proxy, 1)[0]["status"] == "200"


def test_pyftpdlib_listing_and_directory_actions(proxy_factory, pyftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, _, body = fetch(proxy, f"{pyftpd.url}/", headers=BROWSER)
    assert status == 200 and listing_names(body) == [b"hello.txt", b"sub/"]
    base = f"ftp://{Pyftpd.USER}:{Pyftpd.PASSWORD}@127.0.0.1:{pyftpd.port}/"
    status, _, body = fetch(proxy, base + "?action=mkdir&argument=made", headers=BROWSER)
    assert status == 200 and b'value="made/"' in body
    assert (pyftpd.user / "made").is_dir()
    status, _, body = fetch(proxy, base + "?action=rename&filename=made&argument=renamed",
                            headers=BROWSER)
    assert (pyftpd.user / "renamed").is_dir()
    status, _, body = fetch(proxy, base + "?action=rmdir&filename=renamed", headers=BROWSER)
    assert not (pyftpd.user / "renamed").exists()
    status, _, body = fetch(proxy, base + "?action=rematch&argument=^mine", headers=BROWSER)
    assert listing_names(body) == [b"mine.txt"]
    # An expression that does not compile shows everything.
    status, _, body = fetch(proxy, base + "?action=rematch&argument=%28", headers=BROWSER)
    assert b"mine.txt" in body


def test_control_bytes_are_refused(proxy_factory, pyftpd):
    proxy = proxy_factory(config=ftp_config()).start()
    status, _, _ = fetch(proxy, f"{pyftpd.url}/?action=raw&argument=NOOP%0D%0ADELE%20x")
    assert status == 400
    status, _, _ = fetch(proxy, f"ftp://a%0d%0aDELE:b@127.0.0.1:{pyftpd.port}/hello.txt")
    assert status == 400


def test_through_an_http_parent(proxy_factory, vsftpd):
    with Squid() as squid:
        config = ftp_config(True, forward_section(squid.port, "http", protocols=2))
        proxy = proxy_factory(config=config).start()
        status, _, body = curl(proxy, f"{vsftpd.url}/pub/hello.txt")
        assert (status, body) == (200, b"anon file\n")
        wait_for(lambda: (squid.dir / "access.log").exists()
                 and "ftp://127.0.0.1" in (squid.dir / "access.log").read_text(),
                 what="squid access log")
        record = records(proxy, 1)[0]
        assert record["peer"] == "127.0.0.1" and record["status"] == "200"


class ScriptedFtp(ScriptedPeer):
    """A scripted FTP server for what real servers do not do on request.
    Sessions are numbered from 0; `commands` holds every command's verb and
    `retrs` counts the RETR commands. `pasv_reply(port)` gives the text of
    a PASV reply; EPSV and EPRT are refused unless `epsv_reply(port)` gives
    the text of an EPSV reply; `listing` is the LIST output of every
    directory; with `drop_pooled` a session closes without a word at its
    second TYPE command (the check of a pooled control connection the
    server has dropped meanwhile). In active mode each data connection is
    first tried from another loopback address, which must be refused.

    RETR: SIZE gives `size` (the body's length by default; None: SIZE is
    refused, and the file's size is unknown); the data connection carries
    the first `sent` bytes of the body (all of it by default), then stays
    open for up to `stall` seconds, then closes, and `retr_reply` is the
    completion reply."""

    def __init__(self, body, pasv_reply=None, drop_pooled=False, listing=b"", epsv_reply=None,
                 size=-1, sent=None, stall=0, retr_reply="226 done"):
        self.body = body
        self.listing = listing
        self.pasv_reply = pasv_reply or (
            lambda port: f"227 Entering Passive Mode (127,0,0,1,{port >> 8},{port & 255})")
        self.epsv_reply = epsv_reply
        self.drop_pooled = drop_pooled
        self.size = len(body) if size == -1 else size
        self.sent = sent
        self.stall = stall
        self.retr_reply = retr_reply
        self.sessions = 0
        self.commands = []
        self.retrs = 0
        self.foreign_refused = False
        super().__init__(backlog=8, timeout=30, threaded=True)

    def passive_listener(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        return listener

    def handle(self, control):
        self.sessions += 1
        reader = control.makefile("rb")
        control.sendall(b"220 scripted\r\n")
        passive, target, types = None, None, 0
        for raw in reader:
            line = raw.decode().strip()
            verb = line.split(" ")[0].upper()
            self.commands.append(verb)
            if verb == "USER":
                control.sendall(b"331 password\r\n")
            elif verb == "PASS":
                control.sendall(b"230 in\r\n")
            elif verb == "TYPE":
                types += 1
                if self.drop_pooled and types == 2:
                    return
                control.sendall(b"200 binary\r\n")
            elif verb == "CWD":
                control.sendall(b"250 ok\r\n" if line.endswith("/") else b"550 no\r\n")
            elif verb == "SIZE":
                control.sendall(b"550 no size\r\n" if self.size is None
                                else f"213 {self.size}\r\n".encode())
            elif verb == "MDTM":
                control.sendall(b"213 20260101000000\r\n")
            elif verb == "PASV":
                passive = self.passive_listener()
                control.sendall((self.pasv_reply(passive.getsockname()[1]) + "\r\n").encode())
            elif verb == "EPSV" and self.epsv_reply:
                passive = self.passive_listener()
                control.sendall((self.epsv_reply(passive.getsockname()[1]) + "\r\n").encode())
            elif verb == "PORT":
                numbers = [int(n) for n in line.split(" ")[1].split(",")]
                target = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
                control.sendall(b"200 port\r\n")
            elif verb in ("RETR", "LIST"):
                control.sendall(b"150 opening\r\n")
                if passive:
                    data, _ = passive.accept()
                    passive.close()
                    passive = None
                else:
                    self.intrude(target)
                    data = socket.create_connection(target)
                with data:
                    if verb == "LIST":
                        data.sendall(self.listing)
                        reply = "226 done"
                    else:
                        self.retrs += 1
                        data.sendall(self.body[:self.sent])
                        if self.stall:
                            # Until the proxy gives up on the connection.
                            data.settimeout(self.stall)
                            try:
                                data.recv(1)
                            except OSError:
                                pass
                        reply = self.retr_reply
                control.sendall(reply.encode() + b"\r\n")
            else:
                control.sendall(b"502 no\r\n")

    def intrude(self, target):
        intruder = socket.socket()
        intruder.bind(("127.0.0.2", 0))
        intruder.connect(target)
        intruder.settimeout(5)
        try:
            self.foreign_refused = intruder.recv(1) == b""
        except OSError:
            self.foreign_refused = True
        intruder.close()


def test_active_mode_takes_only_the_servers_connection(proxy_factory):
    with ScriptedFtp(b"from the server\n") as server:
        proxy = proxy_factory(config=ftp_config(False)).start()
        status, _, body = curl(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
        assert (status, body) == (200, b"from the server\n")
        assert server.foreign_refused
        assert "data connection from 127.0.0.2 refused" in proxy.log_text()


def test_dropped_pooled_control_connection_is_replaced(proxy_factory):
    with ScriptedFtp(b"again\n", drop_pooled=True) as server:
        proxy = proxy_factory(config=ftp_config()).start()
        for _ in range(2):
            status, _, body = curl(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
            assert (status, body) == (200, b"again\n")
        # The second request found the pooled session dead and logged in anew.
        assert server.sessions == 2


@pytest.mark.parametrize("verb, reply", [
    ("PASV", "227 Entering Passive Mode (127,0,0,1,300,1)"),
    ("PASV", "227 Entering Passive Mode (127,0,0,1,0,0)"),
    ("PASV", "227 Entering Passive Mode (127,0,0,256,1,1)"),
    ("PASV", "227 Entering Passive Mode (127,0,0,1,1)"),
    ("PASV", "227 Entering Passive Mode (garbage)"),
    ("EPSV", "229 Entering Extended Passive Mode (|||0|)"),
    ("EPSV", "229 Entering Extended Passive Mode (|||70000|)"),
    ("EPSV", "229 Entering Extended Passive Mode (127,0,0,1,1,1)"),
])
def test_unusable_passive_reply_is_refused(proxy_factory, verb, reply):
    answer = lambda port: reply
    kind = {"pasv_reply": answer} if verb == "PASV" else {"epsv_reply": answer}
    with ScriptedFtp(b"never\n", **kind) as server:
        proxy = proxy_factory(config=ftp_config()).start()
        status, _, body = curl(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
        assert status == 200 and b"not found" in body and b"never" not in body
        assert f"unusable {verb} reply" in proxy.log_text()


def test_extended_commands_first_classic_ones_when_refused(proxy_factory):
    # The scripted server refuses EPSV and EPRT: PASV and PORT follow.
    with ScriptedFtp(b"classic\n") as server:
        for passive, extended, classic in ((True, "EPSV", "PASV"), (False, "EPRT", "PORT")):
            proxy = proxy_factory(f"proxy-{classic}", config=ftp_config(passive)).start()
            del server.commands[:]
            status, _, body = curl(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
            assert (status, body) == (200, b"classic\n")
            assert server.commands.index(extended) < server.commands.index(classic)
    with ScriptedFtp(b"extended\n", epsv_reply=lambda port: f"229 ok (|||{port}|)") as server:
        proxy = proxy_factory("proxy-epsv", config=ftp_config()).start()
        status, _, body = curl(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
        assert (status, body) == (200, b"extended\n")
        assert "EPSV" in server.commands and "PASV" not in server.commands


FILE = bytes(range(256)) * 400
HALF = len(FILE) // 2


def raw_get(proxy, url, version="1.1"):
    """The raw bytes a client gets for GET `url` until the proxy closes."""
    return exchange(proxy, f"GET {url} HTTP/{version}\r\nHost: x\r\n\r\n", until_close=True)


def received(raw):
    """(header text, body bytes, whether the body reached the end its framing
    announces: None when only the close ends it) of a response read until
    the close."""
    head, body = split_response(raw)
    if re.search(r"(?im)^Transfer-Encoding: chunked\r?$", head):
        data = b""
        while True:
            line, found, rest = body.partition(b"\r\n")
            if not found:
                return head, data, False
            size = int(line, 16)
            if size == 0:
                return head, data, rest.startswith(b"\r\n")
            data += rest[:size]
            if len(rest) < size + 2:
                return head, data, False
            body = rest[size + 2:]
    length = re.search(r"(?im)^Content-Length: (\d+)\r?$", head)
    if length:
        return head, body, len(body) == int(length.group(1))
    return head, body, None


# What SIZE says, the bytes on the data connection, the completion reply and
# the client's HTTP version; what the client must get of the body.
@pytest.mark.parametrize("size, sent, reply, version, got", [
    (-1, HALF, "426 aborted", "1.1", HALF),
    (None, HALF, "426 aborted", "1.1", HALF),
    (None, HALF, "426 aborted", "1.0", HALF),
    (-1, None, "451 local error", "1.1", len(FILE) - 1),
    (None, None, "451 local error", "1.1", len(FILE)),
    (len(FILE) - 10, None, "226 done", "1.1", len(FILE) - 11),
], ids=["cut-sized", "cut-chunked", "cut-http10", "451-sized", "451-chunked", "longer-than-size"])
def test_file_that_does_not_come_whole_is_never_complete(proxy_factory, size, sent, reply, version,
                                                         got):
    config = ftp_config(True, section("cache", FRESH_FOR_A_DAY, maxsize="16M"))
    with ScriptedFtp(FILE, size=size, sent=sent, retr_reply=reply) as server:
        proxy = proxy_factory(config=config).start()
        url = f"ftp://127.0.0.1:{server.port}/file.bin"
        for attempt in range(2):
            head, body, complete = received(raw_get(proxy, url, version))
            assert head.startswith("HTTP/1.1 200"), head
            assert body == FILE[:got]
            # HTTP/1.0 without a length: the close ends the body, whatever came.
            assert complete is (None if version == "1.0" else False)
        # Never kept: the second request fetched the file again.
        assert server.retrs == 2
        for record in records(proxy, 2):
            assert (record["status"], record["size"], record["cachecode"]) == \
                ("200", str(got), "TCP_MISS")


@pytest.mark.parametrize("size, sent, reply", [(None, HALF, "426 aborted"),
                                               (-1, None, "451 local error")], ids=["cut", "451"])
def test_buffered_file_that_does_not_come_whole_gets_the_error_page(proxy_factory, size, sent,
                                                                     reply):
    # A body rule has the file read whole before it goes out.
    rule = entry("rewrite", "rule", pattern="never there", replacement="x", applies=4)
    config = ftp_config(True, section("rewrite", rule, enabled=True))
    with ScriptedFtp(FILE, size=size, sent=sent, retr_reply=reply) as server:
        proxy = proxy_factory(config=config).start()
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/file.txt")
        assert status == 502 and FILE[:64] not in body
        assert records(proxy, 1)[0]["status"] == "502"


def test_file_without_a_size_goes_in_chunks(proxy_factory):
    with ScriptedFtp(FILE, size=None) as server:
        proxy = proxy_factory(config=ftp_config()).start()
        url = f"ftp://127.0.0.1:{server.port}/file.bin"
        with Connection(proxy.port) as connection:
            for _ in range(2):  # the connection is kept
                answer = connection.exchange(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n")
                assert answer.status == 200 and answer.body == FILE
                assert answer.headers["transfer-encoding"] == "chunked"
        head, body, complete = received(raw_get(proxy, url, "1.0"))
        assert body == FILE and complete is None and "chunked" not in head
        assert [record["size"] for record in records(proxy, 3)] == [str(len(FILE))] * 3


def test_section_time_out_bounds_a_stalled_data_connection(proxy_factory):
    with ScriptedFtp(FILE, size=None, sent=HALF, stall=30) as server:
        config = document(general_section(timeout=60), section("ftp", timeout=2))
        proxy = proxy_factory(config=config).start()
        started = time.monotonic()
        head, body, complete = received(raw_get(proxy, f"ftp://127.0.0.1:{server.port}/f.bin"))
        # Well before the server's 30 s stall ends.
        assert time.monotonic() - started < 15
        assert body == FILE[:HALF] and complete is False
        assert "no data from" in proxy.log_text()


def test_ms_dos_and_eplf_listings(proxy_factory):
    listing = (b"12-13-26  02:30PM       <DIR>          Sub Dir\r\n"
               b"01-02-99  09:05AM                 1234 read me.txt\r\n"
               b"+i8388621.48594,m825718503,r,s280,\tdjb.html\r\n"
               b"+i8388621.50690,m824255907,/,\t514\r\n")
    with ScriptedFtp(b"", listing=listing) as server:
        proxy = proxy_factory(config=ftp_config()).start()
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/?order=ascending&field=size",
                                headers=BROWSER)
        assert status == 200
        assert listing_names(body) == [b"Sub Dir/", b"514/", b"djb.html", b"read me.txt"]
        assert b"Sat, 02 Jan 1999 09:05:00 GMT" in body


def test_long_listing_keeps_every_entry(proxy_factory):
    count = 20000
    listing = b"".join(b"-rw-r--r--    1 ftp ftp %8d Jan 02  2019 file-%05d.txt\r\n" % (i, i)
                       for i in range(count))
    with ScriptedFtp(b"", listing=listing) as server:
        proxy = proxy_factory(config=ftp_config()).start()
        status, _, body = fetch(proxy, f"ftp://127.0.0.1:{server.port}/?order=descending&field=size",
                                headers=BROWSER)
        assert status == 200
        names = listing_names(body)
        assert len(names) == count and names[0] == b"file-19999.txt" and names[-1] == b"file-00000.txt"
