#!/usr/bin/env python3
"""An snmpd pass_persist agent serving a fixture file, for the MIBs no Debian daemon
serves (ENTITY-MIB, CISCO-VTP-MIB, ifStackTable, CISCO-EIGRP-MIB) and for agents that
misbehave.

The fixture holds one row a line: OID, type, value (the value is the rest of the line;
"#" starts a comment). Types are pass_persist's: integer, unsigned, gauge, counter,
counter64, timeticks, ipaddress, objectid, string, octet (hex bytes). Rows may come in
any order; they are served in numeric OID order. The file is read again whenever it
changes (its modification time or size), so a test can change the rows between polls;
replace it whole (write a new file and rename it over the old one).

Usage: pass_persist_fixture.py FIXTURE [--repeat-after OID]
  --repeat-after OID  a GETNEXT of OID answers OID itself (an agent whose walk stops
                      going forward)
"""
import sys


def key(oid):
    return tuple(int(c) for c in oid.strip(".").split("."))


def load(path):
    rows = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 2:
                sys.exit(f"{path}:{n}: want OID TYPE VALUE")
            oid, typ = parts[0], parts[1]
            val = parts[2] if len(parts) == 3 else ""
            rows[key(oid)] = ("." + oid.strip("."), typ, val)
    return [rows[k] for k in sorted(rows)], sorted(rows)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    repeat_after = None
    if "--repeat-after" in args:
        i = args.index("--repeat-after")
        repeat_after = key(args[i + 1])
        del args[i:i + 2]
    import bisect
    import os

    path = args[0]

    def stamp():
        st = os.stat(path)
        return (st.st_mtime_ns, st.st_size, st.st_ino)

    seen = stamp()
    rows, keys = load(path)

    out = sys.stdout
    for line in sys.stdin:
        cmd = line.strip()
        try:
            now = stamp()
        except OSError:
            now = seen
        if now != seen:
            seen = now
            rows, keys = load(path)
        if cmd == "PING":
            out.write("PONG\n")
        elif cmd in ("get", "getnext"):
            oid = sys.stdin.readline().strip()
            try:
                k = key(oid)
            except ValueError:
                out.write("NONE\n")
                out.flush()
                continue
            if cmd == "get":
                i = bisect.bisect_left(keys, k)
                hit = i < len(keys) and keys[i] == k
            elif repeat_after is not None and k == repeat_after:
                i = bisect.bisect_left(keys, k)
                hit = i < len(keys) and keys[i] == k
            else:
                i = bisect.bisect_right(keys, k)
                hit = i < len(keys)
            if hit:
                o, t, v = rows[i]
                out.write(f"{o}\n{t}\n{v}\n")
            else:
                out.write("NONE\n")
        elif cmd == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            out.write("not-writable\n")
        elif cmd == "":
            break
        out.flush()


if __name__ == "__main__":
    main()
