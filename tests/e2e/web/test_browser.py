"""The web interface in a real browser: headless chromium driven by
playwright-core (browser/interface.js) through the proxy. Login, every menu
page without script errors (a screenshot of each is kept in the build tree's
artifacts/web), a configuration round trip over a restart, forged posts and
markup from requests."""
import json
import pathlib
import shutil
import socket
import subprocess
import threading

import pytest

from harness.config import entry
from harness.interface import PASSWORD, curl, interface_config
from harness.peers import Origin
from harness.quillvane import BIN

HERE = pathlib.Path(__file__).resolve().parent
DRIVER = HERE / "browser" / "interface.js"
ARTIFACTS = pathlib.Path(BIN).resolve().parent / "artifacts" / "web"

pytestmark = pytest.mark.skipif(
    not (shutil.which("chromium") and shutil.which("node") and
         (HERE / "browser" / "node_modules" / "playwright-core").is_dir()),
    reason="chromium and playwright-core are installed by scripts/install-deps.sh --with-tests")


def browse(proxy, scenario, *args, password=PASSWORD):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["node", str(DRIVER), scenario, str(proxy.port), password, str(ARTIFACTS),
                           *map(str, args)], capture_output=True, text=True, timeout=180,
                          cwd=HERE / "browser")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def origin():
    with Origin() as peer:
        yield peer


def test_login_wrong_right_and_the_session_reused(proxy_factory):
    proxy = proxy_factory(config=interface_config()).start()
    seen = browse(proxy, "login")
    assert seen["wrongShowsMessage"] and not seen["wrongHasMenu"]
    assert seen["rightHasMenu"] and seen["reusedHasMenu"]
    assert seen["cookie"] == [{"name": "login", "httpOnly": True, "sameSite": "Strict"}]
    assert seen["errors"] == []


def test_a_session_expires_on_the_proxy(proxy_factory):
    # Times with room for a slow machine: a page may take a second to come.
    proxy = proxy_factory(config=interface_config(interfacesession=4)).start()
    seen = browse(proxy, "expire", 1500, 6000)
    # Used within its time the session holds (and starts again); unused
    # longer, the proxy has let it go although the browser still sends it.
    assert seen["soon"] and not seen["late"], seen
    assert seen["cookieStillSent"]


def test_every_menu_page_renders_without_script_errors(proxy_factory):
    proxy = proxy_factory(config=interface_config()).start()
    seen = browse(proxy, "pages")
    assert [page["name"] for page in seen["visited"]] == [
        "connections", "stats", "dnscache", "headers", "cache", "pool", "prefetch", "urlbl",
        "config", "log", "save", "load", "ldap", "password", "vexmark"]
    for page in seen["visited"]:
        assert page["menu"], page
        assert page["url"] == "http://quillvane.invalid/" + page["name"], page
        assert page["title"].startswith("Quillvane "), page
        assert (ARTIFACTS / f"page-{page['name']}.png").stat().st_size > 1000
    assert seen["errors"] == []


def test_a_configuration_edit_survives_a_restart_and_bad_input_changes_nothing(proxy_factory):
    proxy = proxy_factory(config=interface_config()).start()
    seen = browse(proxy, "edit", "2345")
    assert seen["before"] == "3600"
    assert seen["loneControls"] == 0
    assert seen["invalidMessage"] and seen["afterInvalid"] == "3600"
    assert seen["changed"] and seen["saved"]
    assert "<interfacesession>2345</interfacesession>" in proxy.config.read_text()
    assert proxy.stop() == 0
    proxy.start()
    assert browse(proxy, "read")["value"] == "2345"


def test_forged_posts_change_nothing(proxy_factory, tmp_path):
    proxy = proxy_factory(config=interface_config()).start()
    target = tmp_path / "forged.xml"
    seen = browse(proxy, "forged", target)
    assert not seen["crossSiteSaved"] and not seen["tokenlessSaved"]
    # The cross-site post carried no cookie (SameSite=Strict): the login form.
    assert seen["crossSiteLogin"]
    assert not target.exists()


def test_markup_from_requests_shows_as_text(proxy_factory, origin):
    user = "<marquee>eve"
    proxy = proxy_factory(config=interface_config(extra=[
        entry("access", "allow", comment="eve", iprange="127.0.0.1", username=user,
            password="eve-pw", permissions=127)])).start()
    markup = "<img/src=x/onerror=window.__injected=true>"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as raw:
        raw.sendall(b"GET http://mark<marquee>x.invalid/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw.recv(100)
    assert curl(proxy, "", "-U", f"{user}:eve-pw", url=origin.url + "/user")[0] == 200
    curl(proxy, "", url=origin.url + "/cacheable?x=" + markup)
    slow = threading.Thread(target=curl, args=(proxy, ""),
                            kwargs={"url": origin.url + "/slow?s=12&x=" + markup})
    slow.start()
    try:
        seen = browse(proxy, "escaped")
    finally:
        slow.join()
    for name in ["connections", "log", "cache?show=1", "stats"]:
        assert not seen[name]["injected"], name
    assert markup in seen["connections"]["text"]
    assert markup in seen["cache?show=1"]["text"]
    assert "mark<marquee>x" in seen["log"]["text"]
    assert user in seen["stats"]["text"] and "mark<marquee>x" in seen["stats"]["text"]
    assert seen["errors"] == []
