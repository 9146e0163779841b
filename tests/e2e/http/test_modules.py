"""Modules loaded by the real program from its module directory."""
import os
import pathlib
import shutil
import socket

from harness.quillvane import BIN, wait_for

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


def test_missing_module_directory_is_logged(proxy_factory):
    proxy = proxy_factory().start()
    wait_for(lambda: "cannot read module directory" in proxy.log_text(), timeout=10,
             what="module directory message")
