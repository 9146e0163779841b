"""Copies served from the cache and the transfer limits: a hit leaves at the
client's bandwidth like a miss, and counts against the download allowance
when its limit entry counts cached answers ("countcached")."""
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness.client import fetch
from harness.config import document, entry, general_section, section
from harness.quillvane import wait_records

KIB = 1024
BODY = os.urandom(300 * KIB)


class Origin(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.hits = 0
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.hits += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        self.wfile.write(BODY)


@pytest.fixture(scope="module")
def origin():
    server = Origin()
    yield server
    server.shutdown()


def config(**limit):
    refresh = entry("cache", "refresh", enabled=True, comment="all", keep=True, minage=0,
                    maxage=86400, defaultage=0, lmfactor=10)
    return document(general_section(), section("cache", refresh, maxsize="16M"),
                    section("limits", entry("limits", "limit", **limit), enabled=True))


def test_a_hit_leaves_at_the_clients_bandwidth(proxy_factory, origin):
    proxy = proxy_factory(config=config(bandwidth="100K")).start()
    url = origin.url("/rated")
    fetch(proxy, url)
    started = time.monotonic()
    status, reply, body = fetch(proxy, url)
    took = time.monotonic() - started
    assert (status, body) == (200, BODY)
    assert reply["x-cache"].startswith("HIT")
    # 300 KiB at 100 KiB per second, the first window's bytes at once.
    assert took >= 1.5, took


@pytest.mark.parametrize("options, third", [("countcached", "refused"), ("", "served")])
def test_hits_count_against_the_allowance_only_when_counted(proxy_factory, origin, options,
                                                            third):
    proxy = proxy_factory(config=config(downloadlimit="700K", options=options)).start()
    answers = []
    for n in range(3):
        answers.append(fetch(proxy, origin.url(f"/counted-{third}")))
        # A request counts once its worker has finished it (before its record).
        wait_records(proxy, n + 1)
    assert [answer[2] == BODY for answer in answers[:2]] == [True, True]
    assert answers[1][1]["x-cache"].startswith("HIT")
    if third == "refused":
        # 300 KiB from the origin and 300 KiB from the cache leave 100 KiB.
        assert answers[2][1].get("x-template") == "downloadlimit"
        assert BODY not in answers[2][2]
    else:
        assert answers[2][2] == BODY and answers[2][1]["x-cache"].startswith("HIT")
