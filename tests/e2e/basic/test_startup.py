"""Start-up, command line, daemon, pid file, privileges, signals and the
diagnostic log of the real program."""
import os
import pathlib
import pwd
import grp
import shutil
import signal
import tempfile
import subprocess
import time

import pytest

from harness.quillvane import BIN, ETC, Quillvane, run, wait_for


def process_gone(pid):
    """True once `pid` has ended (a zombie nobody reaps counts as ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return True
    return "State:\tZ" in state


def proc_ids(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
    fields = {line.split(":")[0]: line.split(":")[1].split() for line in status if ":" in line}
    return int(fields["Uid"][0]), int(fields["Gid"][0]), [int(g) for g in fields.get("Groups", [])]


@pytest.fixture
def files(tmp_path):
    tmp_path.chmod(0o755)
    schema = tmp_path / "section.xml"
    schema.write_text((ETC / "section.xml").read_text())
    config = tmp_path / "quillvane.xml"
    config.write_text("<quillvane/>\n")
    return tmp_path, str(schema), str(config)


class TestCommandLine:
    def test_version_and_help(self):
        version = run(["-v"])
        assert version.returncode == 0
        assert " - VERSION - " in version.stdout and " - BUILD - " in version.stdout
        assert version.stdout.count("\n") == 1 and version.stdout.endswith("\n")

        for args in (["-h"], []):
            result = run(args)
            assert result.returncode == 0
            assert "\nUsage: " in result.stderr
            assert " -c <file>            : location of config file (required)\n" in result.stderr
            assert " -P <size:age>        : set the maximum size and age of the password_cache (default: 8111:600)\n" in result.stderr
            assert "         1 = requests\n" in result.stderr
            assert " 134217728 = debug\n" in result.stderr
            assert "verify" not in result.stderr

    @pytest.mark.parametrize("args,message", [
        (["-s", "{schema}"], "config file option missing\n"),
        (["-s", "{schema}", "-c", "{dir}/missing.xml"], "couldn't stat {dir}/missing.xml\n"),
        (["-c", "{config}"], "section file option missing\n"),
        (["-c", "{config}", "-s", "{dir}/nope.xml"], "couldn't stat {dir}/nope.xml\n"),
        (["-s", "{schema}", "-M", "master"], "config file option missing\n"),
    ])
    def test_required_files(self, files, args, message):
        directory, schema, config = files
        fill = lambda text: text.format(dir=directory, schema=schema, config=config)
        result = run([fill(a) for a in args])
        assert result.returncode == 1
        assert result.stderr == fill(message)

    @pytest.mark.parametrize("option", [
        ["-L", "1234567890123456:80"], ["-L", "127.0.0.1"], ["-P", "0:30"], ["-P", "100"],
        ["-M", "h" * 256 + ":80"],
    ])
    def test_bad_values_print_help_and_fail(self, files, option):
        directory, schema, config = files
        result = run(["-s", schema, "-c", config, *option])
        assert result.returncode == 1
        assert "\nUsage: " in result.stderr

    def test_broken_schema_is_reported(self, proxy_factory):
        proxy = proxy_factory(schema="<section><general>")
        proxy.start(wait=False)
        assert proxy.proc.wait(timeout=60) == 1
        log = proxy.log_text()
        assert "error: advice: Error when parsing section.xml: " in log
        assert "warn: advice: Please correct errors in section.xml: " in log


class TestForeground:
    def test_signals_and_orderly_shutdown(self, proxy_factory):
        proxy = proxy_factory(args=["-j", "2"]).start()
        output = proxy.output()
        assert " started" in output, "-f echoes the log on standard output"

        proxy.signal(signal.SIGUSR2)
        wait_for(lambda: "Received Test Signal for USR2" in proxy.log_text(), 10)
        proxy.signal(signal.SIGHUP)
        wait_for(lambda: "Received HUP Signal for cleaning cache and closing all FDs" in proxy.log_text(), 10)

        # SIGUSR1 rotates the native log (kept under a time-stamped name by -j 2).
        proxy.signal(signal.SIGUSR1)
        wait_for(lambda: list(proxy.dir.glob("*-quillvane.log")), 10, what="rotated log")
        assert "Recieved Signal for Log Rotation" in list(proxy.dir.glob("*-quillvane.log"))[0].read_text()
        proxy.signal(signal.SIGUSR2)
        wait_for(lambda: "Received Test Signal for USR2" in proxy.log_text(), 10)

        assert proxy.proc.poll() is None
        assert proxy.stop() == 0
        assert "Received TERM Signal to EXIT" in proxy.log_text()

    @pytest.mark.parametrize("action", [0, 1, 2])
    def test_log_rotates_by_size(self, proxy_factory, action):
        proxy = proxy_factory(args=["-J", "600", "-j", str(action)]).start()
        for _ in range(40):
            proxy.signal(signal.SIGUSR2)
            time.sleep(0.02)
            if list(proxy.dir.glob("*-quillvane.log*")) or (action == 0 and proxy.log.exists()
                                                           and proxy.log.stat().st_size < 200):
                break
        time.sleep(0.2)
        rotated = list(proxy.dir.glob("*-quillvane.log*"))
        if action == 0:
            assert rotated == []
        else:
            assert len(rotated) >= 1
        assert proxy.stop() == 0
        assert proxy.log.stat().st_size < 600


    def test_crash_signal_ends_with_failure(self, proxy_factory):
        proxy = proxy_factory().start()
        proxy.signal(signal.SIGSEGV)
        assert proxy.proc.wait(timeout=60) != 0


class TestDaemon:
    @pytest.fixture(autouse=True)
    def daemons_stop(self):
        """Daemons a test started are stopped by their pid when it ends,
        whether it passed or not."""
        self.pidfiles = []
        yield
        for pidfile in self.pidfiles:
            try:
                pid = int(pidfile.read_text())
            except (FileNotFoundError, ValueError):
                continue
            if pid != os.getpid() and not process_gone(pid):
                self.stop_daemon(pid)

    def start_daemon(self, directory, schema, config, pidfile, *extra):
        self.pidfiles.append(pathlib.Path(pidfile))
        return subprocess.run([BIN, "-s", schema, "-c", config, "-p", str(pidfile),
                               "-l", str(directory / "daemon.log"), *extra],
                              capture_output=True, text=True, timeout=60)

    def stop_daemon(self, pid):
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: process_gone(pid), 30, what="daemon exit")

    def test_pid_file_lifecycle(self, files):
        directory, schema, config = files
        pidfile = directory / "quillvane.pid"
        first = self.start_daemon(directory, schema, config, pidfile)
        assert first.returncode == 0, first.stderr
        pid = int(pidfile.read_text())
        assert pidfile.read_text() == f"{pid}\n"
        assert not process_gone(pid)
        try:
            second = self.start_daemon(directory, schema, config, pidfile)
            assert second.returncode == 1
            assert int(pidfile.read_text()) == pid
        finally:
            self.stop_daemon(pid)
        wait_for(lambda: not pidfile.exists(), 10, what="pid file removal")

        # A stale pid file (its process is gone) is replaced.
        pidfile.write_text("999999\n")
        third = self.start_daemon(directory, schema, config, pidfile)
        assert third.returncode == 0, third.stderr
        pid = int(pidfile.read_text())
        assert pid != 999999
        self.stop_daemon(pid)

    def test_daemon_reports_failed_start(self, files):
        directory, schema, config = files
        pathlib.Path(schema).write_text("<broken")
        result = self.start_daemon(directory, schema, config, directory / "q.pid")
        assert result.returncode == 1


    def test_every_failed_start_says_why_on_standard_error(self, files):
        directory, schema, config = files
        pidfile = directory / "taken.pid"
        pidfile.write_text(f"{os.getpid()}\n")  # a live process owns it
        flawed = directory / "flawed.xml"
        flawed.write_text("<quillvane><access><ntlm>maybe</ntlm></access></quillvane>\n")
        cases = [
            (["-u", "nosuchuserqv"], config, "getpwnam: unknown user"),
            (["-g", "nosuchgroupqv"], config, "getgrnam: unknown group"),
            (["-p", str(pidfile)], config, f"another instance (pid {os.getpid()}) owns {pidfile}"),
            ([], str(flawed), "flawed XML file, section access, element : ntlm must be true or false"),
        ]
        for extra, config_file, message in cases:
            result = subprocess.run([BIN, "-s", schema, "-c", config_file,
                                     "-l", str(directory / "daemon.log"), *extra],
                                    capture_output=True, text=True, timeout=60)
            assert result.returncode != 0, (extra, result.stderr)
            assert message in result.stderr, (extra, result.stderr)
        assert pidfile.read_text() == f"{os.getpid()}\n"

    def test_started_daemon_lets_go_of_standard_error(self, files):
        directory, schema, config = files
        pidfile = directory / "quillvane.pid"
        result = self.start_daemon(directory, schema, config, pidfile)
        assert result.returncode == 0, result.stderr
        pid = int(pidfile.read_text())
        try:
            assert os.readlink(f"/proc/{pid}/fd/2") == "/dev/null"
        finally:
            self.stop_daemon(pid)

    def test_foreground_run_leaves_another_instances_pid_file(self, files, proxy_factory):
        directory, schema, config = files
        pidfile = directory / "quillvane.pid"
        first = self.start_daemon(directory, schema, config, pidfile)
        assert first.returncode == 0, first.stderr
        pid = int(pidfile.read_text())
        try:
            second = proxy_factory(args=["-p", str(pidfile)]).start()
            assert second.stop() == 0
            assert pidfile.read_text() == f"{pid}\n"
        finally:
            self.stop_daemon(pid)
        wait_for(lambda: not pidfile.exists(), 10, what="pid file removal")


def thread_names(pid):
    return [pathlib.Path(f"/proc/{pid}/task/{task}/comm").read_text().strip()
            for task in os.listdir(f"/proc/{pid}/task")]


# Service threads do not take worker slots: with few threads allowed every
# one of them still runs, and -t N still serves N-1 clients at once.
@pytest.mark.parametrize("maxthreads", [2, 3, 5])
def test_service_threads_run_whatever_the_thread_limit(proxy_factory, maxthreads):
    proxy = proxy_factory(args=["-t", str(maxthreads)]).start()
    services = ("signals", "serverpool", "clientpool", "clientclose", "timers")
    # A thread names itself once it runs, which on a loaded machine may be
    # just after the start-up line.
    try:
        wait_for(lambda: all(service in thread_names(proxy.proc.pid) for service in services),
                 timeout=10, what="named service threads")
    except TimeoutError:
        pass  # the assertions below name what is missing
    names = thread_names(proxy.proc.pid)
    for service in services:
        assert service in names, names
    loops = os.cpu_count() or 1
    assert sum(name.startswith("loop ") for name in names) == min(loops, 1024) - 1, names
    assert "no slot left" not in proxy.log_text()
    assert proxy.stop() == 0

@pytest.mark.skipif(os.geteuid() != 0, reason="dropping privileges needs root")
class TestPrivileges:
    USER = "qvtestuser"
    GROUP = "qvtestgroup"

    @pytest.fixture
    def account(self):
        subprocess.run(["groupadd", "-f", self.GROUP], check=True)
        if subprocess.run(["id", self.USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-M", "-N", "-g", self.GROUP, "-s", "/usr/sbin/nologin",
                            self.USER], check=True)
        yield pwd.getpwnam(self.USER), grp.getgrnam(self.GROUP)
        subprocess.run(["userdel", self.USER], capture_output=True)
        subprocess.run(["groupdel", self.GROUP], capture_output=True)

    def test_user_and_group_are_dropped(self, account):
        user, group = account
        # pytest's own directories are private to root: the dropped user could
        # not reach its files there.
        directory = pathlib.Path(tempfile.mkdtemp(prefix="qvpriv-"))
        try:
            proxy = Quillvane(directory, args=["-u", self.USER, "-g", self.GROUP])
            os.chown(proxy.dir, user.pw_uid, group.gr_gid)
            with proxy:
                proxy.start()
                uid, gid, groups = proc_ids(proxy.proc.pid)
                assert (uid, gid) == (user.pw_uid, group.gr_gid)
                assert 0 not in groups
                assert proxy.stop() == 0
            assert proxy.log.stat().st_uid == user.pw_uid
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def test_unknown_user_and_group(self, files):
        directory, schema, config = files
        for option, message in ((["-u", "nosuchuserqv"], "getpwnam: unknown user\n"),
                                (["-g", "nosuchgroupqv"], "getgrnam: unknown group\n")):
            result = run(["-f", "-s", schema, "-c", config, *option])
            assert result.returncode == 1
            assert message in result.stderr
