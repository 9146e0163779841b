"""Modules loaded by the real program from its module directory."""
import os
import pathlib
import shutil
import socket
import subprocess

from harness.config import document, entry, section
from harness.interface import HOST, form_token, interface_config, login, page
from harness.quillvane import BIN, START_TIMEOUT, wait_for

# Built with the unit tests: registers a processor, a hook and a handler for
# the "gopher" scheme.
MODULE = pathlib.Path(BIN).parent / "tests" / "libqvtest_module.so"


def install(directory, name, mode=0o644):
    directory.mkdir(exist_ok=True)
    shutil.copyfile(MODULE, directory / name)
    os.chmod(directory / name, mode)
    (directory / (name.removeprefix("lib").removesuffix(".so") + ".xml")).write_text("<sections/>\n")


def test_modules_load_at_start_and_handle_their_scheme(proxy_factory):
    proxy = proxy_factory()
    modules = proxy.dir / "modules"
    install(modules, "libqvtest.so")
    install(modules, "libqvshared.so", 0o666)
    proxy.start()
    log = proxy.log_text()
    assert "loaded %s" % (modules / "libqvtest.so") in log
    assert "refusing to load %s: writable by group or others" % (modules / "libqvshared.so") in log

    # The module's handler serves its scheme; the pipeline sends nothing of
    # its own for it.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with listener, socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
        sock.sendall(b"GET gopher://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % listener.getsockname()[1])
        assert sock.recv(100) == b""
    assert "Breach: protocol: gopher" not in proxy.log_text()


def test_missing_module_directory_is_logged_once(proxy_factory):
    proxy = proxy_factory().start()
    wait_for(lambda: "cannot read module directory" in proxy.log_text(), timeout=10,
             what="module directory message")
    # In the foreground: on the terminal once, not on both of its outputs.
    assert proxy.output().count("cannot read module directory") == 1, proxy.output()


ICAP_SERVER = section("icap", entry("icap", "server", host="127.0.0.1", port=1344,
                                    service="/avscan", mode="respmod"), enabled=True)


def missing_icap(proxy):
    return ("the configuration names ICAP servers, but their module libicap.so is not "
            f"loaded: it is not in the module directory {proxy.module_dir}/")


def test_icap_servers_without_the_icap_module_are_refused(proxy_factory, tmp_path):
    # At start: the proxy does not start and says why.
    refused = proxy_factory("refused", config=document(ICAP_SERVER))
    done = subprocess.run([BIN, "-f", *refused.base_args()], capture_output=True, text=True,
                          timeout=START_TIMEOUT)
    assert done.returncode == 1 and missing_icap(refused) in done.stderr, \
        done.stdout + done.stderr
    assert " started" not in done.stdout
    # A disabled entry would do nothing anyway: no reason to refuse.
    disabled = section("icap", entry("icap", "server", enabled=False, service="/x"))
    proxy_factory("disabled", config=document(disabled)).start()

    # At "/load": the running configuration stays.
    proxy = proxy_factory(config=interface_config()).start()
    cookie = login(proxy)
    token = form_token(proxy, cookie)
    flawed = tmp_path / "icap.xml"
    flawed.write_text(document(ICAP_SERVER))
    _, _, body = page(proxy, "load", cookie, "-e", HOST + "/load",
                      "-d", f"filename={flawed}&overwrite=yes&token={token}")
    assert "Load failed" in body and missing_icap(proxy) in body, body[-800:]
    assert proxy.proc.poll() is None
    assert page(proxy, "stats", cookie)[0] == 200
