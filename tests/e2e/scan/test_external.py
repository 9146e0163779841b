"""External parsers: small programs written here (Python and shell) that
see requests and responses through the proxy, with nginx or a recording
origin behind: replacements, header-only answers, X-username and
X-profiles, the environment and descriptors a parser gets, temporary files,
time-outs, authenticators, the bypass letter, and parsers that misbehave."""
import os
import pathlib
import threading
import time

import pytest

from harness.client import Connection, exchange, get
from harness.config import document, entry, general_section, section
from harness.peers import Nginx, RecordingOrigin
from harness.quillvane import extended_record, pid_alive, wait_for

# External parsers, warnings, errors and debug lines.
LEVELS = ["-d", str(0x20000 | 0x1000000 | 0x2000000 | 0x8000000)]
BODY = b"abcdefghij" * 60  # 600 bytes
PROXYING = 2 | 4 | 8 | 16


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        (peer.www / "page.txt").write_bytes(BODY)
        (peer.www / "sleepy.txt").write_bytes(BODY)
        (peer.www / "large.bin").write_bytes(bytes(range(256)) * 8192)
        yield peer


def program(directory, name, text):
    """An executable parser script in `directory`."""
    path = pathlib.Path(directory) / name
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


def rule(command, **fields):
    values = dict(command=command, stages="responses")
    values.update(fields)
    return entry("external", "rule", **values)


def start(proxy_factory, *rules, timeout=10, sections=(), tempdir=None):
    general = general_section(globals_={"tempdir": tempdir} if tempdir else None)
    external = section("external", *rules, enabled=True, timeout=timeout)
    return proxy_factory(config=document(general, external, *sections), args=LEVELS).start()


def lines_of(path):
    path = pathlib.Path(path)
    return path.read_text().splitlines() if path.exists() else []


UPPER = """#!/usr/bin/python3
import sys
body = sys.stdin.buffer.read()
sys.stdout.buffer.write(b"HTTP/1.1 201 Created\\r\\nContent-Type: text/x-parsed\\r\\n"
                        b"X-Parsed: yes\\r\\nContent-Length: 3\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                        + body.upper() + b"|%d" % len(body))
"""


def test_no_applying_entry_or_a_missing_program_leaves_the_response(proxy_factory, tmp_path, nginx):
    upper = program(tmp_path, "upper", UPPER)
    proxy = start(proxy_factory, rule(upper, profiles="someone-else"),
                  rule("/nonexistent/parser"), rule("no-such-parser-anywhere"),
                  rule(upper, enabled=False))
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    assert "x-parsed" not in headers
    log = proxy.log_text()
    assert "parser /nonexistent/parser could not be started" in log
    assert "parser no-such-parser-anywhere could not be started" in log


def test_a_response_parser_replaces_status_headers_and_body(proxy_factory, tmp_path, nginx):
    proxy = start(proxy_factory, rule(program(tmp_path, "upper", UPPER)))
    answer = exchange(proxy, f"GET {nginx.url}/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    # The body the parser computed from the one it was given, framed as it goes out.
    assert answer.status == 201
    assert answer.body == BODY.upper() + b"|600"
    assert answer.headers["x-parsed"] == "yes"
    assert answer.headers["content-type"] == "text/x-parsed"
    assert answer.headers["content-length"] == str(len(answer.body))
    assert "transfer-encoding" not in answer.headers
    assert f"parsed with {tmp_path}/upper" in proxy.log_text()


def test_a_header_only_answer_keeps_the_body_and_adds_its_profiles(proxy_factory, tmp_path, nginx):
    header_only = program(tmp_path, "header-only", """#!/bin/sh
cat >/dev/null
printf 'HTTP/1.1 200 OK\\r\\nX-Set: by-parser\\r\\nContent-Type: text/plain\\r\\nX-profiles: alpha, beta\\r\\n\\r\\n'
""")
    proxy = start(proxy_factory, rule(header_only))
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    assert headers["x-set"] == "by-parser"
    assert headers["content-length"] == "600"
    # An instruction to the proxy, not a header of the response.
    assert "x-profiles" not in headers
    record = extended_record(proxy, "/page.txt")
    assert {"alpha", "beta"} <= set(record["profiles"].split(",")), record


def test_a_request_parser_gets_the_raw_header_and_body_and_the_origin_its_answer(proxy_factory, tmp_path):
    rewriter = program(tmp_path, "rewriter", """#!/usr/bin/python3
import sys
data = sys.stdin.buffer.read()
head, _, body = data.partition(b"\\r\\n\\r\\n")
lines = head.split(b"\\r\\n")
kept = [l for l in lines[1:] if not l.lower().startswith((b"content-length", b"transfer-encoding"))]
sys.stdout.buffer.write(b"\\r\\n".join([lines[0]] + kept + [b"X-Rewritten: yes"]) + b"\\r\\n\\r\\n"
                        + b"seen:" + lines[0] + b"|" + body[::-1])
""")

    def complete(data):
        head, found, body = data.partition(b"\r\n\r\n")
        if not found:
            return False
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                return len(body) >= int(line.split(b":")[1])
        return True

    with RecordingOrigin(lambda _: b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n",
                         complete) as origin:
        proxy = start(proxy_factory, rule(rewriter, stages="requests", headers="request"))
        target = f"{origin.url}/form"
        answer = exchange(proxy, f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n"
                                 f"Connection: close\r\n\r\nhello world")
        assert (answer.status, answer.body) == (200, b"ok\n")
        received = origin.received[0]
        head, _, body = received.partition(b"\r\n\r\n")
        assert body == f"seen:POST {target} HTTP/1.1|dlrow olleh".encode()
        assert b"\r\nX-Rewritten: yes" in head
        assert f"\r\nContent-Length: {len(body)}".encode() in head


def test_exit_status_3_keeps_the_response_but_names_the_user_and_profiles(proxy_factory, tmp_path, nginx):
    identity = program(tmp_path, "identity", """#!/bin/sh
cat >/dev/null
printf 'X-username: carol\\nX-profiles: gamma,delta\\n\\nHTTP/1.1 500 Ignored\\r\\n\\r\\nnot this'
exit 3
""")
    proxy = start(proxy_factory, rule(identity))
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    record = extended_record(proxy, "/page.txt")
    assert record["username"] == "carol", record
    assert {"gamma", "delta"} <= set(record["profiles"].split(",")), record
    log = proxy.log_text()
    assert "X-username: carol" in log and "X-profiles: gamma,delta" in log


def test_the_environment_is_the_template_variables_and_no_descriptor_leaks(proxy_factory, tmp_path, nginx):
    records = tmp_path / "records"
    records.mkdir()
    dump = program(tmp_path, "dump", """#!/usr/bin/python3
import os, sys
sys.stdin.buffer.read()
with open(sys.argv[1], "w") as out:
    for name, value in sorted(os.environ.items()):
        out.write(f"ENV {name}={value}\\n")
    for fd in sorted(os.listdir("/proc/self/fd"), key=int):
        try:
            out.write(f"FD {fd} {os.readlink('/proc/self/fd/' + fd)}\\n")
        except OSError:
            pass
sys.exit(1)
""")
    proxy = start(proxy_factory, rule(f"{dump} {records}/env.txt"))
    status, _, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    lines = lines_of(records / "env.txt")
    environment = {line[4:].split("=", 1)[0]: line[4:].split("=", 1)[1] for line in lines if line.startswith("ENV ")}
    assert environment["IP"] == "127.0.0.1"
    assert environment["HTTP_FILE"] == "/page.txt"
    # Nothing of the proxy's own environment (the tests run it with TZ set).
    assert "TZ" not in environment and "PATH" not in environment
    assert "QV_E2E_SESSION" not in environment
    targets = {line.split(" ", 2)[1]: line.split(" ", 2)[2] for line in lines if line.startswith("FD ")}
    assert targets["0"].startswith("pipe:") and targets["1"].startswith("pipe:"), targets
    assert targets["2"] == "/dev/null", targets
    assert not [t for t in targets.values() if t.startswith("socket:")], targets
    assert not [t for t in targets.values() if t.startswith(str(proxy.dir))], targets


def test_a_temp_file_parser_reads_a_private_file_that_is_gone_after(proxy_factory, tmp_path, nginx):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    reader = program(tmp_path, "reader", """#!/usr/bin/python3
import os, sys
path = sys.argv[-1]
with open(sys.argv[1], "w") as out:
    out.write(path + "\\n" + oct(os.stat(path).st_mode & 0o777) + "\\n" + sys.stdin.read() + "|")
    out.write(open(path).read())
sys.exit(1)
""")
    proxy = start(proxy_factory, rule(f"{reader} {tmp_path}/seen.txt", tempfile=True),
                  tempdir=str(scratch))
    status, _, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    path, mode, content = (tmp_path / "seen.txt").read_text().split("\n", 2)
    assert os.path.dirname(path) == str(scratch)
    assert os.path.basename(path).startswith("qv") and len(os.path.basename(path)) == 8
    assert mode == "0o600"
    assert content == "|" + BODY.decode()  # standard input was empty
    assert not os.path.exists(path)
    assert not list(scratch.iterdir())


def test_a_parser_past_its_time_out_is_stopped_and_the_response_goes_on(proxy_factory, tmp_path, nginx):
    sleeper = program(tmp_path, "sleeper", f"""#!/bin/sh
echo $$ > {tmp_path}/sleeper.pid
exec sleep 30
""")
    proxy = start(proxy_factory, rule(sleeper), timeout=4)
    began = time.monotonic()
    status, _, body = get(proxy, f"{nginx.url}/page.txt")
    took = time.monotonic() - began
    assert (status, body) == (200, BODY)
    assert 3.5 < took < 8, took
    pid = int((tmp_path / "sleeper.pid").read_text())
    assert not pid_alive(pid)
    assert f"parser {sleeper} timed out after 4 s" in proxy.log_text()


def test_a_slow_parser_delays_only_its_own_request(proxy_factory, tmp_path, nginx):
    slow = program(tmp_path, "slow", f"""#!/bin/sh
cat >/dev/null
case "$HTTP_FILE" in
  */sleepy.txt) touch {tmp_path}/sleeping; sleep 3;;
esac
exit 1
""")
    proxy = start(proxy_factory, rule(slow))
    slow_answer = {}
    thread = threading.Thread(target=lambda: slow_answer.update(
        answer=get(proxy, f"{nginx.url}/sleepy.txt")))
    thread.start()
    try:
        wait_for(lambda: (tmp_path / "sleeping").exists(), 20, what="the slow parser")
        began = time.monotonic()
        for _ in range(4):
            status, _, body = get(proxy, f"{nginx.url}/page.txt")
            assert (status, body) == (200, BODY)
        assert time.monotonic() - began < 2
        assert thread.is_alive()
    finally:
        thread.join(30)
    assert slow_answer["answer"].status == 200


def test_the_bypass_letter_of_an_access_rule_runs_no_parser(proxy_factory, tmp_path, nginx):
    marker = program(tmp_path, "marker", f"""#!/bin/sh
cat >/dev/null
echo "$IP" >> {tmp_path}/ran
exit 1
""")
    access = section("access",
                     entry("access", "allow", iprange="127.0.0.1", permissions=PROXYING, bypass=64),
                     entry("access", "allow", iprange="127.0.0.2", permissions=PROXYING),
                     allowfirst=True)
    proxy = start(proxy_factory, rule(marker), sections=[access])
    request = f"GET {nginx.url}/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    for source in ("127.0.0.1", "127.0.0.2"):
        with Connection(proxy.port, source=source) as connection:
            answer = connection.exchange(request)
            assert (answer.status, answer.body) == (200, BODY)
    assert lines_of(tmp_path / "ran") == ["127.0.0.2"]


@pytest.mark.parametrize("named", [True, False], ids=["naming", "silent"])
def test_an_authenticator_with_a_non_zero_exit_marks_the_connection(proxy_factory, tmp_path, nginx, named):
    answer_text = "printf 'X-username: dave\\nX-profiles: epsilon\\n\\n'" if named else ""
    authenticator = program(tmp_path, "authenticator", f"""#!/bin/sh
echo run >> {tmp_path}/runs
{answer_text}
exit 1
""")
    proxy = start(proxy_factory, rule(authenticator, stages="authentication", authenticator=True))
    request = f"GET {nginx.url}/page.txt?%d HTTP/1.1\r\nHost: x\r\n\r\n"
    with Connection(proxy.port) as connection:
        for n in (1, 2):
            answer = connection.exchange(request % n)
            assert (answer.status, answer.body) == (200, BODY)
    # Once for the connection, whose later requests keep its user and
    # profiles; a new connection asks again.
    assert lines_of(tmp_path / "runs") == ["run"]
    for n in (1, 2):
        record = extended_record(proxy, f"/page.txt?{n}")
        if named:
            assert record["username"] == "dave", record
            assert "epsilon" in record["profiles"].split(","), record
    status, _, _ = get(proxy, f"{nginx.url}/page.txt?3")
    assert status == 200
    assert lines_of(tmp_path / "runs") == ["run", "run"]


def test_an_authenticator_that_answers_refuses_the_request(proxy_factory, tmp_path, nginx):
    refuser = program(tmp_path, "refuser", """#!/bin/sh
printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\nnot you\\n'
""")
    proxy = start(proxy_factory, rule(refuser, stages="authentication", authenticator=True))
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (403, b"not you\n")
    assert headers["content-length"] == "8"


def test_a_response_parser_sees_every_response_the_cache_could_answer(proxy_factory, tmp_path, nginx):
    counter = program(tmp_path, "counter", f"""#!/bin/sh
echo run >> {tmp_path}/runs
cat >/dev/null
printf 'HTTP/1.1 200 OK\\r\\nX-Run: %s\\r\\nCache-Control: max-age=3600\\r\\n\\r\\n' $(wc -l < {tmp_path}/runs)
""")
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    proxy = start(proxy_factory, rule(counter), sections=[section("cache", refresh)])
    for n in ("1", "2"):
        status, headers, body = get(proxy, f"{nginx.url}/cacheable")
        assert (status, body, headers["x-run"]) == (200, b"cache me\n", n)
    assert lines_of(tmp_path / "runs") == ["run", "run"]


HOSTILE = {
    # name: (script body, log line, header that must not arrive)
    "garbage": ("""cat >/dev/null
printf '\\377\\376 not a header at all\\n\\001\\002\\003'""",
                "parser returned INVALID request headers", None),
    "too much": ("cat >/dev/null; exec yes", "wrote more than", None),
    "dies after answering": ("""cat >/dev/null
printf 'HTTP/1.1 200 OK\\r\\nX-Dead: 1\\r\\n\\r\\nreplaced'
kill -KILL $$""", "exited with status 137", "x-dead"),
    "grandchild holds the pipe": ("""cat >/dev/null
sleep 30 &
echo $! > {dir}/held.pid
printf 'HTTP/1.1 200 OK\\r\\nX-Held: 1\\r\\n\\r\\n'""", "leaving a process that holds its output", "x-held"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_a_misbehaving_parser_leaves_the_response_whole(proxy_factory, tmp_path, nginx, case):
    script, log_line, header = HOSTILE[case]
    hostile = program(tmp_path, "hostile", "#!/bin/sh\n" + script.format(dir=tmp_path) + "\n")
    proxy = start(proxy_factory, rule(hostile))
    began = time.monotonic()
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, BODY)
    assert time.monotonic() - began < 5
    if header:
        assert header not in headers
    wait_for(lambda: log_line in proxy.log_text(), 10, what=log_line)
    held = tmp_path / "held.pid"
    if held.exists():
        pid = int(held.read_text())
        wait_for(lambda: not pid_alive(pid), 10, what="the left process to end")


def test_a_parser_that_stops_reading_early_still_answers(proxy_factory, tmp_path, nginx):
    early = program(tmp_path, "early", """#!/bin/sh
exec 0<&-
printf 'HTTP/1.1 200 OK\\r\\nX-Early: 1\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n'
""")
    proxy = start(proxy_factory, rule(early))
    status, headers, body = get(proxy, f"{nginx.url}/large.bin")
    assert status == 200 and headers["x-early"] == "1"
    assert body == bytes(range(256)) * 8192


def test_a_program_template_runs_on_the_same_runner(proxy_factory, tmp_path, nginx):
    page = program(tmp_path, "page", """#!/bin/sh
printf 'HTTP/1.1 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\n'
echo "blocked for $IP"
env | grep -c -e '^TZ=' -e '^PATH=' -e '^QV_E2E_SESSION='
""")
    templates = section("templates", entry("templates", "page", name="blocked", source=page,
                                           code="-1", type="1"))
    urlfilter = section("url-filtering", entry("url-filtering", "deny", file_="^/page"))
    proxy = proxy_factory(config=document(general_section(), templates, urlfilter), args=LEVELS).start()
    # Its environment is the request's variables, nothing of the proxy's;
    # a block page goes out with 200, as the built-in one.
    status, headers, body = get(proxy, f"{nginx.url}/page.txt")
    assert (status, body) == (200, b"blocked for 127.0.0.1\n0\n")
    assert headers["content-type"] == "text/plain"

