"""Small stand-ins for the F-Prot, Kaspersky and Sophie scanning daemons
(no such daemons can run here), in this process: each reads the file (or
the bytes) the proxy hands over, calls it infected when it holds the
marker, and records what it was asked and the file's mode."""
import os
import pathlib
import shutil
import stat

from harness import processes
from harness.peers import MARKER
from harness.scripted import ScriptedPeer

VIRUS = "Test.Marker.Fake"


class FakeDaemon(ScriptedPeer):
    def __init__(self, unix=False):
        self.requests = []  # first request lines
        self.modes = []     # permission bits of the files handed over
        self.paths = []
        self.error = False  # answer with the daemon's error form
        if unix:
            self.dir = processes.scratch_directory("qvfake-")
            self.path = str(self.dir / "daemon.sock")
        super().__init__(unix_path=self.path if unix else None)

    def handle(self, conn):
        self.converse(conn.makefile("rwb", buffering=0), conn)

    def close(self):
        super().close()
        if hasattr(self, "dir"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def file_infected(self, path):
        self.paths.append(path)
        info = os.stat(path)
        self.modes.append(stat.S_IMODE(info.st_mode))
        return MARKER in pathlib.Path(path).read_bytes()



class FakeFProt(FakeDaemon):
    """HTTP: GET <file path>?<options>-remote-dtd%20, answered with XML."""

    def converse(self, stream, conn):
        line = stream.readline().decode()
        while stream.readline() not in (b"\r\n", b"\n", b""):
            pass
        self.requests.append(line.strip())
        target = line.split()[1]
        infected = self.file_infected(target.split("?")[0])
        detected = f"<detected><name>{VIRUS}</name></detected>" if infected else ""
        body = (f'<?xml version="1.0"?>\n<!DOCTYPE fprot-results [<!ENTITY x "y">]>\n'
                f"<fprot-results><filename>{detected}</filename>"
                f"<summary>{'infected' if infected else 'clean'}</summary></fprot-results>\n")
        if self.error:
            body = "<fprot-results><summary>"
        data = body.encode()
        stream.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                     % len(data) + data)


class FakeKaspersky(FakeDaemon):
    """Unix socket: "SCAN xmQPRSTUWabcdefghi <path>", numbered answer lines."""

    def __init__(self):
        super().__init__(unix=True)

    def converse(self, stream, conn):
        line = stream.readline().decode()
        self.requests.append(line.strip())
        infected = self.file_infected(line.split()[2])
        stream.write(b"201 scanning\r\n")
        if self.error:
            stream.write(b"501 what\r\n")
        elif infected:
            stream.write(f"322 {VIRUS} {line.split()[2]}\r\n230 infected\r\n".encode())
        else:
            stream.write(b"220 clean\r\n")
        stream.readline()  # QUIT


class FakeSophie(FakeDaemon):
    """Unix socket: the file's path; TCP: "<name>/<size>", then the bytes."""

    def converse(self, stream, conn):
        line = stream.readline().decode().strip()
        self.requests.append(line)
        if hasattr(self, "path"):
            infected = self.file_infected(line)
        else:
            size = int(line.rsplit("/", 1)[1])
            stream.write(b"OK\n")
            data = b""
            while len(data) < size:
                block = stream.read(size - len(data))
                if not block:
                    break
                data += block
            infected = MARKER in data
        if self.error:
            stream.write(b"-1\n")
        else:
            stream.write(f"1:{VIRUS}\n".encode() if infected else b"0\n")
