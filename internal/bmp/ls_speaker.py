#!/usr/bin/env python3
"""A scripted BGP-LS speaker for the recording lab: connects to a BGP peer, sends an
OPEN for AFI 16388 / SAFI 71 (with the 4-octet AS capability), answers the peer's OPEN
with a KEEPALIVE, optionally sends BGP-LS UPDATEs built from the NLRI and attribute
tables of the BGP-LS codec (a node, a link and an IPv4 prefix of an IS-IS level-2
area) followed by the BGP-LS End-of-RIB, keeps the session up for SECONDS and records
every byte the peer sent.

  ls_speaker.py HOST LOCAL_AS ROUTER_ID SECONDS RECEIVED_FILE [SENT_NLRI_FILE [OBJECTS_FILE]]

HOST is ADDRESS or ADDRESS:PORT (port 179 by default) to connect to, or
passive:ADDRESS:PORT to wait there for one connection instead (the script prints
"listening" once it can be reached) and then speak in the same way.

With SENT_NLRI_FILE the UPDATEs are sent, and the hex of every NLRI (type, length and
body) is written there, one per line, followed by its attribute hex. OBJECTS_FILE
replaces the built-in objects: one "NLRI_HEX ATTRIBUTE_HEX" pair a line (the attribute
may be missing: then it is sent empty), one UPDATE each."""
import socket
import struct
import sys
import time

host, local_as, router_id, secs, received = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
sent_file = sys.argv[6] if len(sys.argv) > 6 else None


def tlv(t, v):
    return struct.pack(">HH", t, len(v)) + v


def msg(t, body):
    return b"\xff" * 16 + struct.pack(">HB", 19 + len(body), t) + body


def attr(flags, t, v):
    if len(v) > 255 or flags & 0x10:
        return struct.pack(">BBH", flags | 0x10, t, len(v)) + v
    return struct.pack(">BBB", flags, t, len(v)) + v


rid = socket.inet_aton(router_id)
caps = bytes([1, 4, 0x40, 0x04, 0, 71]) + bytes([65, 4]) + struct.pack(">I", local_as)
opn = bytes([4]) + struct.pack(">HH", local_as if local_as < 65536 else 23456, 90) + rid + bytes([len(caps) + 2, 2, len(caps)]) + caps

ls_id = tlv(513, struct.pack(">I", 7))


def node_desc(asn, sysid):
    return tlv(512, struct.pack(">I", asn)) + ls_id + tlv(515, sysid)


def nlri(t, proto, ident, descs):
    return tlv(t, bytes([proto]) + struct.pack(">Q", ident) + descs)


local = tlv(256, node_desc(65030, bytes.fromhex("000000000001")))
remote = tlv(257, node_desc(65030, bytes.fromhex("000000000002")))
objects = [
    (nlri(1, 2, 0, local),
     tlv(1024, b"\x00") + tlv(1026, b"ls-r1") + tlv(1027, bytes.fromhex("490001")) + tlv(1028, bytes([198, 18, 0, 31])) +
     tlv(1034, b"\x80\x00" + b"\x00\x1f\x40" + tlv(1161, b"\x00\x3e\x80")) + tlv(1035, b"\x00")),
    (nlri(2, 2, 0, local + remote + tlv(259, bytes([198, 18, 130, 1])) + tlv(260, bytes([198, 18, 130, 2]))),
     tlv(1088, struct.pack(">I", 5)) + tlv(1089, struct.pack(">f", 1.25e9)) + tlv(1092, struct.pack(">I", 20)) +
     tlv(1095, b"\x00\x00\x0a") + tlv(1099, bytes.fromhex("30000000003e81"))),
    (nlri(3, 2, 0, local + tlv(265, bytes([24, 198, 18, 131]))),
     tlv(1152, b"\x00") + tlv(1155, struct.pack(">I", 10)) + tlv(1158, bytes.fromhex("40000000" "00000001"))),
]


if len(sys.argv) > 7:
    with open(sys.argv[7]) as f:
        # An empty attribute (a line with the NLRI alone) is sent as a present, empty one.
        objects = [(bytes.fromhex(line.split()[0]), bytes.fromhex("".join(line.split()[1:]))) for line in f if line.strip()]


def update(n, a):
    mp = struct.pack(">HBB", 16388, 71, 4) + socket.inet_aton(router_id) + b"\x00" + n
    attrs = attr(0x40, 1, b"\x00") + attr(0x40, 2, bytes([2, 1]) + struct.pack(">I", local_as)) + attr(0x90, 14, mp) + attr(0x80, 29, a)
    return msg(2, struct.pack(">H", 0) + struct.pack(">H", len(attrs)) + attrs)


eor = msg(2, struct.pack(">HH", 0, 6) + attr(0x80, 15, struct.pack(">HB", 16388, 71)))

passive = host.startswith("passive:")
if passive:
    host = host[len("passive:"):]
addr, port = (host.rsplit(":", 1)[0], int(host.rsplit(":", 1)[1])) if ":" in host else (host, 179)
if passive:
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((addr, port))
    lsock.listen(1)
    lsock.settimeout(secs)
    print("listening", flush=True)
    s, _ = lsock.accept()
    lsock.close()
else:
    s = socket.create_connection((addr, port), timeout=10)
s.sendall(msg(1, opn))
buf = b""
got_open = False
sent = False
last_keepalive = time.time()
deadline = time.time() + secs
s.settimeout(0.2)
with open(received, "wb") as rec:
    while time.time() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            data = None
        if data == b"":
            break
        if data:
            rec.write(data)
            buf += data
        while len(buf) >= 19:
            ln = struct.unpack(">H", buf[16:18])[0]
            if len(buf) < ln:
                break
            t = buf[18]
            buf = buf[ln:]
            if t == 1 and not got_open:
                got_open = True
                s.sendall(msg(4, b""))
            elif t == 4 and got_open and sent_file and not sent:
                for n, a in objects:
                    s.sendall(update(n, a))
                s.sendall(eor)
                with open(sent_file, "w") as f:
                    for n, a in objects:
                        f.write(n.hex() + " " + a.hex() + "\n")
                sent = True
        if got_open and time.time() - last_keepalive > 20:
            s.sendall(msg(4, b""))
            last_keepalive = time.time()
s.close()
