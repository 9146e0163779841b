"""Access log (-a) and extended log (-e) of the real program.

Until requests are served end to end, these tests rotate access logs that an
earlier run left behind: the program opens each log only for its first record,
and the rotation signal rotates the file at the log's path whether or not a
record has opened it in this run.
"""
import gzip
import signal

import pytest

from quillvane import wait_for

ACCESS_LEGEND = ("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
                 "method url username peercode/peer mime\n")
ACCESS_TEXT = ACCESS_LEGEND + "\n1700000000.005 250 127.0.0.1 TCP_MISS/200 5 GET http://h/ - DIRECT/h text/html"
EXTENDED_TEXT = ('#"record_id" elapsed_time client\n'
                 '\n"1700000000.005-1-127.0.0.1-3128" 250 127.0.0.1 "-" "1" [14/Nov/2023:17:13:20] '
                 '"GET http://h/" 200 5 "-" "-" text/html "- -" "-" "127.0.0.1:3128"')


def rotated(proxy, name):
    return sorted(p for p in proxy.dir.iterdir() if p.name.endswith("-" + name) or
                  p.name.endswith("-" + name + ".gz"))


@pytest.mark.parametrize("action", [0, 1, 2])
def test_rotation_signal_rotates_access_logs(proxy_factory, action):
    proxy = proxy_factory(args=["-j", str(action)])
    proxy.access_log.write_text(ACCESS_TEXT)
    proxy.extended_log.write_text(EXTENDED_TEXT)
    proxy.start()

    proxy.signal(signal.SIGUSR1)
    logs = {"access.log": ACCESS_TEXT, "extended.log": EXTENDED_TEXT}

    def done():
        if proxy.access_log.exists() or proxy.extended_log.exists():
            return False
        if action == 0:
            return True
        # With -j 1 the signal's work ends once both copies are compressed.
        suffix = ".gz" if action == 1 else ""
        return all(len(rotated(proxy, name)) == 1 and rotated(proxy, name)[0].name.endswith(name + suffix)
                   for name in logs)
    wait_for(done, 30, what="rotated access logs")

    for name, text in logs.items():
        old = rotated(proxy, name)
        if action == 0:
            assert old == [], name
            continue
        stamp = old[0].name.split("-")[0]
        assert len(stamp) == 14 and stamp.isdigit(), old[0].name
        content = gzip.decompress(old[0].read_bytes()).decode() if action == 1 else old[0].read_text()
        assert content == text, name

    # A second signal finds no access log to rotate; the program goes on.
    # The signal thread takes the lower-numbered pending signal first.
    proxy.signal(signal.SIGUSR1)
    proxy.signal(signal.SIGUSR2)
    wait_for(lambda: "Received Test Signal for USR2" in proxy.log_text(), 30, what="second signal handled")
    for name in logs:
        assert len(rotated(proxy, name)) == (0 if action == 0 else 1), name
    assert proxy.proc.poll() is None
    assert proxy.stop() == 0
