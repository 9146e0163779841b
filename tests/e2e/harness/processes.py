"""Every process the end-to-end tests start carries a mark in its
environment (inherited from the pytest process), and every peer runs in a
process group of its own that is recorded here, so that the end of the
session can find any process that outlived its test (daemons that left their
parent, and peers such as nginx that overwrite their environment with their
process title, included) and fail the run."""
import atexit
import os
import pathlib
import shutil
import signal
import tempfile
import time

MARK = "QV_E2E_SESSION"

# Set once, at the first import, in the pytest process; children inherit it.
os.environ.setdefault(MARK, str(os.getpid()))
_SESSION = f"{MARK}={os.environ[MARK]}".encode()

# Process groups of the peers started in this session and not yet seen to
# end (their leaders' pids). A group is forgotten once it has no process
# left: its number may then be given to a process of another test run, which
# the end of this session must neither report nor kill.
_groups = set()

# Children started through it are killed when the test process ends, even
# when a time-out kills it and no peer is stopped (a parent-death signal,
# kept across exec; set by a program rather than a preexec_fn, which is
# unsafe in a process with threads).
_SETPRIV = shutil.which("setpriv")


def register_group(pid):
    """Records the process group a peer leads (spawned with a session of its
    own)."""
    _groups.add(pid)


def forget_group(pid, timeout=10):
    """Forgets the group `pid` led once no process of it is left (waiting up
    to `timeout` seconds for the ones that were sent a signal); a group with
    processes still left stays, for the end of the session to find."""
    deadline = time.monotonic() + timeout
    while group_members(pid):
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)
    _groups.discard(pid)


def group_members(group):
    """Live processes of process group `group` (a zombie does not count)."""
    members = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            # "pid (comm) state ppid pgrp ...", comm may hold spaces.
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry.name))
    return members


def ended_with_parent(args):
    """`args` run so that the process gets SIGKILL when the test process
    ends; unchanged where setpriv is missing."""
    if not _SETPRIV:
        return list(args)
    return [_SETPRIV, "--pdeathsig", "KILL", "--", *args]


def _group_of(entry):
    # /proc/<pid>/stat: "pid (comm) state ppid pgrp ...", comm may hold spaces.
    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[2])


def marked_processes():
    """(pid, command line) of every live process that carries this
    session's mark or belongs to a recorded peer group, the pytest process
    itself excepted. A zombie does not count."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if "State:\tZ" in (entry / "status").read_text():
                continue
            environment = (entry / "environ").read_bytes().split(b"\0")
            if _SESSION not in environment and _group_of(entry) not in _groups:
                continue
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        found.append((int(entry.name), command.strip()))
    return found


def kill_all(processes):
    """SIGKILL by pid: what the session check found must not outlive it."""
    for pid, _ in processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def scratch_directory(prefix):
    """A directory of its own in the run's temporary directory (TMPDIR),
    readable by all (daemons that switch to nobody or proxy reach their
    files there, unlike pytest's private directories) and removed when the
    test process ends, whichever test made it."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    directory.chmod(0o755)
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    return directory
