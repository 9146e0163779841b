"""A peer played by hand in the test process: a thread accepts connections
on loopback (or on a Unix socket) and hands each to the subclass's
`handle(conn)`, one after the other or each in a thread of its own. Set the
subclass's own fields before calling `__init__`: the thread starts there."""
import socket
import threading


class ScriptedPeer:
    def __init__(self, unix_path=None, backlog=16, timeout=10, threaded=False):
        if unix_path:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(unix_path)
        else:
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        self.sock.listen(backlog)
        self.sock.settimeout(0.2)  # how soon `close` is noticed
        self.connection_timeout = timeout
        self.threaded = threaded
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def handle(self, conn):
        raise NotImplementedError

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            if self.threaded:
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            else:
                self._serve(conn)

    def _serve(self, conn):
        with conn:
            conn.settimeout(self.connection_timeout)
            try:
                self.handle(conn)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
