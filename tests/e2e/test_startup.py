"""Start-up, command line, daemon, pid file, privileges and shutdown."""
import signal

from quillvane import run


def test_version_line():
    result = run(["-v"])
    assert result.returncode == 0
    assert " - VERSION - " in result.stdout and " - BUILD - " in result.stdout
    assert result.stdout.endswith("\n")


def test_foreground_start_and_sigterm(proxy_factory):
    proxy = proxy_factory().start()
    proxy.signal(signal.SIGTERM)
    assert proxy.stop() == 0
    assert "Received TERM Signal to EXIT" in proxy.log_text()
