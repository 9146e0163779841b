"""MIT Kerberos KDC for the Negotiate tests: realm TEST.LOCAL on a free
loopback port, principals alice (password) and HTTP/localhost (random key,
exported to `keytab`), and a ticket cache for alice made with kinit. Nothing
reads /etc/krb5.conf: every command gets `env` (KRB5_CONFIG,
KRB5_KDC_PROFILE). Started and stopped by pid like every peer."""
import os
import subprocess

from harness.peers import Peer
from harness.quillvane import wait_tcp

REALM = "TEST.LOCAL"
ALICE_PASSWORD = "alice-kerberos-1"
SERVICE = f"HTTP/localhost@{REALM}"


class Kdc(Peer):
    def start(self):
        d = self.dir
        (d / "krb5.conf").write_text(f"""[libdefaults]
  default_realm = {REALM}
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
[realms]
  {REALM} = {{
    kdc = 127.0.0.1:{self.port}
  }}
[domain_realm]
  localhost = {REALM}
""")
        (d / "kdc.conf").write_text(f"""[kdcdefaults]
  kdc_listen = 127.0.0.1:{self.port}
  kdc_tcp_listen = 127.0.0.1:{self.port}
[realms]
  {REALM} = {{
    database_name = {d}/principal
    key_stash_file = {d}/stash
    acl_file = {d}/kadm5.acl
    max_life = 10h
  }}
[logging]
  kdc = FILE:{d}/kdc.log
""")
        (d / "kadm5.acl").write_text(f"*/admin@{REALM} *\n")
        self.keytab = d / "http.keytab"
        self.ccache = d / "alice.ccache"
        self.env = dict(os.environ, KRB5_CONFIG=str(d / "krb5.conf"),
                        KRB5_KDC_PROFILE=str(d / "kdc.conf"), KRB5CCNAME=f"FILE:{self.ccache}",
                        KRB5RCACHEDIR=str(d))
        if not (d / "principal").exists():
            self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "master-pass-9"])
            self._run(["kadmin.local", "-q", f"addprinc -pw {ALICE_PASSWORD} alice"])
            self._run(["kadmin.local", "-q", f"addprinc -randkey {SERVICE}"])
            self._run(["kadmin.local", "-q", f"ktadd -k {self.keytab} {SERVICE}"])
        self.spawn(["/usr/sbin/krb5kdc", "-n", "-P", str(d / "kdc.pid")], env=self.env)
        wait_tcp(self.port)
        self._run(["kinit", "alice"], input=ALICE_PASSWORD + "\n")
        # The service ticket is in the cache before any client runs: a
        # browser's parallel connections then only read the cache.
        self._run(["kvno", SERVICE])
        return self

    def _run(self, args, input=None):
        subprocess.run(args, env=self.env, input=input, text=True, check=True,
                       capture_output=True, timeout=60)

    def proxy_env(self):
        """What the proxy needs to accept tickets for HTTP/localhost."""
        return {"KRB5_CONFIG": self.env["KRB5_CONFIG"], "KRB5_KTNAME": f"FILE:{self.keytab}",
                "KRB5RCACHEDIR": str(self.dir)}

    def client_env(self, with_ticket=True):
        cache = self.ccache if with_ticket else self.dir / "no-ticket.ccache"
        return dict(os.environ, KRB5_CONFIG=self.env["KRB5_CONFIG"], KRB5CCNAME=f"FILE:{cache}")
