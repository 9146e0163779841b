"""A TLS origin for tests that talk TLS to an origin through the proxy:
nginx on port 443 of a loopback address of its own, with a certificate for
that address signed by a test CA."""
import os
import pathlib
import random
import socket
import subprocess

import pytest

from harness import processes
from harness.peers import Nginx
from harness.quillvane import wait_for

MIB = 1 << 20


def own_loopback_address():
    """A loopback address whose port 443 is free."""
    for _ in range(50):
        address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                     random.randint(1, 254))
        with socket.socket() as probe:
            try:
                probe.bind((address, 443))
                return address
            except OSError:
                continue
    pytest.skip("no loopback address with a free port 443")


def make_certificates(directory, address):
    """A test CA and a server certificate for `address` signed by it, made
    with the openssl command line. Returns (ca, certificate, key) paths."""
    ca_key, ca = directory / "ca.key", directory / "ca.pem"
    key, csr, cert = directory / "server.key", directory / "server.csr", directory / "server.pem"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                    "-subj", "/CN=quillvane test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={address}"],
                   check=True, capture_output=True)
    (directory / "ext.cnf").write_text(f"subjectAltName=IP:{address}\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", directory / "ext.cnf"],
                   check=True, capture_output=True)
    key.chmod(0o644)
    return ca, cert, key


class TlsOrigin(Nginx):
    """nginx serving TLS on port 443 of its own loopback address."""

    def __init__(self, address):
        self.address = address
        # Not under pytest's private temporary directory: nginx's workers
        # run as nobody.
        directory = processes.scratch_directory("qvpeer-")
        ca_dir = directory / "certs"
        ca_dir.mkdir(parents=True)
        self.ca, cert, key = make_certificates(ca_dir, address)
        super().__init__(directory, tls_cert=cert, tls_key=key)
        conf = self.dir / "nginx.conf"
        conf.write_text(conf.read_text().replace(f"listen 127.0.0.1:{self.port} ssl",
                                                 f"listen {address}:443 ssl"))
        self.port = 443
        (self.www / "data").write_bytes(os.urandom(MIB))

    def start(self):
        self.spawn(["/usr/sbin/nginx", "-p", f"{self.dir}/", "-c", "nginx.conf", "-e", "error.log"])
        wait_for(lambda: connects(self.address, 443), 30, what="nginx on 443")
        return self


def connects(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


