"""A small threaded origin for the cache tests: each test file gives it a
handler; it counts the requests per path and keeps one random body per
path, so that a hit can be told from a new fetch."""

import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class CountingOrigin(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.hits = {}
        self.bodies = {}
        self.seen = []  # (method, path, headers, body) when the handler keeps them
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def body(self, path, size):
        with self.lock:
            if path not in self.bodies:
                self.bodies[path] = os.urandom(size)
            return self.bodies[path]

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class RecordingHandler(BaseHTTPRequestHandler):
    """Answers GET and POST with "hello\n" on a kept-alive connection,
    counting each path and keeping (method, path, headers, body) in the
    server's `seen`."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body_in):
        with self.server.lock:
            self.server.seen.append((self.command, self.path, dict(self.headers), body_in))
            self.server.hits[self.path] = self.server.hits.get(self.path, 0) + 1
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(b"")

    def do_POST(self):
        self.answer(self.rfile.read(int(self.headers.get("Content-Length", 0))))
