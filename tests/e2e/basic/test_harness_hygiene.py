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


def run_session(directory, body):
    """Runs `body` as a test file in a pytest session of its own, with this
    folder's conftest; returns the finished process."""
    test = directory / "test_inner.py"
    test.write_text(textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k != processes.MARK}
    env["PYTHONPATH"] = str(E2E)
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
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
    wait_for(lambda: not group_members(group), timeout=10,
             what="nginx to end with its test process")
    shutil.rmtree(peer_dir.read_text(), ignore_errors=True)


def group_members(group):
    """Live processes of process group `group`."""
    members = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except (FileNotFoundError, NotADirectoryError, ProcessLookupError):
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry.name))
    return members
