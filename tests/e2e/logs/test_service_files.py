"""The shipped service files against the real tools: the systemd unit passes
`systemd-analyze verify` and its ExecStart, run as written (test paths, an
unprivileged user), behaves as Type=forking expects and stops on its
KillSignal in time; logrotate with the shipped snippet turns every log during
a bounded load without losing or doubling a record.

systemd itself is never booted here: its start-up would empty the machine's
temporary directory for everyone."""
import gzip
import os
import pathlib
import pwd
import grp
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from harness.config import ETC, document, entry, general_section, section
from harness.peers import Nginx
from harness.quillvane import BIN, free_port, pid_alive, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[3]
UNIT = ROOT / "contrib" / "systemd" / "quillvane.service"
SNIPPET = ROOT / "contrib" / "logrotate" / "quillvane"
USER, GROUP = "nobody", "nogroup"


def process_gone(pid):
    """True once `pid` has ended (a zombie nobody reaps counts as ended)."""
    try:
        return "State:\tZ" in pathlib.Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return True


def unit_settings(text):
    """The unit's [Service] settings, continuation lines joined."""
    text = re.sub(r"\\\n\s*", " ", text)
    settings, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            current = line
        elif current == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings[key] = value
    return settings


def localised(command, places):
    """A unit command with the install paths replaced by the test's and the
    unit's user and group by an unprivileged pair that exists here."""
    words = shlex.split(command)
    result = []
    for previous, word in zip([""] + words, words):
        if word == "quillvane" and previous in ("-u", "-o"):
            word = USER
        elif word == "quillvane" and previous == "-g":
            word = GROUP
        for installed, here in places.items():
            if word.startswith(installed):
                word = str(here) + word[len(installed):]
        result.append(word)
    return result


def test_unit_passes_systemd_analyze_verify(tmp_path):
    settings = unit_settings(UNIT.read_text())
    assert settings["Type"] == "forking"
    start = shlex.split(settings["ExecStart"])
    assert settings["PIDFile"] == start[start.index("-p") + 1]
    assert "-u" in start and "-g" in start
    assert start[start.index("-J") + 1] == "0", "logrotate alone turns the logs"
    assert settings["KillSignal"] == "SIGTERM"
    assert int(settings["TimeoutStopSec"]) >= 15, "room for the 10-second drain"
    assert settings["Restart"] == "on-failure"
    assert "ExecReload" not in settings, "SIGHUP is no reload"

    # verify wants the program where ExecStart names it.
    copy = tmp_path / "quillvane.service"
    copy.write_text(UNIT.read_text().replace("/opt/quillvane/bin/quillvane", BIN))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(copy)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", result.stderr


@pytest.fixture
def unit_root():
    """An install tree for the unit's paths, reachable by the unprivileged
    user (pytest's own directories are private to root)."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="qvunit-", dir="/tmp"))
    directory.chmod(0o755)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def test_unit_start_and_stop_as_systemd_expects(unit_root):
    port = free_port()
    etc = unit_root / "etc"
    for path in (etc, unit_root / "logs" / "performance", unit_root / "modules"):
        path.mkdir(parents=True)
    (etc / "section.xml").write_text((ETC / "section.xml").read_text())
    listen = section("network", entry("network", "listen", port=port, address="127.0.0.1"))
    (etc / "quillvane.xml").write_text(document(general_section(), listen))
    uid, gid = pwd.getpwnam(USER).pw_uid, grp.getgrnam(GROUP).gr_gid
    for path in (etc / "quillvane.xml", unit_root / "logs", unit_root / "logs" / "performance"):
        os.chown(path, uid, gid)
    places = {"/opt/quillvane/bin/quillvane": BIN, "/run/quillvane": unit_root / "run",
              "/opt/quillvane/etc": etc, "/opt/quillvane/quillvane/logs": unit_root / "logs",
              "/opt/quillvane/modules": unit_root / "modules"}
    settings = unit_settings(UNIT.read_text())
    pidfile = pathlib.Path(localised(settings["PIDFile"], places)[0])

    subprocess.run(localised(settings["ExecStartPre"], places), check=True, timeout=60)
    assert (unit_root / "run").stat().st_uid == uid
    started = subprocess.run(localised(settings["ExecStart"], places), capture_output=True,
                             text=True, timeout=120)
    pid = int(pidfile.read_text()) if pidfile.exists() else None
    try:
        # Type=forking: the command has ended with 0, and by then the
        # daemon listens and the pid file names it.
        assert started.returncode == 0, started.stderr
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
        assert pid and pid_alive(pid)
        assert os.readlink(f"/proc/{pid}/exe") == os.path.realpath(BIN)
        assert os.stat(f"/proc/{pid}").st_uid == uid, "running as the unit's user"

        stop_signal = getattr(signal, settings["KillSignal"])
        began = time.monotonic()
        os.kill(pid, stop_signal)
        wait_for(lambda: process_gone(pid), int(settings["TimeoutStopSec"]), what="daemon exit")
        assert time.monotonic() - began < int(settings["TimeoutStopSec"])
        assert not pidfile.exists(), "the daemon removes its pid file"
        pid = None
    finally:
        if pid and not process_gone(pid):
            os.kill(pid, signal.SIGKILL)


def log_lines(paths, pattern):
    """Every line matching `pattern` in the files (gzip ones read whole)."""
    found = []
    for path in paths:
        data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
        found += re.findall(pattern, data.decode("utf-8", "replace"))
    return found


# Debian's /etc/logrotate.conf says "create" for every snippet: logrotate then
# puts a new empty file at the path at once, which the proxy must take over
# rather than rename.
@pytest.mark.parametrize("global_options", ["", "create\n"], ids=["moved", "moved-and-created"])
def test_logrotate_during_load_loses_and_doubles_no_record(proxy_factory, global_options):
    with Nginx() as nginx:
        proxy = proxy_factory()
        logs = proxy.dir / "logs"
        (logs / "performance").mkdir(parents=True)
        pidfile = proxy.dir / "run" / "quillvane.pid"
        pidfile.parent.mkdir()
        proxy.extra_args = ["-l", str(logs / "quillvane.log"), "-a", str(logs / "access.log"),
                            "-e", str(logs / "extended.log"), "-A", str(logs / "access.json"),
                            "-r", str(logs / "performance" / "performance.log"),
                            "-J", "0", "-j", "2"]
        proxy.log = logs / "quillvane.log"
        proxy.start()
        pidfile.write_text(f"{proxy.proc.pid}\n")

        snippet = SNIPPET.read_text().replace("/opt/quillvane/quillvane/logs", str(logs))
        snippet = snippet.replace("/run/quillvane", str(pidfile.parent))
        snippet = snippet.replace("su quillvane quillvane", "su root root")
        config = proxy.dir / "logrotate.conf"
        config.write_text(global_options + snippet)
        state = proxy.dir / "logrotate.state"

        # Requests, each on a connection of its own, until the rotations are
        # over (at most a bounded number).
        sent = []
        stop = threading.Event()

        def load():
            for n in range(20000):
                if stop.is_set():
                    return
                with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as sock:
                    sock.sendall(f"GET {nginx.url}/index.html?n={n} HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\n\r\n".encode())
                    while sock.recv(65536):
                        pass
                sent.append(n)
        loader = threading.Thread(target=load)
        loader.start()
        try:
            for turn in range(2):
                # The signal of the previous turn has been handled: each log
                # has a file of its own again (a second turn would otherwise
                # compress a file the proxy still writes).
                wait_for(lambda: all((logs / name).exists() and (logs / name).stat().st_size > 0
                                     for name in ("access.log", "extended.log", "access.json",
                                                  "performance/performance.log")),
                         60, what="the logs open again")
                result = subprocess.run(["logrotate", "-v", "-f", "-s", str(state), str(config)],
                                        capture_output=True, text=True, timeout=60)
                assert result.returncode == 0, result.stderr
            wait_for(lambda: (logs / "access.log").exists() and (logs / "access.log").stat().st_size > 0,
                     60, what="records after the last rotation")
        finally:
            stop.set()
            loader.join()
        total = len(sent)
        assert total > 0

        patterns = (("access.log", r"index\.html\?n=(\d+) "),
                    ("extended.log", r"index\.html\?n=(\d+)\""),
                    ("access.json", r"index\.html\?n=(\d+)\""))
        # A loop writes each log's records of a round in turn: wait for all.
        wait_for(lambda: all(len(log_lines(logs.glob(name + "*"), pattern)) >= total
                             for name, pattern in patterns), 60, what="every record written")
        # Old files: ".1" uncompressed (delaycompress), ".2.gz" compressed.
        assert (logs / "access.log.1").exists() and (logs / "access.log.2.gz").exists()
        assert not [p for p in logs.rglob("*") if re.match(r"\d{14}", p.name)], \
            "the proxy renamed nothing itself"
        expected = sorted(str(n) for n in sent)
        for name, pattern in patterns:
            found = log_lines(logs.glob(name + "*"), pattern)
            missing = sorted(set(expected) - set(found), key=int)
            doubled = sorted({n for n in found if found.count(n) > 1}, key=int)
            assert not missing and not doubled, (name, missing, doubled)
            assert sorted(found) == expected, name

        performance = log_lines(logs.glob("performance/performance.log*"), r"\n(\d{14},[^\n]*)")
        assert len(performance) == len(set(performance)), "no performance record twice"
        assert proxy.stop() == 0
