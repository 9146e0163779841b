"""The F-Prot, Kaspersky and Sophie clients against small stand-ins that
speak their protocols."""
import os

import pytest

from harness.avfakes import VIRUS, FakeFProt, FakeKaspersky, FakeSophie
from harness.client import get
from harness.config import document, entry, general_section, section
from harness.peers import MARKER, Nginx
from harness.quillvane import access_fields, access_log_line

PAGES = {"clean.txt": b"nothing here\n", "marker.txt": b"hello " + MARKER + b" bye\n"}
LEVELS = ["-d", str(0x10000 | 0x1000000 | 0x2000000 | 0x8000000)]


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        for name, body in PAGES.items():
            (peer.www / name).write_bytes(body)
        yield peer


def fprot(fake, **rule):
    return section("fprot", entry("fprot", "rule", **rule), enabled=True, host="127.0.0.1",
                   firstport=fake.port, lastport=fake.port)


def kaspersky(fake):
    return section("kaspersky", entry("kaspersky", "rule"), enabled=True, socket=fake.path)


def sophie(fake):
    if hasattr(fake, "path"):
        return section("sophie", entry("sophie", "rule"), enabled=True, socket=fake.path)
    return section("sophie", entry("sophie", "rule"), enabled=True, socket="",
                   host="127.0.0.1", port=fake.port)


CASES = {
    # name: (fake, section, AVSCANNER, clean line, logged filter, proxy's own refusal)
    "fprot": (FakeFProt, fprot, "F-Prot", "no viruses detected by F-Prot", "f-prot"),
    "kaspersky": (FakeKaspersky, kaspersky, "Kaspersky", "no viruses detected by Kaspersky",
                  "Kaspersky"),
    "sophie-unix": (lambda: FakeSophie(unix=True), sophie, "Sophie",
                    "no viruses detected by Sophie", "Sophie"),
    "sophie-tcp": (FakeSophie, sophie, "Sophie", "No virus Found", "Sophie"),
}


@pytest.mark.parametrize("case", CASES)
def test_clean_passes_marker_is_refused_files_are_private_and_removed(proxy_factory, nginx, case):
    make, config, scanner, clean_line, log_filter = CASES[case]
    with make() as fake:
        proxy = proxy_factory(config=document(general_section(), config(fake)),
                              args=LEVELS).start()
        status, headers, body = get(proxy, f"{nginx.url}/clean.txt")
        assert (status, body) == (200, PAGES["clean.txt"])
        status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
        assert (status, headers.get("x-template")) == (200, "virus")
        assert MARKER not in body
        assert f"{scanner} detected".encode() in body and VIRUS.encode() in body
        record = access_fields(access_log_line(proxy, "/marker.txt"))
        assert record["status"] == "403", record
        log = proxy.log_text()
        assert clean_line in log
        assert f"detected {VIRUS} virus with {scanner}" in log
        # Files handed over by name are the proxy's alone, and gone after.
        assert all(mode == 0o600 for mode in fake.modes), fake.modes
        assert all(not os.path.exists(path) for path in fake.paths), fake.paths
        assert len(fake.requests) == 2


@pytest.mark.parametrize("case", CASES)
def test_a_daemon_error_lets_the_response_through(proxy_factory, nginx, case):
    make, config, *_ = CASES[case]
    with make() as fake:
        fake.error = True
        proxy = proxy_factory(config=document(general_section(), config(fake)),
                              args=LEVELS).start()
        status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
        assert (status, body) == (200, PAGES["marker.txt"])
        assert "x-template" not in headers


def test_fprot_options_make_the_query(proxy_factory, nginx):
    with FakeFProt() as fake:
        proxy = proxy_factory(config=document(general_section(), fprot(
            fake, options="archive,ai", archive=5)), args=LEVELS).start()
        get(proxy, f"{nginx.url}/clean.txt")
        assert fake.requests[0].endswith("?-archive=5%20-ai%20-remote-dtd%20 HTTP/1.0") or \
            "?-archive=5%20-ai%20-remote-dtd%20 " in fake.requests[0], fake.requests


def test_unreachable_daemons_fail_open(proxy_factory, nginx, tmp_path):
    config = document(general_section(),
                      section("kaspersky", entry("kaspersky", "rule"), enabled=True,
                              socket=str(tmp_path / "none.sock")),
                      section("sophie", entry("sophie", "rule"), enabled=True,
                              socket=str(tmp_path / "none.sock")))
    proxy = proxy_factory(config=config, args=LEVELS).start()
    status, headers, body = get(proxy, f"{nginx.url}/marker.txt")
    assert (status, body) == (200, PAGES["marker.txt"])
    log = proxy.log_text()
    assert "connection to Kaspersky daemon failed" in log
    assert "connection to Sophie daemon failed" in log
    assert not list(tmp_path.glob("qv*"))
