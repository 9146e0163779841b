"""Access control of the real program: the web interface password made at the
first start, and client authentication against rules, the password cache and
PAM through a real curl."""
import os
import re
import signal
import stat
import subprocess
import warnings

import pytest

from quillvane import BIN, ETC, wait_for

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def stored_interface_password(config_path):
    match = re.search(r"<interfacepassword>([^<]*)</interfacepassword>", config_path.read_text())
    assert match, config_path.read_text()
    return match.group(1)


GENERATED = re.compile(r"web interface password for user (\S+): (\S+)\n")


class TestInterfacePassword:
    def test_first_start_prints_it_once_and_keeps_only_its_hash(self, proxy_factory):
        proxy = proxy_factory(config=(ETC / "quillvane.xml").read_text())
        proxy.start()
        found = GENERATED.findall(proxy.output())
        assert len(found) == 1 and found[0][0] == "admin"
        password = found[0][1]
        assert len(password) >= 16
        stored = stored_interface_password(proxy.config)
        assert stored.startswith("$") and password not in proxy.config.read_text()
        assert crypt.crypt(password, stored) == stored
        assert password not in proxy.log_text()
        assert proxy.stop() == 0

        # Later starts keep the stored hash and print nothing.
        proxy.start()
        assert not GENERATED.search(proxy.output())
        assert stored_interface_password(proxy.config) == stored
        assert proxy.stop() == 0

    def test_a_daemon_leaves_it_in_a_private_file(self, tmp_path):
        tmp_path.chmod(0o755)
        schema, config = tmp_path / "section.xml", tmp_path / "quillvane.xml"
        schema.write_text((ETC / "section.xml").read_text())
        config.write_text((ETC / "quillvane.xml").read_text())
        pidfile = tmp_path / "quillvane.pid"
        started = subprocess.run([BIN, "-s", str(schema), "-c", str(config), "-p", str(pidfile),
                                  "-l", str(tmp_path / "quillvane.log")],
                                 capture_output=True, text=True, timeout=60)
        assert started.returncode == 0, started.stderr
        pid = int(pidfile.read_text())
        try:
            secret = tmp_path / "quillvane.xml.password"
            assert stat.S_IMODE(secret.stat().st_mode) == 0o600
            user, password = secret.read_text().split()
            assert user == "admin"
            stored = stored_interface_password(config)
            assert crypt.crypt(password, stored) == stored
        finally:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not pidfile.exists(), 30, what="daemon stop")
