#!/usr/bin/env bash
# A throw-away OpenLDAP server for the directory tests, on loopback only:
#   slapd.sh start DIR   makes a CA and a server certificate with openssl, a cn=config
#                        with the memberOf overlay and a size limit, starts slapd on
#                        ldap:// and ldaps:// ports of 127.0.0.1, loads the fixture
#                        entries, and prints "LDAP_PORT LDAPS_PORT"
#   slapd.sh stop DIR    stops that server
# With a third argument, the pid of the test program, the server also stops once that
# program has gone (a crashed test leaves no server behind).
set -euo pipefail
cmd=$1 dir=$2 owner=${3:-}

# Two distinct ports, each free a moment ago, outside the kernel's ephemeral range
# (where any outgoing connection could take one before slapd binds it).
free_ports() {
  python3 -c 'import random, socket
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
lo, hi = (10000, low - 1) if low > 11000 else ((high + 1, 65535) if high < 64535 else (1025, 65535))
found = []
while len(found) < 2:
    p = random.randint(lo, hi)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    if p not in found:
        found.append(p)
print(found[0], found[1])'
}

if [ "$cmd" = stop ]; then
  if [ -f "$dir/slapd.pid" ]; then
    pid=$(cat "$dir/slapd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  exit 0
fi

rm -rf "$dir"; mkdir -p "$dir/conf" "$dir/db" "$dir/tls"
tls=$dir/tls
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=lantix test CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/ext.cnf" -out "$tls/server.pem" >/dev/null 2>&1

svc_hash=$(slappasswd -s 'svc-secret')
cat > "$dir/config.ldif" <<LDIF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $dir/slapd.pid
olcTLSCACertificateFile: $tls/ca.pem
olcTLSCertificateFile: $tls/server.pem
olcTLSCertificateKeyFile: $tls/server.key
olcSizeLimit: 50

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: memberof

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcDbDirectory: $dir/db
olcSuffix: dc=example,dc=test
olcRootDN: cn=root,dc=example,dc=test
olcRootPW: root-secret
olcDbMaxSize: 104857600
olcAccess: {0}to attrs=userPassword by anonymous auth by * none
olcAccess: {1}to * by * read

dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {0}memberof
olcMemberOfRefInt: TRUE
olcMemberOfGroupOC: groupOfNames
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
LDIF
slapadd -n 0 -F "$dir/conf" -l "$dir/config.ldif" >/dev/null 2>&1

# A probed port is free only when probed: another program may take it before slapd
# binds it, so a server that did not come up is started again on fresh ones. On a busy
# machine the first answer can take several seconds.
up=
for _ in 1 2 3; do
  read -r p1 p2 <<<"$(free_ports)"
  slapd -F "$dir/conf" -h "ldap://127.0.0.1:$p1/ ldaps://127.0.0.1:$p2/" >"$dir/slapd.log" 2>&1 || continue
  for _ in $(seq 300); do
    if ldapsearch -x -H "ldap://127.0.0.1:$p1" -b "" -s base >/dev/null 2>&1; then up=1; break; fi
    sleep 0.1
  done
  [ -n "$up" ] && break
  [ -f "$dir/slapd.pid" ] && kill "$(cat "$dir/slapd.pid")" 2>/dev/null || true
done
if [ -z "$up" ]; then
  echo "slapd did not answer on 127.0.0.1:$p1; its log:" >&2
  cat "$dir/slapd.log" >&2
  exit 1
fi

pw() { slappasswd -s "$1"; }
B=dc=example,dc=test
ldapadd -x -H "ldap://127.0.0.1:$p1" -D "cn=root,$B" -w root-secret >"$dir/load.log" 2>&1 <<LDIF
dn: $B
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=people,$B
objectClass: organizationalUnit
ou: people

dn: ou=groups,$B
objectClass: organizationalUnit
ou: groups

dn: cn=svc,$B
objectClass: inetOrgPerson
cn: svc
sn: svc
userPassword: $svc_hash

dn: uid=alice,ou=people,$B
objectClass: inetOrgPerson
uid: alice
cn: Alice Liddell
sn: Liddell
displayName: Alice L.
mail: alice@example.test
userPassword: $(pw alice-pw)

dn: uid=bob,ou=people,$B
objectClass: inetOrgPerson
uid: bob
cn: Bob Builder
sn: Builder
userPassword: $(pw bob-pw)

dn: uid=a*b,ou=people,$B
objectClass: inetOrgPerson
uid: a*b
cn: Star
sn: Star
mail: star@example.test
userPassword: $(pw star-pw)

dn: uid=carol(x),ou=people,$B
objectClass: inetOrgPerson
uid: carol(x)
cn: Carol
sn: Paren
mail: carol@example.test
userPassword: $(pw carol-pw)

dn: uid=twin1,ou=people,$B
objectClass: inetOrgPerson
uid: twin1
cn: twin
sn: One
userPassword: $(pw twin-pw)

dn: uid=twin2,ou=people,$B
objectClass: inetOrgPerson
uid: twin2
cn: twin
sn: Two
userPassword: $(pw twin-pw)

dn: uid=twin3,ou=people,$B
objectClass: inetOrgPerson
uid: twin3
cn: twin
sn: Three
userPassword: $(pw twin-pw)

dn: cn=Net Ops,ou=groups,$B
objectClass: groupOfNames
cn: Net Ops
member: uid=alice,ou=people,$B
member: uid=a*b,ou=people,$B

dn: cn=admins,ou=groups,$B
objectClass: groupOfNames
cn: admins
member: uid=alice,ou=people,$B
LDIF
if [ -n "$owner" ]; then
  (
    while kill -0 "$owner" 2>/dev/null; do sleep 1; done
    kill "$(cat "$dir/slapd.pid")" 2>/dev/null || true
  ) </dev/null >/dev/null 2>&1 &
fi
echo "$p1 $p2"
