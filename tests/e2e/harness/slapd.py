"""slapd, OpenLDAP's directory server, for the directory tests: its own
slapd.conf and mdb database in a scratch directory, an ldap:// and an
ldaps:// listener on free loopback ports (a certificate for 127.0.0.1 signed
by a test CA, whose file `ca` the clients are given with LDAPTLS_CACERT),
an access list that lets only the service account read entries (users may
bind and read themselves), and stats logging, so that binds show in its
log. Started and stopped by pid like every peer.

Directory (suffix dc=test,dc=local):
  ou=people   alice (SSHA password), bob (plain password)
  ou=robots   robo (a user outside ou=people)
  ou=groups   cn=staff (groupOfNames, member alice),
              cn=admins (posixGroup, memberUid bob)
  ou=services cn=proxy (the service account)
"""
import os
import subprocess

from harness.peers import Peer
from harness.quillvane import free_port, wait_tcp
from harness.tls import make_certificates

SLAPD = "/usr/sbin/slapd"
SUFFIX = "dc=test,dc=local"
DOMAIN = "test.local"
ADMIN_DN = f"cn=admin,{SUFFIX}"
ADMIN_PASSWORD = "adminpass"
SERVICE_DN = f"cn=proxy,ou=services,{SUFFIX}"
SERVICE_PASSWORD = "service-secret-7"
PASSWORDS = {"alice": "alice-secret-1", "bob": "bob-secret-2", "robo": "robo-secret-3"}
GROUP_FILTER = "(|(objectClass=groupOfNames)(objectClass=posixGroup))"


def user_dn(uid, ou="people"):
    return f"uid={uid},ou={ou},{SUFFIX}"


def user_ldif(uid, password, ou="people", number=10000):
    return (f"dn: {user_dn(escape_dn_value(uid), ou)}\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
            f"uid: {uid}\ncn: {uid}\nsn: Test\nuidNumber: {number}\ngidNumber: {number}\n"
            f"homeDirectory: /home/{number}\nuserPassword: {password}\n")


def escape_dn_value(value):
    """An RDN value escaped as RFC 4514 asks."""
    out = ""
    for i, c in enumerate(value):
        if c in ',+"\\<>;=' or (i == 0 and c in "# ") or (i == len(value) - 1 and c == " "):
            out += "\\" + c
        else:
            out += c
    return out


class Slapd(Peer):
    def __init__(self, directory=None, extra_ldif=""):
        super().__init__(directory)
        self.tls_port = free_port()
        self.extra_ldif = extra_ldif
        self.ca = None

    @property
    def uri(self):
        return f"ldap://127.0.0.1:{self.port}"

    @property
    def tls_uri(self):
        return f"ldaps://127.0.0.1:{self.tls_port}"

    def _hash(self, password):
        return subprocess.run(["slappasswd", "-s", password], check=True, capture_output=True,
                              text=True).stdout.strip()

    def start(self):
        db = self.dir / "db"
        if not db.exists():
            db.mkdir()
            certs = self.dir / "certs"
            certs.mkdir()
            self.ca, cert, key = make_certificates(certs, "127.0.0.1")
            (self.dir / "slapd.conf").write_text(f"""include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {self.dir}/slapd.pid
argsfile {self.dir}/slapd.args
TLSCertificateFile {cert}
TLSCertificateKeyFile {key}
TLSCACertificateFile {self.ca}
loglevel stats
sizelimit 5000
database mdb
maxsize 104857600
suffix "{SUFFIX}"
rootdn "{ADMIN_DN}"
rootpw {ADMIN_PASSWORD}
directory {db}
index objectClass eq
index uid,memberUid,member eq
access to attrs=userPassword by anonymous auth by self read by * none
access to * by dn.exact="{SERVICE_DN}" read by self read by anonymous auth by * none
""")
            ldif = f"""dn: {SUFFIX}
objectClass: dcObject
objectClass: organization
dc: test
o: Test

dn: ou=people,{SUFFIX}
objectClass: organizationalUnit
ou: people

dn: ou=robots,{SUFFIX}
objectClass: organizationalUnit
ou: robots

dn: ou=groups,{SUFFIX}
objectClass: organizationalUnit
ou: groups

dn: ou=services,{SUFFIX}
objectClass: organizationalUnit
ou: services

dn: {SERVICE_DN}
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: proxy
userPassword: {self._hash(SERVICE_PASSWORD)}

{user_ldif("alice", self._hash(PASSWORDS["alice"]), number=10001)}
{user_ldif("bob", PASSWORDS["bob"], number=10002)}
{user_ldif("robo", PASSWORDS["robo"], ou="robots", number=10003)}
dn: cn=staff,ou=groups,{SUFFIX}
objectClass: groupOfNames
cn: staff
member: {user_dn("alice")}

dn: cn=admins,ou=groups,{SUFFIX}
objectClass: posixGroup
cn: admins
gidNumber: 20001
memberUid: bob

{self.extra_ldif}"""
            (self.dir / "data.ldif").write_text(ldif)
            subprocess.run(["slapadd", "-q", "-f", "slapd.conf", "-l", "data.ldif"], cwd=self.dir,
                           check=True, capture_output=True)
        self.spawn([SLAPD, "-f", str(self.dir / "slapd.conf"), "-d", "256",
                    "-h", f"{self.uri}/ {self.tls_uri}/"])
        wait_tcp(self.port)
        wait_tcp(self.tls_port)
        return self

    def client_env(self):
        return {**os.environ, "LDAPTLS_CACERT": str(self.ca), "LDAPCONF": "/dev/null"}

    def add(self, ldif):
        """Adds entries online, as the directory's administrator."""
        subprocess.run(["ldapadd", "-x", "-H", self.uri, "-D", ADMIN_DN, "-w", ADMIN_PASSWORD],
                       input=ldif, text=True, check=True, capture_output=True,
                       env=self.client_env())

    def log_text(self):
        return (self.dir / "slapd.out").read_text(errors="replace")

    def binds_of(self, dn):
        """The connection ids whose bind as `dn` succeeded."""
        text = self.log_text()
        started = {}
        ok = set()
        for line in text.splitlines():
            if " BIND dn=\"" in line:
                parts = line.split()
                conn_op = next(p for p in parts if p.startswith("conn=")), next(
                    p for p in parts if p.startswith("op="))
                started[conn_op] = line.split('dn="', 1)[1].split('"', 1)[0]
            elif " RESULT tag=97 err=0 " in line:
                parts = line.split()
                conn_op = next(p for p in parts if p.startswith("conn=")), next(
                    p for p in parts if p.startswith("op="))
                if started.get(conn_op, "").lower() == dn.lower():
                    ok.add(conn_op)
        return ok


def ldap_section(slapd, *, tls=None, server=None, port=None, **fields):
    """The "ldap" section with one directory entry for `slapd`: the service
    account, user logins in uid, groups from the group search. `tls` is
    None, "ldaps" or "starttls"."""
    from harness.config import entry, section
    values = dict(enabled=True, comment="test directory", server=server or "127.0.0.1",
                  port=port or (slapd.tls_port if tls == "ldaps" else slapd.port),
                  ssl=tls is not None, starttls=tls == "starttls", sizelimit=0,
                  userfilter="", groupfilter=GROUP_FILTER, binddn=SERVICE_DN,
                  bindpassword=SERVICE_PASSWORD, basedn=SUFFIX, domain=DOMAIN,
                  loginattributes="uid", groupattributes="member,memberUid")
    values.update(fields)
    return section("ldap", entry("ldap", "directory", **values), enabled=True)
