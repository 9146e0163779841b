"""Scripted HTTP/1.1 origin for framing tests (standard library only).

  /chunked            two chunks, 0.2 s apart
  /slow?s=N           answers after N seconds
  /cacheable          max-age=3600
  /bytes?n=N          N bytes of a repeating pattern, with Content-Length
  /raw?name=X         writes the bytes of RAW_RESPONSES[X] as they stand, then closes
  POST /echo (any)    echoes the body (Content-Length or chunked)
  anything else       "hello\n"

Usage: python3 origin.py PORT
"""
import gzip
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

GZIP_TEXT = b"decoded by the proxy\n" * 50
GZIPPED = gzip.compress(GZIP_TEXT)

RAW_RESPONSES = {
    "close-delimited": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil close\n",
    "interim": b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
               b"Keep-Alive: timeout=5\r\n\r\n"
               b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfinal\n",
    "short-body": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part",
    "bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nbroken\r\n0\r\n\r\n",
    "chunked-trailers": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                        b"5;ext=1\r\nhello\r\n0\r\nX-Sum: 42\r\nX-More: yes\r\n\r\n",
    "cl-and-te": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"6\r\nchunky\r\n0\r\n\r\n",
    "gzip-always": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(GZIPPED) + GZIPPED,
    "bad-gzip": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                b"Content-Length: 12\r\n\r\nnot gzip at ",
    "two-continues": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n",
    "close-inside-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello",
}


def pattern(n):
    block = bytes(range(256)) * 64
    whole, rest = divmod(n, len(block))
    return block * whole + block[:rest]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, ctype="text/plain", extra=()):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        if url.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"part1\n", b"part2\n"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                time.sleep(0.2)
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/slow":
            time.sleep(float(query.get("s", ["3"])[0]))
            self.send_body(b"slow done\n")
        elif url.path == "/cacheable":
            self.send_body(b"cache me\n", extra=[("Cache-Control", "max-age=3600")])
        elif url.path == "/bytes":
            self.send_body(pattern(int(query.get("n", ["0"])[0])), "application/octet-stream")
        elif url.path == "/raw":
            self.wfile.write(RAW_RESPONSES[query.get("name", [""])[0]])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_body(b"hello\n")

    do_HEAD = do_GET

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def do_POST(self):
        self.send_body(self.read_body(), "application/octet-stream")

    do_PUT = do_POST


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
