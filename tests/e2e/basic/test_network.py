"""Listeners, accepting and dispatch to worker threads, seen from outside."""
import os
import signal
import socket
import time

from harness.client import Connection, exchange
from harness.config import document, entry, section
from harness.quillvane import free_port, pid_alive, wait_for


def http_get(port):
    """One absolute-form request on a connection of its own; everything read
    until the proxy closes."""
    return exchange(port, b"GET http://origin.invalid/ HTTP/1.0\r\nHost: origin.invalid\r\n\r\n",
                    until_close=True, timeout=10)


def test_listens_on_the_given_address_and_answers_each_connection(proxy_factory):
    proxy = proxy_factory().start()
    assert f"listening on 127.0.0.1:{proxy.port}" in proxy.output()
    answers = [http_get(proxy.port) for _ in range(3)]
    for answer in answers:
        assert answer.startswith(b"HTTP/1."), answer[:80]
    # Each connection was numbered and closed by a worker.
    wait_for(lambda: proxy.output().count("disconnected after making") >= 3, timeout=20,
             what="three closed connections")
    proxy.stop()


def listen_entry(port, enabled=True):
    return entry("network", "listen", port=port, address="127.0.0.1", enabled=enabled)


def network_config(entries):
    return document(section("network", *entries))


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def test_configured_listeners_and_the_command_line_one_are_exactly_those_opened(proxy_factory):
    first, second, disabled = free_port(), free_port(), free_port()
    config = network_config([listen_entry(first), listen_entry(disabled, enabled=False),
                             listen_entry(second)])
    proxy = proxy_factory(config=config).start()
    for port in (proxy.port, first, second):
        assert accepts(port), port
        assert http_get(port).startswith(b"HTTP/1.")
    assert not accepts(disabled)
    assert proxy.output().count("listening on ") == 3


def test_a_twenty_first_listener_fails(proxy_factory):
    ports = [free_port() for _ in range(20)]
    proxy = proxy_factory(config=network_config(listen_entry(p) for p in ports)).start()
    # The -L listener took the first of the 20 entries.
    assert proxy.output().count("listening on ") == 20
    assert f"failed to bind to 127.0.0.1:{ports[-1]}" in proxy.output()
    assert not accepts(ports[-1])


def test_concurrent_clients_are_served_by_separate_workers(proxy_factory):
    # Service threads take slots of the same table: 16 leaves room for four.
    proxy = proxy_factory(args=["-t", "16"]).start()
    held = [socket.create_connection(("127.0.0.1", proxy.port), timeout=10) for _ in range(3)]
    try:
        # Three silent clients hold three workers; a fourth is still served.
        assert http_get(proxy.port).startswith(b"HTTP/1.")
    finally:
        for s in held:
            s.close()


def test_surplus_connection_beyond_max_threads_is_closed(proxy_factory):
    proxy = proxy_factory(args=["-t", "3"]).start()
    # Slot 0 is the main thread's, two go to workers; loops and service
    # threads have slots of their own.
    held = [socket.create_connection(("127.0.0.1", proxy.port), timeout=10) for _ in range(2)]
    try:
        # Each event loop accepts in its own time: give them a moment to
        # take the two held clients (and both worker slots) before the next
        # one arrives, which could otherwise be accepted first.
        time.sleep(1)
        try:
            answer = http_get(proxy.port)
        except ConnectionResetError:
            answer = b""
        assert answer == b""
    finally:
        for s in held:
            s.close()


def test_port_in_use_is_logged_and_the_proxy_still_starts(proxy_factory):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        proxy = proxy_factory(listen=False, args=["-L", f"127.0.0.1:{port}"]).start()
        assert f"failed to bind to 127.0.0.1:{port}" in proxy.output()
        assert f"listening on 127.0.0.1:{port}" not in proxy.output()
    finally:
        blocker.close()


def test_daemon_parent_exits_only_when_the_listener_accepts(proxy_factory, tmp_path):
    pidfile = tmp_path / "quillvane.pid"
    proxy = proxy_factory(args=["-p", str(pidfile)])
    proxy.start(foreground=False, wait=False)
    assert proxy.proc.wait(timeout=60) == 0
    # No waiting here: the parent has returned, so the listener is open.
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=5):
        pass
    pid = int(pidfile.read_text().strip())
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not pid_alive(pid), timeout=30, what="daemon exit")


def test_socket_options_from_the_command_line_shape_the_listener(proxy_factory):
    proxy = proxy_factory(args=["-b", "0:0", "-k", "120:15:4"]).start()
    output = proxy.output()
    assert "TCP RCV Buffer size Requested" not in output
    assert "TCP SEND Buffer size Requested" not in output
    assert "Changed TCP_KEEPIDLE to 120 seconds" in output
    assert "Changed TCP_KEEPINTVL to 15 seconds" in output
    assert "Changed TCP_KEEPCNT to 4 probes" in output
    assert http_get(proxy.port).startswith(b"HTTP/1.")


def test_hangup_closes_the_listeners_and_flushes_the_pools(proxy_factory):
    proxy = proxy_factory().start()
    assert accepts(proxy.port)
    proxy.signal(signal.SIGHUP)
    wait_for(lambda: not accepts(proxy.port), timeout=30, what="listener closed")
    wait_for(lambda: "flushing outbound connections" in proxy.output(), timeout=30,
             what="pool flush")
    assert "flushing client pool" in proxy.output()
    assert proxy.proc.poll() is None, "the proxy keeps running"


def test_parked_keepalive_client_is_served_again_or_closed_when_it_leaves(proxy_factory):
    # Debug lines show the hand-over to the client pool.
    proxy = proxy_factory(args=["-d", str(0x0FFFFFFF)]).start()
    # Refused upstream connects are answered with the connection kept.
    request = b"GET http://127.0.0.1:%d/a HTTP/1.1\r\n\r\n" % free_port()
    with Connection(proxy.port) as connection:
        assert connection.exchange(request).head.startswith("HTTP/1.1 ")
        wait_for(lambda: "adding connection to pool" in proxy.output(), timeout=30,
                 what="connection parked in the client pool")
        assert connection.exchange(request).head.startswith("HTTP/1.1 "), "the pool handed it back"
        wait_for(lambda: proxy.output().count("adding connection to pool") >= 2, timeout=30,
                 what="parked again")
    # The client left while parked: the pool closes it without a worker.
    wait_for(lambda: "127.0.0.1 disconnected after making 2 requests" in proxy.output(),
             timeout=30, what="pooled connection closed")
