"""A small threaded origin for the cache tests: each test file gives it a
handler; it counts the requests per path and keeps one random body per
path, so that a hit can be told from a new fetch."""

import os
import threading
from http.server import ThreadingHTTPServer


class CountingOrigin(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.hits = {}
        self.bodies = {}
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
