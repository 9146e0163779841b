"""Loading the schema and the configuration file at start."""
import socket

import pytest

from harness.client import fetch, read_until_close
from harness.peers import Nginx
from harness.quillvane import Quillvane, free_port, wait_tcp


def run_to_end(proxy):
    """Starts a proxy that is expected to stop during start-up; returns its status."""
    proxy.start(wait=False)
    return proxy.proc.wait(timeout=60)


def test_configuration_file_is_loaded_at_start(proxy_factory):
    proxy = proxy_factory(config="<quillvane>\n  <unclaimed><x>1</x></unclaimed>\n</quillvane>\n")
    proxy.start()
    assert "config_load" not in proxy.log_text()
    assert proxy.stop() is not None


@pytest.mark.parametrize("text,message", [
    ("<quillvane><general>\n", "config_load: cannot load {config}: "),
    ("<quillvane><access><interfacesession>soon</interfacesession></access></quillvane>\n",
     "config_load: flawed XML file, section access, element : interfacesession must be an "
     "integer, but it is given value soon"),
    ("<quillvane><access><allow><iprange>10.0.0.0/99</iprange></allow></access></quillvane>\n",
     "flawed XML file, section access, element allow (entry 1): iprange must be an IP range list"),
])
def test_a_flawed_configuration_stops_start_up_with_its_reason(proxy_factory, text, message):
    # A clear error and exit status 1: not the report of a broken program.
    proxy = proxy_factory(config=text)
    assert run_to_end(proxy) == 1
    log = proxy.log_text()
    assert message.format(config=proxy.config) in log
    assert f"cannot start with the configuration {proxy.config}" in log
    assert "System Unstable" not in log and "ASSERTION" not in log
    assert "System Unstable" not in proxy.output()


def test_configuration_without_its_root_stops_start_up(proxy_factory):
    proxy = proxy_factory(config="<other/>\n")
    assert run_to_end(proxy) != 0
    assert "has no quillvane root element" in proxy.log_text()


def test_schema_that_is_not_xml_exits_1(proxy_factory):
    proxy = proxy_factory(schema="<section><unclosed></section>\n")
    assert run_to_end(proxy) == 1
    log = proxy.log_text()
    assert "Error when parsing section.xml: " in log
    assert "Please correct errors in section.xml: " in log


@pytest.fixture(scope="module")
def nginx():
    with Nginx() as peer:
        yield peer


def test_configuration_with_only_a_listener_starts_and_proxies(proxy_factory, nginx):
    """Every field the file leaves out takes the schema's value: an old or
    hand-written file with one listener is a working proxy, and CONNECT
    keeps its 443-only default."""
    port = free_port()
    proxy = proxy_factory(listen=False, config=(
        "<quillvane><network><listen><port>%d</port><address>127.0.0.1</address></listen>"
        "</network></quillvane>\n" % port))
    proxy.start()
    wait_tcp(port)
    proxy.port = port
    status, _, body = fetch(proxy, f"{nginx.url}/index.html")
    assert (status, body) == (200, b"hello\n")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        client.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % nginx.port)
        answer = read_until_close(client)
    assert not answer.startswith(b"HTTP/1.1 200"), answer
    assert f"Breach: general section: denied: method: CONNECT:{nginx.port}" in proxy.log_text()
    assert "flawed XML file" not in proxy.log_text()
    assert proxy.stop() == 0
