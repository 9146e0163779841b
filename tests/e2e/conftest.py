import os
import shutil
import time

import pytest

from harness import processes
from harness.quillvane import Quillvane, stall_report

# Local-time fields (log dates, time rules) are checked in a zone that is not
# UTC, the same whether ctest or a person runs pytest.
os.environ["TZ"] = "America/New_York"
time.tzset()


@pytest.fixture
def proxy_factory(tmp_path):
    """Makes quillvane instances in the test's directory; stops them after."""
    made = []

    def make(name="proxy", **kwargs):
        instance = Quillvane(tmp_path / name, **kwargs)
        made.append(instance)
        return instance

    yield make
    for instance in made:
        instance.stop()


def _fail_on_stalls():
    report = stall_report(Quillvane.watched)
    if report:
        pytest.fail(report, pytrace=False)


# A worker that keeps a loop thread to itself holds up every other client of
# that loop, whatever the test checks: the watchdog's line fails the test
# that was running. The module-wide check runs after module fixtures stop
# their proxies, which the per-test check cannot see.
@pytest.fixture(autouse=True)
def no_worker_stalls():
    yield
    _fail_on_stalls()


@pytest.fixture(scope="module", autouse=True)
def no_worker_stalls_in_module():
    yield
    _fail_on_stalls()


def pytest_sessionfinish(session, exitstatus):
    """Every process a test started (proxies, daemons, peers and their
    helpers) must have ended with its test: one still running fails the
    run, and is killed so that it does not outlive it. The tests' own
    directories go when the run passed (pytest would keep the last three);
    a failed run keeps them to be looked at."""
    factory = getattr(session.config, "_tmp_path_factory", None)
    if exitstatus == 0 and factory is not None and factory._basetemp is not None:
        shutil.rmtree(factory._basetemp, ignore_errors=True)
    left = processes.marked_processes()
    if not left:
        return
    lines = "\n".join(f"  pid {pid}: {command}" for pid, command in left)
    session.config.get_terminal_writer().line(
        f"processes started by the tests outlived them:\n{lines}", red=True)
    processes.kill_all(left)
    session.exitstatus = pytest.ExitCode.TESTS_FAILED
