"""The web interface through the real proxy with curl: the permission and the
login in front of every page, "/xml" and "/ldapcache", form posts that act
only with the session's token from our own pages, the metrics in the
OpenMetrics format with counters that follow the traffic, and markup from
requests shown escaped."""
import os
import re
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness.client import Connection, exchange
from harness.config import document, entry, forward_section, general_section, section
from harness.interface import (ADMIN, HOST, MACHINE, PAGES, PASSWORD, curl, form_token,
                               interface_config, login, markup_problems, page)
from harness.peers import Nginx, Origin
from harness.quillvane import wait_for

@pytest.fixture(scope="module")
def origin():
    with Origin() as peer:
        yield peer


class TestPermissionAndLogin:
    def test_without_the_permission_only_templates_and_own_statistics_are_served(self, proxy_factory):
        proxy = proxy_factory(config=interface_config(permissions=30)).start()
        for path in ["/" + name for name in PAGES] + MACHINE + ["/", "/favicon.ico"]:
            status, _, body = curl(proxy, path, "-u", f"{ADMIN}:{PASSWORD}")
            assert status == 200 and "Access denied" in body, path
            assert "Top Menu" not in body and "<quillvane>" not in body, path
        status, _, body = curl(proxy, "/userstats")
        assert status == 200 and "Access denied" not in body and "HTTP requests" in body
        status, head, body = curl(proxy, "/template/interface.css")
        assert status == 200 and ".listhead" in body
        # Refusals are logged as such.
        wait_for(lambda: proxy.access_log.exists() and
                 proxy.access_log.read_text().count("TCP_DENIED/403") >= len(PAGES) + 5,
                 what="refusals in the access log")

    def test_userstats_shows_only_the_callers_own_figures(self, proxy_factory, origin):
        # Three callers under one rule, without the interface permission.
        shared = entry("access", "allow", comment="three clients", iprange="127.0.0.1-127.0.0.3",
                       permissions=30)
        proxy = proxy_factory(config=document(general_section(),
                                              section("access", shared, allowfirst=True))).start()

        def from_address(source, request):
            with Connection(proxy.port, source=source) as connection:
                connection.send(request)
                return connection.read_response()

        for source, count in [("127.0.0.2", 3), ("127.0.0.3", 1)]:
            for _ in range(count):
                answer = from_address(source, f"GET {origin.url}/{source} HTTP/1.1\r\nHost: x\r\n\r\n")
                assert answer.status == 200
        stats = "GET http://quillvane.invalid/userstats HTTP/1.1\r\nHost: x\r\n\r\n"
        # A request is counted as its worker finishes it, just after the answer.
        wait_for(lambda: ">HTTP requests</td><td>3</td>" in
                 from_address("127.0.0.2", stats).body.decode(), what="the first caller's requests")
        wait_for(lambda: ">HTTP requests</td><td>1</td>" in
                 from_address("127.0.0.3", stats).body.decode(), what="the second caller's requests")
        theirs = from_address("127.0.0.2", stats).body.decode()
        assert ">127.0.0.1</td><td>3 " in theirs
        mine = from_address("127.0.0.1", stats).body.decode()
        assert ">HTTP requests</td><td>0</td>" in mine and ">127.0.0.1</td>" not in mine
        assert not markup_problems(mine)

    def test_every_page_shows_only_the_login_form_without_a_session(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        for name in PAGES:
            status, _, body = curl(proxy, "/" + name)
            assert status == 200 and "Web interface login" in body, name
            assert "Top Menu" not in body, name
        for path in MACHINE:
            status, head, body = curl(proxy, path)
            assert status == 401 and "WWW-Authenticate: Basic" in head, path
            assert "<quillvane>" not in body
        # A cookie the proxy never made opens nothing.
        status, _, body = curl(proxy, "/stats", "-H", "Cookie: login=" + "0" * 64)
        assert "Web interface login" in body

    def test_a_login_makes_a_session_cookie_that_opens_every_page(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        status, head, body = curl(proxy, "/stats", "-e", HOST + "/stats",
                                  "-d", f"username={ADMIN}&password=wrong")
        assert status == 200 and "Wrong user name or password" in body
        assert "Set-Cookie" not in head

        status, head, _ = curl(proxy, "/stats", "-e", HOST + "/stats",
                               "-d", f"username={ADMIN}&password={PASSWORD}")
        assert status == 303
        line = re.search(r"Set-Cookie: ([^\r\n]*)", head).group(1)
        assert "HttpOnly" in line and "SameSite=Strict" in line and "Path=/" in line
        cookie = re.match(r"login=([0-9a-f]{64});", line).group(1)
        # The cookie is random, not made from the password.
        assert cookie != login(proxy)

        for name in PAGES:
            status, _, body = page(proxy, name, cookie)
            assert status == 200 and "Top Menu" in body, name
            assert "Web interface login" not in body, name
        for path in ["/xml", "/ldapcache", "/metrics"]:
            status, _, _ = page(proxy, path.lstrip("/"), cookie)
            assert status == 200, path
        # Pages are found by their exact path only.
        _, _, body = page(proxy, "statsx", cookie)
        assert "No page /statsx" in body and 'class="smalldialog"' not in body

        # Neither the password nor the form body reach the log.
        text = proxy.log_text()
        assert PASSWORD not in text and "password=" not in text
        assert "POSTDATA: [hidden]" in text

    def test_sessions_expire_on_the_proxy_and_end_at_logout(self, proxy_factory):
        proxy = proxy_factory(config=interface_config(interfacesession=3)).start()
        cookie = login(proxy)
        assert "Top Menu" in page(proxy, "stats", cookie)[2]
        time.sleep(1.5)
        # Each use starts the time again: 3 s after the login, 1.5 s after
        # its last use, the session holds.
        assert "Top Menu" in page(proxy, "stats", cookie)[2]
        time.sleep(1.5)
        assert "Top Menu" in page(proxy, "stats", cookie)[2]
        time.sleep(4)
        assert "Web interface login" in page(proxy, "stats", cookie)[2]

        cookie = login(proxy)
        token = form_token(proxy, cookie)
        status, head, _ = page(proxy, "logout", cookie, "-e", HOST + "/stats", "-d", f"token={token}")
        assert status == 303 and "Max-Age=0" in head
        assert "Web interface login" in page(proxy, "stats", cookie)[2]

    def test_the_path_form_is_served_only_for_this_proxys_own_names(self, proxy_factory):
        # A rule that grants the interface without a login: a page of another
        # site whose name was made to point at the proxy (DNS rebinding) must
        # still not reach it.
        proxy = proxy_factory(config=interface_config(user="", password="")).start()

        def origin_form(path, host):
            request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
            return exchange(proxy, request, until_close=True)

        for host in [f"127.0.0.1:{proxy.port}", "quillvane.invalid", "QUILLVANE.INVALID:8080"]:
            answer = origin_form("/quillvane.invalid", host)
            assert answer.startswith(b"HTTP/1.1 302"), host
            assert b"Location: http://quillvane.invalid/" in answer, host
            answer = origin_form("/quillvane.invalid/stats", host)
            assert answer.startswith(b"HTTP/1.1 200") and b"Top Menu" in answer, host
        refused = [f"rebound.example:{proxy.port}", "rebound.example", "127.0.0.1",
                   f"127.0.0.2:{proxy.port}", f"127.0.0.1:{proxy.port + 1}", ""]
        for host in refused:
            answer = origin_form("/quillvane.invalid/config", host)
            assert b"Access denied" in answer and b"Top Menu" not in answer, host
        wait_for(lambda: proxy.access_log.exists() and
                 proxy.access_log.read_text().count("TCP_DENIED/403") >= len(refused),
                 what="refusals in the access log")
        assert "path-form request for another host (rebound.example" in proxy.log_text()

    def test_login_guesses_are_paced_per_address_and_real_logins_go_through(self, proxy_factory):
        guesser = entry("access", "allow", comment="guesser", iprange="127.0.0.2", permissions=127,
                        interfaceuser=ADMIN, interfacepassword=PASSWORD)
        proxy = proxy_factory(config=interface_config(extra=[guesser])).start()

        def guess(number):
            return curl(proxy, "/stats", "--interface", "127.0.0.2", "-e", HOST + "/stats",
                        "-d", f"username={ADMIN}&password=guess{number}")[2]

        # Many connections at once from one address: only a few guesses are
        # checked at all, the rest are told to wait.
        with ThreadPoolExecutor(max_workers=16) as pool:
            answers = list(pool.map(guess, range(64)))
        checked = sum("Wrong user name or password" in answer for answer in answers)
        paced = sum("Too many failed logins from your address" in answer for answer in answers)
        assert checked + paced == 64 and 1 <= checked <= 8 and paced >= 56, (checked, paced)
        assert proxy.log_text().count("web interface: login failed") == checked
        # Guesses one by one until a fourth is checked: that address then
        # waits 4 s, during which the right password from it is not even
        # tried, nor are Basic credentials; another address logs in at once.
        fresh, deadline = False, time.monotonic() + 60
        while not (fresh and checked >= 4):
            assert time.monotonic() < deadline, "the guesser was never let through again"
            fresh = "Wrong user name or password" in guess(99)
            checked += fresh
            if not fresh:
                time.sleep(0.2)
        assert "Too many failed logins" in curl(
            proxy, "/stats", "--interface", "127.0.0.2", "-e", HOST + "/stats",
            "-d", f"username={ADMIN}&password={PASSWORD}")[2]
        status, head, _ = curl(proxy, "/xml", "--interface", "127.0.0.2", "-u", f"{ADMIN}:nope")
        assert status == 429 and re.search(r"Retry-After: \d+", head)
        assert login(proxy)

    def test_pages_carry_their_date(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        refused = proxy_factory("refused", config=interface_config(permissions=30)).start()
        cookie = login(proxy)
        answers = {name: page(proxy, name, cookie) for name in ["stats", "xml", "template/logo"]}
        answers["noaccess"] = curl(refused, "/stats")
        for name, (status, head, _) in answers.items():
            date = re.search(r"Date: (.*) GMT", head)
            assert status == 200 and date, name
            when = time.mktime(time.strptime(date.group(1), "%a, %d %b %Y %H:%M:%S")) - time.timezone
            assert abs(when - time.time()) < 300, (name, date.group(1))

    def test_the_headers_page_hides_credentials(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        _, _, body = page(proxy, "headers", cookie, "-H", "X-Marker: <seen>")
        assert cookie not in body and "[hidden]" in body
        assert "&lt;seen&gt;" in body and "<seen>" not in body

    def test_basic_credentials_open_the_pages_for_programs(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        assert curl(proxy, "/xml", "-u", f"{ADMIN}:{PASSWORD}")[0] == 200
        assert curl(proxy, "/xml", "-u", f"{ADMIN}:nope")[0] == 401
        assert curl(proxy, "/xml", "-u", f"other:{PASSWORD}")[0] == 401


class TestSecrets:
    def test_the_search_never_answers_for_secret_values(self, proxy_factory):
        secret = "upstream-Pa55"
        proxy = proxy_factory(config=document(
            interface_config().replace("<quillvane>\n", "").replace("\n</quillvane>\n", ""),
            forward_section(1, "http", user="relay", password=secret))).start()
        cookie = login(proxy)

        def shown(query):
            # What the page found, after the search form that repeats the query.
            return page(proxy, "config?" + query, cookie)[2].split('value="Search"></form>')[1]

        assert "test parent" in shown("section=forward&matchvalue=relay")
        for query in ["section=forward&matchvalue=" + secret,
                      "section=forward&matchvalue=^upstream",
                      "matchvalue=Pa55",
                      "section=access&matchname=^interfacepassword$&matchvalue=.",
                      "section=access&matchvalue=^" + PASSWORD[:4]]:
            body = shown(query)
            assert "test parent" not in body and "this machine" not in body, query
            assert secret not in body and PASSWORD not in body, query

    def test_secrets_are_emptied_only_through_their_clear_box(self, proxy_factory):
        proxy = proxy_factory(config=document(
            interface_config().replace("<quillvane>\n", "").replace("\n</quillvane>\n", ""),
            forward_section(1, "http", user="relay", password="upstream-Pa55"))).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)

        def post(fields):
            return page(proxy, "config", cookie, "-e", HOST + "/config",
                        "-d", f"token={token}&" + fields)[2]

        def globals_with(*extra):
            return "&".join(["section=access", "action=global", "F0=true", "F1=false", "F2=30",
                             "F3=", "F4=8080", "F5=3600", *extra])

        def bearer(value):
            return curl(proxy, "/metrics", "-H", f"Authorization: Bearer {value}")[0]

        assert "Changed" in post(globals_with("F6=tok-1"))
        assert bearer("tok-1") == 200
        assert "Changed" in post(globals_with("F6="))  # an empty input keeps it
        assert bearer("tok-1") == 200
        assert 'name="F6_clear"' in page(proxy, "config?section=access", cookie)[2]
        body = post(globals_with("F6=tok-2", "F6_clear=on"))
        assert body.count("takes a new value or &quot;clear&quot;, not both") == 1
        assert bearer("tok-1") == 200
        assert "Changed" in post(globals_with("F6=", "F6_clear=on"))
        assert bearer("tok-1") == 401

        listing = page(proxy, "config?section=forward", cookie)[2]
        ident = re.search(r"subsection=rule&amp;action=delete&amp;id=(\d+)", listing).group(1)
        assert "Changed" in post(f"section=forward&subsection=rule&action=edit&id={ident}&F0=true"
                                 "&F1=test%20parent&F2=&F3=&F4=127.0.0.1&F5=relay&F6=&F6_clear=on"
                                 "&F7=&F8=1&F9=0&F10=3130&F11=0&F12=7")
        xml = curl(proxy, "/xml", "-u", f"{ADMIN}:{PASSWORD}")[2]
        assert "upstream-Pa55" not in xml and re.search(r"<password>\s*</password>|<password/>", xml)
        assert re.search(r"<metricstoken>\s*</metricstoken>|<metricstoken/>", xml)


class TestForms:
    def test_a_save_acts_only_for_a_post_with_the_token_from_our_own_page(self, proxy_factory, tmp_path):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)
        target = tmp_path / "saved.xml"
        attempts = [
            ("a GET", ["-G", "-d", f"filename={target}&token={token}", "-e", HOST + "/save"]),
            ("no token", ["-e", HOST + "/save", "-d", f"filename={target}"]),
            ("a wrong token", ["-e", HOST + "/save", "-d", f"filename={target}&token={'1' * 64}"]),
            ("another site", ["-e", "http://attacker.example/save", "-d", f"filename={target}&token={token}"]),
            ("no referer", ["-d", f"filename={target}&token={token}"]),
            ("a look-alike host", ["-e", "http://quillvane.invalid.attacker.example/",
                                   "-d", f"filename={target}&token={token}"]),
        ]
        for what, args in attempts:
            status, _, body = page(proxy, "save", cookie, *args)
            assert status == 200 and "File saved" not in body, what
            assert not target.exists(), what
        # Another session's token does not act either.
        other = form_token(proxy, login(proxy))
        page(proxy, "save", cookie, "-e", HOST + "/save", "-d", f"filename={target}&token={other}")
        assert not target.exists()

        status, _, body = page(proxy, "save", cookie, "-e", HOST + "/save",
                               "-d", f"filename={target}&token={token}")
        assert "File saved" in body and "<quillvane>" in target.read_text()

    def test_a_configuration_edit_is_kept_and_bad_input_changes_nothing(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)

        def fields(session_seconds):
            return (f"token={token}&section=access&action=global&F0=true&F1=false&F2=30&F3="
                    f"&F4=8080&F5={session_seconds}&F6=")

        status, _, body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", fields("abc"))
        assert "must be an integer" in body
        assert 'name="F5" value="3600"' in page(proxy, "config?section=access", cookie)[2]

        _, _, body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", fields("1234"))
        assert "Changed in the running configuration" in body
        _, _, body = page(proxy, "save", cookie, "-e", HOST + "/save",
                          "-d", f"filename={proxy.config}&token={token}")
        assert "File saved" in body
        assert proxy.stop() == 0
        proxy.start()
        cookie = login(proxy)
        assert 'name="F5" value="1234"' in page(proxy, "config?section=access", cookie)[2]

    def test_a_flawed_file_is_not_loaded_and_the_proxy_keeps_running(self, proxy_factory, tmp_path):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)
        good = tmp_path / "good.xml"
        good.write_text(interface_config(interfacesession=777))
        flawed = tmp_path / "flawed.xml"
        flawed.write_text(interface_config(interfacesession="soon"))

        def load(path):
            return page(proxy, "load", cookie, "-e", HOST + "/load",
                        "-d", f"filename={path}&overwrite=yes&token={token}")[2]

        body = load(flawed)
        assert "Load failed" in body and "interfacesession must be an integer" in body
        assert proxy.proc.poll() is None
        assert 'name="F5" value="3600"' in page(proxy, "config?section=access", cookie)[2]
        assert "Load failed" in load(tmp_path / "missing.xml")
        assert "File loaded" in load(good)
        assert 'name="F5" value="777"' in page(proxy, "config?section=access", cookie)[2]

    def test_a_flawed_url_is_not_loaded_and_the_proxy_keeps_running(self, proxy_factory):
        with Nginx() as nginx:
            (nginx.www / "flawed.xml").write_text(interface_config(interfacesession="soon"))
            (nginx.www / "good.xml").write_text(interface_config(interfacesession=778))
            proxy = proxy_factory(config=interface_config()).start()
            cookie = login(proxy)
            token = form_token(proxy, cookie)

            def load(url):
                return page(proxy, "load", cookie, "-e", HOST + "/load",
                            "-d", f"filename={url}&overwrite=yes&token={token}")[2]

            body = load(f"{nginx.url}/flawed.xml")
            assert "Load failed" in body
            assert "interfacesession must be an integer, but it is given value soon" in body
            assert proxy.proc.poll() is None
            assert 'name="F5" value="3600"' in page(proxy, "config?section=access", cookie)[2]
            assert "cannot fetch from 127.0.0.1" in load(f"{nginx.url}/missing.xml")
            assert "File loaded" in load(f"{nginx.url}/good.xml")
            assert 'name="F5" value="778"' in page(proxy, "config?section=access", cookie)[2]

    def test_load_reads_only_regular_files_and_save_writes_through_a_link(self, proxy_factory,
                                                                         tmp_path):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)

        def act(name, fields):
            return page(proxy, name, cookie, "-e", f"{HOST}/{name}", "-d", f"token={token}&{fields}")[2]

        # A FIFO nobody writes to would hold the interface's lane for ever.
        fifo = tmp_path / "fifo.xml"
        os.mkfifo(fifo)
        body = act("load", f"filename={fifo}&overwrite=yes")
        assert "Load failed" in body and "is not a regular file" in body
        assert "Load failed" in act("load", f"filename={tmp_path}&overwrite=yes")
        # Editing still works: the lane is free.
        assert "Changed" in act("config", "section=access&action=global&F0=true&F1=false&F2=30"
                                          "&F3=&F4=8080&F5=1999&F6=")

        # A save through a link replaces the file it names; the link stays.
        real = tmp_path / "real.xml"
        real.write_text("<quillvane/>\n")
        link = tmp_path / "link.xml"
        link.symlink_to(real)
        assert "File saved" in act("save", f"filename={link}")
        assert link.is_symlink() and os.readlink(link) == str(real)
        assert "<interfacesession>1999</interfacesession>" in real.read_text()
        dangling = tmp_path / "dangling.xml"
        dangling.symlink_to(tmp_path / "nowhere" / "x.xml")
        assert "Saved failed" in act("save", f"filename={dangling}")
        assert dangling.is_symlink()
        assert "Saved failed" in act("save", f"filename={fifo}")

    def test_values_the_file_could_not_carry_are_refused(self, proxy_factory, tmp_path):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)

        def add(comment):
            return page(proxy, "config", cookie, "-e", HOST + "/config", "-d",
                        f"token={token}&section=access&subsection=deny&action=add&F0=true"
                        f"&F1={comment}&F2=false&F3=&F4=&F5=10.9.9.9&F6=0&F7=&F8=&F9=30&F10=0"
                        "&F11=&F12=&F13=")[2]

        for comment, message in [("cut%00short", "Comment cannot hold control characters"),
                                 ("bell%07", "Comment cannot hold control characters"),
                                 ("latin%E9", "Comment must be text in UTF-8")]:
            body = add(comment)
            assert body.count(message) == 1, comment
            assert "Changed" not in body, comment
        assert "Changed" in add("caf%C3%A9%09tab")
        saved = tmp_path / "saved.xml"
        assert "File saved" in page(proxy, "save", cookie, "-e", HOST + "/save",
                                    "-d", f"filename={saved}&token={token}")[2]
        from xml.etree import ElementTree
        comments = [e.text for e in ElementTree.parse(saved).getroot().iter("comment")]
        assert "caf\u00e9\ttab" in comments and not any("short" in (c or "") for c in comments)

    def test_an_entry_that_would_lock_the_operator_out_asks_first(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)
        # The "Add" dialog of the deny list, saved with its defaults: it
        # would refuse every client, this one included.
        dialog = page(proxy, "config?section=access&subsection=deny&dialog=show", cookie)[2]
        defaults = dict(re.findall(r'<input type="text" name="(F\d+)" value="([^"]*)"', dialog))
        defaults.update(re.findall(r'<input type="radio" name="(F\d+)" value="([^"]*)" checked', dialog))
        fields = "&".join(f"{name}={value}" for name, value in defaults.items())
        post = f"token={token}&section=access&subsection=deny&action=add&{fields}"
        body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", post)[2]
        assert "The access rules would refuse 127.0.0.1, the address you use" in body
        assert "The change was not made" in body and 'name="confirm" value="on"' in body
        assert "Changed in the running configuration" not in body
        # Nothing changed: the interface still answers and lists no deny entry.
        listing = page(proxy, "config?section=access", cookie)[2]
        assert "Top Menu" in listing and "subsection=deny&amp;action=delete" not in listing
        # Confirmed, it is made (and locks this client out).
        body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", post + "&confirm=on")[2]
        assert "Changed in the running configuration" in body
        assert "Access denied" in page(proxy, "stats", cookie)[2]

    def test_errors_show_once_and_a_bad_dialog_says_why(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        token = form_token(proxy, cookie)
        body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d",
                    f"token={token}&section=access&action=global&F0=true&F1=false&F2=30&F3="
                    "&F4=8080&F5=abc&F6=")[2]
        assert body.count("must be an integer") == 1
        body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d",
                    f"token={token}&section=access&subsection=deny&action=delete&id=99999")[2]
        assert body.count("Entry ID doesn't exist") == 1
        for query, message in [("subsection=nosuch", "The access section has no list nosuch"),
                               ("subsection=deny&id=99999", "Entry ID doesn't exist")]:
            body = page(proxy, f"config?section=access&dialog=show&{query}", cookie)[2]
            assert message in body, query

    def test_a_link_that_would_change_something_asks_for_confirmation(self, proxy_factory):
        proxy = proxy_factory(config=interface_config(
            extra=[entry("access", "deny", comment="gone soon", iprange="10.9.9.9")])).start()
        cookie = login(proxy)
        _, _, before = page(proxy, "config?section=access", cookie)
        ident = re.search(r"action=delete&amp;id=(\d+)", before).group(1)
        _, _, body = page(proxy, f"config?section=access&subsection=deny&action=delete&id={ident}", cookie)
        assert "Confirm" in body and "gone soon" in page(proxy, "config?section=access", cookie)[2]


class TestPages:
    def test_the_cache_search_lists_and_deletes_by_pattern_time_and_size(self, proxy_factory, origin):
        proxy = proxy_factory(config=interface_config()).start()
        for query in ["one=1", "two=2"]:
            assert curl(proxy, "", url=f"{origin.url}/cacheable?{query}")[0] == 200
        cookie = login(proxy)

        def listed(query, *args):
            body = page(proxy, "cache?show=1&" + query, cookie, *args)[2]
            return re.findall(r'<a href="http://xx--cache\.127\.0\.0\.1:\d+/cacheable\?(\w+=\d)">', body), body

        assert sorted(listed("")[0]) == ["one=1", "two=2"]
        assert listed("pattern=one")[0] == ["one=1"]
        assert listed("minsize=1000")[0] == []
        assert sorted(listed("minsize=1&maxsize=100")[0]) == ["one=1", "two=2"]
        assert listed("mbyear=2001&mbmonth=May")[0] == []
        assert sorted(listed("aayear=2001")[0]) == ["one=1", "two=2"]
        assert listed("aayear=2999")[0] == []
        found, body = listed("pattern=%5B")
        assert found == [] and "not a valid expression" in body

        # Deleting needs a post with the token.
        page(proxy, "cache?pattern=one&delete=1", cookie)
        assert len(listed("")[0]) == 2
        token = form_token(proxy, cookie)
        body = page(proxy, "cache", cookie, "-e", HOST + "/cache",
                    "-d", f"token={token}&pattern=one&delete=1")[2]
        assert "deleted 1 files" in body
        assert listed("")[0] == ["two=2"]

    def test_every_page_is_well_formed(self, proxy_factory, origin):
        # `curl` checks each HTML page it gets with tidy (harness.interface).
        proxy = proxy_factory(config=interface_config(extra=[
            entry("access", "deny", comment="<b>odd</b> & co", iprange="10.9.9.9")])).start()
        curl(proxy, "", url=origin.url + "/cacheable?x=1")
        curl(proxy, "/stats")  # the login form
        cookie = login(proxy)
        for name in PAGES + ["cache?show=1", "log?pattern=x", "nosuchpage", "userstats"]:
            assert page(proxy, name, cookie)[0] == 200, name
        listing = page(proxy, "config", cookie)[2]
        sections = re.findall(r'<a href="config\?section=([\w-]+)">', listing)
        assert len(sections) > 15
        for name in sections:
            body = page(proxy, f"config?section={name}", cookie)[2]
            for dialog in sorted(set(re.findall(r'subsection=[\w-]+&amp;dialog=show(?:&amp;id=\d+)?',
                                                body))):
                page(proxy, f"config?section={name}&{dialog.replace('&amp;', '&')}", cookie)
        # A confirmation, a search, messages.
        page(proxy, "config?section=access&subsection=deny&action=delete&id=1", cookie)
        page(proxy, "config?matchvalue=odd", cookie)
        page(proxy, "config?section=nosuch", cookie)

    def test_a_search_without_a_section_looks_through_all(self, proxy_factory):
        proxy = proxy_factory(config=interface_config()).start()
        cookie = login(proxy)
        body = page(proxy, "config?matchvalue=this%20machine", cookie)[2]
        assert "access section" in body and "this machine" in body


class TestXmlAndMetrics:
    def test_xml_masks_secrets_unless_an_administrator_asks(self, proxy_factory):
        secret = "scrape-token-123"
        open_rule = proxy_factory("open", config=interface_config(user="", password="",
                                                                   metricstoken=secret)).start()
        status, head, body = curl(open_rule, "/xml")
        assert status == 200 and "Content-Type: text/xml" in head and "Last-Modified:" in head
        assert "<quillvane>" in body and secret not in body and "[hidden]" in body

        guarded = proxy_factory("guarded", config=interface_config(metricstoken=secret)).start()
        assert secret in curl(guarded, "/xml", "-u", f"{ADMIN}:{PASSWORD}")[2]
        assert secret in page(guarded, "xml", login(guarded))[2]

        status, head, body = page(guarded, "ldapcache", login(guarded))
        assert status == 200 and "Content-Type: text/xml" in head

    def test_metrics_parse_and_follow_the_traffic(self, proxy_factory, origin):
        parser = pytest.importorskip("prometheus_client.openmetrics.parser")
        token = "scrape-token-456"
        proxy = proxy_factory(config=interface_config(metricstoken=token)).start()
        assert curl(proxy, "/metrics", "-H", "Authorization: Bearer wrong")[0] == 401

        def scrape():
            status, head, body = curl(proxy, "/metrics", "-H", f"Authorization: Bearer {token}")
            assert status == 200 and "application/openmetrics-text" in head
            values = {}
            for family in parser.text_string_to_metric_families(body):
                for sample in family.samples:
                    values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
            return values

        def value(values, metric, **labels):
            return values.get((metric, tuple(sorted(labels.items()))), 0)

        before = scrape()
        for _ in range(3):
            status, _, body = curl(proxy, "", url=origin.url + "/hello")
            assert status == 200 and body == "hello\n"
        wait_for(lambda: value(scrape(), "quillvane_requests_total", cache_code="TCP_MISS",
                               status_class="2xx") >= 3, what="requests counted")
        after = scrape()
        http = dict(name="HTTP requests", group="requests")
        assert value(after, "quillvane_stat", **http) - value(before, "quillvane_stat", **http) == 3
        assert value(after, "quillvane_stat", group="hosts", name="127.0.0.1") >= 3
        assert value(after, "quillvane_response_bytes_total", cache_code="TCP_MISS",
                     status_class="2xx") >= 18
        assert value(after, "quillvane_active_connections") >= 0
        assert ("quillvane_offload_queued", (("kind", "auth"),)) in after
        assert ("quillvane_loop_ready", (("loop", "0"),)) in after
        assert value(after, "quillvane_loop_fibers", loop="0") >= 0


class TestEscaping:
    def test_markup_from_requests_shows_escaped(self, proxy_factory, origin):
        user = "<i>eve</i>"
        proxy = proxy_factory(config=interface_config(extra=[
            entry("access", "allow", comment="eve", iprange="127.0.0.1", username=user,
                  password="eve-pw", permissions=127)])).start()
        markup = "<script>alert(1)</script>"

        # A host name with markup (refused by DNS) and a user name with markup.
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as raw:
            raw.sendall(b"GET http://mark<b>up</b>.invalid/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            raw.recv(100)
        status, _, _ = curl(proxy, "", "-U", f"{user}:eve-pw", url=origin.url + "/user")
        assert status == 200
        # A cached URL and a URL in flight with markup in their queries.
        curl(proxy, "", url=origin.url + "/cacheable?x=" + markup.replace(" ", "%20"))
        slow = threading.Thread(target=curl, args=(proxy, ""),
                                kwargs={"url": origin.url + "/slow?s=3&x=" + markup})
        slow.start()
        try:
            cookie = login(proxy)
            time.sleep(0.5)
            pages = {name: page(proxy, name, cookie)[2]
                     for name in ["connections", "log", "cache?show=1", "stats"]}
        finally:
            slow.join()
        assert "&lt;script&gt;alert(1)&lt;/script&gt;" in pages["connections"]
        assert "mark&lt;b&gt;up&lt;" in pages["log"]
        assert "&lt;script&gt;alert(1)&lt;/script&gt;" in pages["cache?show=1"]
        assert "&lt;i&gt;eve&lt;/i&gt;" in pages["stats"]
        assert "mark&lt;b&gt;up&lt;" in pages["stats"]
        for name, text in pages.items():
            assert markup not in text and "<b>up" not in text and user not in text, name
