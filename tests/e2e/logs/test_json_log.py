"""JSON-lines access log (-A) of the real program: under a bounded load every
line is one strict JSON object whose fields equal the access-log (-a) record
of the same request, whatever bytes the client sent."""
import json
import socket
import threading
from datetime import datetime

from harness.peers import Nginx
from harness.quillvane import access_fields, log_records, wait_for

FIELDS = ["time", "elapsed_ms", "client_ip", "client_port", "client_id", "user", "method", "url",
          "status", "cache_code", "bytes", "peer_code", "peer", "mime", "referer", "user_agent",
          "filter", "reason", "profiles", "server"]


def strict_json(line):
    """The object of one line, refusing what a lenient parser lets through:
    bytes that are not UTF-8, NaN and Infinity, duplicate keys."""
    def no_constants(name):
        raise ValueError(f"not JSON: {name}")

    def no_duplicates(pairs):
        keys = [key for key, _ in pairs]
        assert len(keys) == len(set(keys)), keys
        return dict(pairs)
    return json.loads(line.decode("utf-8"), parse_constant=no_constants,
                      object_pairs_hook=no_duplicates)


def request(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(raw)
        while sock.recv(65536):
            pass


def test_json_lines_match_the_access_log_under_load(proxy_factory):
    with Nginx() as nginx:
        proxy = proxy_factory()
        json_log = proxy.dir / "access.json"
        proxy.extra_args = ["-A", str(json_log)]
        proxy.start()
        # Header values may carry any byte but controls (obs-text included).
        agents = [b"plain/1.0", b"quote\" back\\slash", b"latin1 caf\xe9 \xff\xfe",
                  "utf-8 caf\u00e9 \u20ac".encode()]
        threads, per_thread = 4, 25

        def load(worker):
            for n in range(per_thread):
                agent = agents[n % len(agents)]
                raw = (f"GET {nginx.url}/index.html?w={worker}&n={n} HTTP/1.1\r\nHost: x\r\n"
                       f"Referer: http://carol:secret@ref.example/\r\n").encode()
                raw += b"User-Agent: " + agent + b"\r\nConnection: close\r\n\r\n"
                request(proxy.port, raw)

        workers = [threading.Thread(target=load, args=(w,)) for w in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        total = threads * per_thread

        wait_for(lambda: json_log.exists() and json_log.read_bytes().count(b"\n") >= total
                 and len(log_records(proxy.access_log)) >= total, 60, what="all records")
        raw = json_log.read_bytes()
        assert raw.endswith(b"\n")
        lines = raw.split(b"\n")[:-1]
        assert len(lines) == total
        objects = [strict_json(line) for line in lines]
        access = {access_fields(line)["url"]: access_fields(line) for line in log_records(proxy.access_log)}
        assert len(access) == total

        seen_agents = set()
        for record in objects:
            assert list(record) == FIELDS
            fields = access.pop(record["url"])
            start = datetime.fromisoformat(record["time"])
            assert start.utcoffset() is not None
            assert f"{start.timestamp():.3f}" == fields["start"]
            assert str(record["elapsed_ms"]) == fields["elapsed"]
            assert record["client_ip"] == fields["client"] == "127.0.0.1"
            assert 0 < record["client_port"] < 65536
            assert record["client_id"] > 0
            assert record["user"] == fields["username"]
            assert record["method"] == fields["method"] == "GET"
            assert (record["cache_code"], str(record["status"])) == (fields["cachecode"], fields["status"])
            assert str(record["bytes"]) == fields["size"]
            assert (record["peer_code"], record["peer"]) == (fields["peercode"], fields["peer"])
            assert record["mime"] == fields["mime"]
            assert record["referer"] == "http://carol:[hidden]@ref.example/"
            assert record["filter"] is None and record["reason"] is None
            assert record["profiles"] == []
            assert record["server"] == f"127.0.0.1:{proxy.port}"
            seen_agents.add(record["user_agent"])
        assert not access, "every access-log record has its JSON line"
        assert seen_agents == {"plain/1.0", "quote\" back\\slash", "latin1 caf\u00e9 \u00ff\u00fe",
                               "utf-8 caf\u00e9 \u20ac"}
        assert b"secret" not in raw
        assert proxy.stop() == 0
