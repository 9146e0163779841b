"""The end-of-session check of the harness: a process a test started that
outlives the run fails it, and is ended; a run whose tests stop what they
start passes."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from harness import processes
from harness.peers import Nginx
from harness.quillvane import wait_for

E2E = pathlib.Path(__file__).resolve().parents[1]


def run_session(directory, body, wrapper=()):
    """Runs `body` as a test file in a pytest session of its own, with this
    folder's conftest, under `wrapper` (a command that runs the rest);
    returns the finished process."""
    test = directory / "test_inner.py"
    test.write_text(textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k != processes.MARK}
    env["PYTHONPATH"] = str(E2E)
    return subprocess.run([*wrapper, sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "-p", "conftest", "--rootdir", str(directory), str(test)],
                          cwd=E2E, env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("stops,status", [(True, 0), (False, 1)])
def test_a_process_that_outlives_the_session_fails_it(tmp_path, stops, status):
    pidfile = tmp_path / "child.pid"
    result = run_session(tmp_path, f"""
        import subprocess
        from harness import processes

        def test_start_a_process():
            child = subprocess.Popen(["sleep", "300"], start_new_session=True)
            open({str(pidfile)!r}, "w").write(str(child.pid))
            if {stops!r}:
                child.kill()
                child.wait()
        """)
    assert result.returncode == status, result.stdout + result.stderr
    pid = int(pidfile.read_text())
    if not stops:
        assert f"pid {pid}: sleep 300" in result.stdout
    assert not pathlib.Path(f"/proc/{pid}/cmdline").exists() or \
        "State:\tZ" in pathlib.Path(f"/proc/{pid}/status").read_text()


# A process namespace of its own: its numbers are given in order, and all
# of its processes end with its first one (the inner session).
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def test_a_stopped_peers_number_given_to_another_process_is_not_the_sessions(tmp_path):
    # Process numbers come round again: the session must not report, or
    # kill, a process of another run that got the number of a peer stopped
    # long before.
    if subprocess.run([*PID_NAMESPACE, "true"], capture_output=True).returncode != 0:
        pytest.skip("no process namespace can be made here")
    result = run_session(tmp_path, """
        import os, subprocess
        from harness import processes
        from harness.peers import Peer

        class Sleeper(Peer):
            def start(self):
                self.spawn(["sleep", "300"])
                return self

        def test_a_peer_then_another_process_with_its_number():
            with Sleeper() as peer:
                group = peer.proc.pid
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(group - 1))
            unmarked = {k: v for k, v in os.environ.items() if k != processes.MARK}
            other = subprocess.Popen(["sleep", "300"], start_new_session=True, env=unmarked)
            assert other.pid == group
        """, wrapper=PID_NAMESPACE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_peer_is_found_while_it_runs_and_stopped_when_its_test_fails():
    # nginx writes its process title over its environment: its process
    # group is what finds it.
    with pytest.raises(RuntimeError):
        with Nginx() as nginx:
            group = nginx.proc.pid
            running = [pid for pid, _ in processes.marked_processes()]
            assert group in running
            raise RuntimeError("the test failed")
    wait_for(lambda: not any(pid == group or f"-p {nginx.dir}/" in command
                             for pid, command in processes.marked_processes()),
             timeout=10, what="nginx to end")


def test_peers_end_with_a_test_process_that_is_killed(tmp_path):
    pidfile = tmp_path / "peer.pid"
    # The killed process cannot remove its peer's directory: this test does.
    peer_dir = tmp_path / "peer.dir"
    result = run_session(tmp_path, f"""
        import os, signal
        from harness.peers import Nginx

        def test_killed_by_a_time_out():
            nginx = Nginx().start()
            open({str(peer_dir)!r}, "w").write(str(nginx.dir))
            open({str(pidfile)!r}, "w").write(str(nginx.proc.pid))
            os.kill(os.getpid(), signal.SIGKILL)
        """)
    assert result.returncode == -signal.SIGKILL
    group = int(pidfile.read_text())
    wait_for(lambda: not processes.group_members(group), timeout=10,
             what="nginx to end with its test process")
    shutil.rmtree(peer_dir.read_text(), ignore_errors=True)
