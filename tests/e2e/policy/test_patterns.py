"""Rule patterns fail closed: a pattern that does not compile is refused
where it is entered (the forms, the configuration file, "/load") and never
applied; a match that stops at the match limit (of a pattern the
multi-matcher cannot answer) counts as a match for the entries that stop
requests and as no match for those that let them pass."""
import pytest

from harness.client import get
from harness.config import document, entry, general_section, section
from harness.interface import HOST, form_token, interface_config, login, page
from harness.peers import Origin, RecordingOrigin
from harness.quillvane import Quillvane, access_log_line, wait_for

# Exhausts the backtracking limit on a run of "a" before the alternative
# that would match is ever tried. The look-ahead keeps it from the
# multi-matcher, which would give the exact answer instead of stopping.
EXHAUSTING = r"(a|aa)+(?=b)|"
RUN = "a" * 40


@pytest.fixture(scope="module")
def origin():
    with Origin() as peer:
        yield peer


def blocked(proxy, url):
    status, headers, body = get(proxy, url)
    if headers.get("x-template") == "blocked":
        return True
    assert (status, body) == (200, b"hello\n"), (status, headers)
    return False


@pytest.mark.parametrize("allowfirst, listed, decided_by", [
    (False, "deny", "a deny entry that stopped counts as a match"),
    (True, "allow", "an allow entry that stopped counts as no match"),
])
def test_a_url_filter_match_that_stops_at_the_limit_fails_closed(proxy_factory, origin,
                                                                allowfirst, listed, decided_by):
    rule = entry("url-filtering", listed, comment=listed, file_=EXHAUSTING + r"\.exe$")
    proxy = proxy_factory(config=document(section("url-filtering", rule, enabled=True,
                                                  allowfirst=allowfirst))).start()
    base = f"http://127.0.0.1:{origin.port}"
    # The same entry still decides as written where the match ends normally.
    assert blocked(proxy, base + "/setup.exe") == (listed == "deny")
    assert blocked(proxy, f"{base}/{RUN}/setup.exe"), decided_by
    assert "TCP_DENIED/403" in access_log_line(proxy, RUN)
    taken = "a match" if listed == "deny" else "no match"
    line = f"stopped at its match limit on {len(RUN) + 11} bytes: taken as {taken}"
    wait_for(lambda: line in proxy.log_text(), timeout=10, what="the match-limit line")


def test_a_header_deny_entry_that_stops_removes_the_line(proxy_factory):
    """The header filter uses the same patterns: a response line its deny
    entry cannot finish matching is removed, not passed on."""
    rule = entry("header-filtering", "deny", comment="tracking", name="^X-Track$",
                 value=EXHAUSTING + "^id=", applyto="response")
    proxy = proxy_factory(config=document(section("header-filtering", rule, enabled=True))).start()
    answer = (f"HTTP/1.1 200 OK\r\nX-Track: {RUN}\r\nX-Other: {RUN}\r\n"
              "Content-Length: 3\r\n\r\nok\n").encode()
    with RecordingOrigin(lambda data: answer) as recording:
        status, headers, body = get(proxy, recording.url + "/page")
    assert (status, body) == (200, b"ok\n")
    assert "x-track" not in headers and headers["x-other"] == RUN


def test_the_forms_refuse_a_pattern_that_does_not_compile(proxy_factory, tmp_path):
    """An allow entry whose host pattern does not compile would, as "no
    test", let every host through: the form refuses it with a message and
    changes nothing, and "/load" refuses a file holding one."""
    proxy = proxy_factory(config=interface_config()).start()
    cookie = login(proxy)
    token = form_token(proxy, cookie)
    form = (f"token={token}&section=url-filtering&subsection=allow&action=add"
            "&F0=true&F1=opens+everything&F4=(")
    _, _, body = page(proxy, "config", cookie, "-e", HOST + "/config", "-d", form)
    assert "Host must be a regular expression (missing closing parenthesis" in body, body
    assert "Changed in the running configuration" not in body
    assert "opens everything" not in page(proxy, "config?section=url-filtering", cookie)[2]
    # The interface's rules let only 127.0.0.1 through: another host stays blocked.
    assert get(proxy, "http://blocked.invalid/").headers.get("x-template") == "blocked"

    flawed = tmp_path / "flawed.xml"
    broken = entry("url-filtering", "deny", comment="broken", file_="[")
    flawed.write_text(interface_config(extra=()).replace("</url-filtering>",
                                                          broken + "</url-filtering>"))
    _, _, body = page(proxy, "load", cookie, "-e", HOST + "/load",
                      "-d", f"filename={flawed}&overwrite=yes&token={token}")
    assert "Load failed" in body
    assert ("section url-filtering, element deny (entry 1): file must be a regular expression"
            in body), body


def test_a_configuration_file_with_a_broken_pattern_does_not_start(tmp_path):
    good = entry("url-filtering", "deny", comment="fine", host="^ads\\.")
    broken = entry("url-filtering", "deny", comment="broken", file_="(a|b")
    proxy = Quillvane(tmp_path / "proxy", config=document(
        general_section(), section("url-filtering", good, broken, enabled=True)))
    proxy.start(wait=False)
    try:
        assert proxy.proc.wait(timeout=60) != 0
    finally:
        proxy.stop()
    assert ("flawed XML file, section url-filtering, element deny (entry 2): file must be a "
            "regular expression (missing closing parenthesis at offset 4), but it is given "
            "value (a|b") in proxy.output() + proxy.log_text()
