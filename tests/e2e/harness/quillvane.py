"""The proxy runner: runs the real quillvane binary, and reads its logs.

Every test gets its own temporary directory, free loopback ports and its own
schema and configuration files. Processes are stopped by pid.
"""
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

from harness import processes  # marks every process the tests start
from harness.config import ETC, default_config

BIN = os.environ.get("QUILLVANE_BIN", str(pathlib.Path(__file__).resolve().parents[3] / "build/asan/quillvane"))
# The build's module directory (libicap.so and icap.xml), where the program
# looks when no -m is given: ../lib/quillvane/modules/ from its own directory.
MODULES = pathlib.Path(os.environ.get(
    "QUILLVANE_MODULES", pathlib.Path(BIN).resolve().parent.parent / "lib/quillvane/modules"))

# Start-up under the sanitizers is slow on a loaded two-core machine.
START_TIMEOUT = 60


# Ports handed out already: the kernel may offer a just-closed port again,
# and two listeners of one test must not get the same one.
_given_ports = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now and that
    this process has not handed out before."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


def wait_for(predicate, timeout=START_TIMEOUT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


def wait_tcp(port, host="127.0.0.1", timeout=START_TIMEOUT):
    def up():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False
    wait_for(up, timeout, what=f"{host}:{port}")


# The stall watchdog's line: a worker kept its thread without waiting.
STALL_MARK = "stall: worker ran"


def run(args, **kwargs):
    """Runs quillvane to completion (options that end at once)."""
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=START_TIMEOUT, **kwargs)


class Quillvane:
    """One quillvane process with files of its own in `directory`."""

    # Instances started in this test process whose logs the teardown checks
    # still read (see stall_report).
    watched = []

    def __init__(self, directory, config=None, schema=None, args=(), listen=True, env=None):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.dir.chmod(0o755)
        self.schema = self.dir / "section.xml"
        self.config = self.dir / "quillvane.xml"
        self.log = self.dir / "quillvane.log"
        self.access_log = self.dir / "access.log"
        self.extended_log = self.dir / "extended.log"
        self.stdout_path = self.dir / "stdout.txt"
        self.schema.write_text(schema if schema is not None else (ETC / "section.xml").read_text())
        self.config.write_text(config if config is not None else default_config())
        # Each proxy has a module directory of its own (empty unless a test
        # puts modules there); None leaves the program's default.
        self.module_dir = self.dir / "modules"
        self.binary = BIN
        self.port = free_port() if listen else None
        self.extra_args = list(args)
        # Extra environment for the process (sanitizer options, for example).
        self.env = {**os.environ, **env} if env else None
        self.proc = None
        self.stalls_reported = set()
        # A command the program runs under (strace, for example); signals go
        # to the program itself.
        self.wrapper = []

    def base_args(self):
        args = ["-s", str(self.schema), "-c", str(self.config),
                "-a", str(self.access_log), "-e", str(self.extended_log),
                "-l", str(self.log), "-r", str(self.dir / "performance.log")]
        if self.module_dir:
            args += ["-m", str(self.module_dir)]
        if self.port:
            args += ["-L", f"127.0.0.1:{self.port}"]
        return args + self.extra_args

    def start(self, foreground=True, wait=True):
        args = self.base_args() + (["-f"] if foreground else [])
        self._stdout = open(self.stdout_path, "w")
        self.proc = subprocess.Popen(processes.ended_with_parent([*self.wrapper, self.binary, *args]),
                                     stdout=self._stdout,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=self.env)
        if self not in Quillvane.watched:
            Quillvane.watched.append(self)
        if wait and foreground:
            self.wait_started()
        return self

    def wait_started(self):
        def started():
            if self.proc.poll() is not None:
                raise RuntimeError(f"quillvane exited with {self.proc.returncode}:\n{self.output()}")
            return " started" in self.output()
        wait_for(started, what="quillvane start-up")

    def output(self):
        return self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stall_lines(self):
        """The stall watchdog's lines so far, from the diagnostic log and
        the standard output (which repeats it in the foreground)."""
        lines = self.log_text().splitlines() + self.output().splitlines()
        return list(dict.fromkeys(line for line in lines if STALL_MARK in line))

    def program_pid(self):
        """The pid of the program itself: the started process, or its
        child when it runs under a wrapper."""
        if not self.wrapper:
            return self.proc.pid
        def child():
            try:
                found = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
            except OSError:
                return None
            return int(found[0]) if found else None
        return wait_for(child, what="the wrapped program")

    def signal(self, signo):
        os.kill(self.program_pid(), signo)

    def stop(self, timeout=START_TIMEOUT):
        """SIGTERM and wait; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._stdout.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def stall_report(instances):
    """A failure message naming the stall lines that `instances` logged
    since the last report, or "" when there are none. Instances whose
    process has ended are read once more and then no longer watched."""
    found = []
    for instance in list(instances):
        fresh = [line for line in instance.stall_lines() if line not in instance.stalls_reported]
        instance.stalls_reported.update(fresh)
        if fresh:
            found.append(f"{instance.dir}:\n  " + "\n  ".join(fresh))
        if instance.proc is None or instance.proc.poll() is not None:
            instances.remove(instance)
    if not found:
        return ""
    return ("a worker kept its loop thread without waiting (stall watchdog):\n"
            + "\n".join(found))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


# ---- access-log records ------------------------------------------------------

ACCESS_NAMES = ["start", "elapsed", "client", "cachecode", "status", "size", "method", "url",
                "username", "peercode", "peer", "mime"]
ACCESS_RECORD = re.compile(r"(\d+\.\d{3}) (\d+) (\S+) (\w+)/(\d+) (\d+) (\S+) (\S+) (\S+) (\w+)/(\S+) (\S+)")
EXTENDED_NAMES = ["start", "record_client_id", "record_ip", "record_port", "elapsed", "client",
                  "username", "client_id", "date", "method", "url", "status", "size", "referer",
                  "useragent", "mime", "filter", "reason", "profiles", "interface", "port"]
EXTENDED_RECORD = re.compile(r'"(\d+\.\d{3})-(\d+)-([\d.]+)-(\d+)" (\d+) (\S+) "([^"]*)" "(\d+)" '
                             r'\[([^\]]+)\] "(\S+) (\S+)" (\d+) (\d+) "((?:[^"\\]|\\.)*)" '
                             r'"((?:[^"\\]|\\.)*)" (\S+) "(\S+) ([^"]*)" "([^"]*)" "([\d.]+):(\d+)"')


def log_records(path):
    """The records of a log file (legend and blank lines skipped)."""
    if not path.exists():
        return []
    return [line for line in path.read_text().split("\n")[1:] if line]


def access_fields(line):
    """The fields of an access-log record, by name."""
    match = ACCESS_RECORD.fullmatch(line)
    assert match, line
    return dict(zip(ACCESS_NAMES, match.groups()))


def extended_fields(line):
    """The fields of an extended-log record, by name."""
    match = EXTENDED_RECORD.fullmatch(line)
    assert match, line
    return dict(zip(EXTENDED_NAMES, match.groups()))


def wait_records(proxy, count):
    """Both logs' records once each holds at least `count`."""
    wait_for(lambda: len(log_records(proxy.access_log)) >= count
             and len(log_records(proxy.extended_log)) >= count, 30, what=f"{count} log records")
    return log_records(proxy.access_log), log_records(proxy.extended_log)


def access_log_line(proxy, text):
    """The access-log line holding `text`, once the worker has written it."""
    def found():
        if not proxy.access_log.exists():
            return None
        for line in proxy.access_log.read_text(errors="replace").splitlines():
            if text in line:
                return line
        return None
    return wait_for(found, timeout=10, what=f"access log line with {text!r}")


def extended_record(proxy, text):
    """The extended-log fields of the request whose record holds `text`,
    once the worker has written it."""
    def found():
        if not proxy.extended_log.exists():
            return None
        for line in proxy.extended_log.read_text(errors="replace").splitlines():
            if text in line:
                return extended_fields(line)
        return None
    return wait_for(found, timeout=10, what=f"extended record with {text!r}")
