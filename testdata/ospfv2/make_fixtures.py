#!/usr/bin/env python3
"""Writes the hand-built OSPFv2 fixtures of this directory.

Every packet and LSA is assembled field by field from the protocol layouts, with
checksums and digests computed here by an implementation of their own (the
Fletcher checksum by its closed form, digests with hashlib/hmac), so the decoder
tests check the library against bytes it did not produce. Run it from anywhere:
    python3 testdata/ospfv2/make_fixtures.py
"""
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def ip(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def fletcher(lsa, offset=16):
    data = bytearray(lsa)
    data[offset:offset + 2] = b"\0\0"
    c0 = c1 = 0
    for b in data[2:]:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    length = len(data) - 2
    pos = offset - 2
    x = ((length - pos - 1) * c0 - c1) % 255
    if x <= 0:
        x += 255
    y = 510 - c0 - x
    if y > 255:
        y -= 255
    return (x << 8) | y


def lsa(age, options, ls_type, lsid, adv, seq, body):
    length = 20 + len(body)
    raw = bytearray(struct.pack(">HBBIIIHH", age, options, ls_type, lsid, adv, seq, 0, length) + body)
    struct.pack_into(">H", raw, 16, fletcher(raw))
    return bytes(raw)


def tlv(t, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", t, len(value)) + value + b"\0" * pad


def inet_checksum(packet):
    data = bytearray(packet)
    data[12:14] = b"\0\0"
    data[16:24] = b"\0" * 8
    if len(data) % 2:
        data += b"\0"
    s = 0
    for i in range(0, len(data), 2):
        s += (data[i] << 8) | data[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def packet(ptype, router, area, body, autype=0, auth=b"\0" * 8, checksum=True):
    length = 24 + len(body)
    raw = bytearray(struct.pack(">BBHIIHH", 2, ptype, length, router, area, 0, autype) + auth + body)
    if checksum:
        struct.pack_into(">H", raw, 12, inet_checksum(raw))
    return bytes(raw)


def crypto_packet(ptype, router, area, body, key_id, seq, digest_name, key):
    """A packet with cryptographic authentication and its digest appended."""
    dlen = {"md5": 16, "sha256": 32, "sha384": 48, "sha512": 64}[digest_name]
    auth = struct.pack(">HBBI", 0, key_id, dlen, seq)
    raw = packet(ptype, router, area, body, autype=2, auth=auth, checksum=False)
    if digest_name == "md5":
        k = key[:16].ljust(16, b"\0")
        digest = hashlib.md5(raw + k).digest()
    else:
        h = getattr(hashlib, digest_name)
        if len(key) > dlen:
            ko = h(key).digest()
        else:
            ko = key.ljust(dlen, b"\0")
        apad = bytes.fromhex("878FE1F3") * (dlen // 4)
        digest = hmac.new(ko, raw + apad, h).digest()
    return raw + digest


def hello_body(neighbors):
    b = struct.pack(">IHBBIII", ip("255.255.255.252"), 10, 0x02, 1, 40, 0, 0)
    for n in neighbors:
        b += struct.pack(">I", n)
    return b


R1, R2, R3 = ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")
AREA = ip("0.0.0.1")

# LSAs ---------------------------------------------------------------------------
router_body = struct.pack(">BBH", 0x03, 0, 3)  # B and E, 3 links
router_body += struct.pack(">IIBBH", R1, ip("192.168.1.2"), 1, 0, 10)  # p2p to 10.0.0.1
router_body += struct.pack(">IIBBH", ip("192.168.1.0"), ip("255.255.255.252"), 3, 0, 10)  # stub
router_body += struct.pack(">IIBBH", ip("192.168.9.1"), ip("192.168.9.2"), 2, 1, 20) + struct.pack(">BBH", 8, 0, 99)
LSA_ROUTER = lsa(12, 0x22, 1, R2, R2, 0x80000005, router_body)

LSA_NETWORK = lsa(30, 0x22, 2, ip("192.168.9.1"), R3, 0x80000002,
                  struct.pack(">IIII", ip("255.255.255.0"), R3, R2, R1))
LSA_SUMMARY = lsa(100, 0x22, 3, ip("172.16.0.0"), R2, 0x80000001,
                  struct.pack(">II", ip("255.255.0.0"), 0x0000007B))
LSA_ASBR = lsa(100, 0x22, 4, ip("10.9.9.9"), R2, 0x80000001, struct.pack(">II", 0, 0x00000040))
LSA_EXTERNAL = lsa(5, 0x22, 5, ip("203.0.113.0"), R2, 0x80000003,
                   struct.pack(">IBBHII", ip("255.255.255.0"), 0x80, 0x00, 0x0014, ip("10.0.0.9"), 0xCAFE))
LSA_NSSA = lsa(5, 0x08, 7, ip("198.51.100.0"), R3, 0x80000001,
               struct.pack(">IBBHII", ip("255.255.255.128"), 0x00, 0x00, 0x0007, ip("10.0.0.3"), 0))

# Router Information: informational capabilities, SR algorithms 0 and 1, SRGB
# 16000/8000 (label) and 100000/1000 (label), SRLB 15000/1000, node MSD 1=10.
ri = tlv(1, struct.pack(">I", 0x20000000))
ri += tlv(8, bytes([0, 1]))
ri += tlv(9, struct.pack(">I", 8000 << 8) + tlv(1, (16000).to_bytes(3, "big")))
ri += tlv(9, struct.pack(">I", 1000 << 8) + tlv(1, (100000).to_bytes(3, "big")))
ri += tlv(14, struct.pack(">I", 1000 << 8) + tlv(1, (15000).to_bytes(3, "big")))
ri += tlv(12, bytes([1, 10]))
LSA_RI = lsa(1, 0x42, 10, (4 << 24) | 0, R2, 0x80000001, ri)

# Extended Prefix: 10.0.0.2/32, N flag, Prefix-SID index 2 (algorithm 0), and an
# unknown sub-TLV 99 kept raw.
ep = struct.pack(">BBBB", 1, 32, 0, 0x40) + struct.pack(">I", R2)
ep += tlv(2, struct.pack(">BBBBI", 0x00, 0, 0, 0, 2))
ep += tlv(99, b"\xAA\xBB")
LSA_EXT_PREFIX = lsa(1, 0x42, 10, (7 << 24) | 1, R2, 0x80000001, tlv(1, ep))

# Extended Link: p2p link to 10.0.0.1 with an Adj-SID label 24001 (V and L), and a
# transit link with a LAN Adj-SID label 24002 to neighbour 10.0.0.3.
el1 = struct.pack(">BBHII", 1, 0, 0, R1, ip("192.168.1.2"))
el1 += tlv(2, struct.pack(">BBBB", 0x60, 0, 0, 0) + (24001).to_bytes(3, "big"))
el2 = struct.pack(">BBHII", 2, 0, 0, ip("192.168.9.1"), ip("192.168.9.2"))
el2 += tlv(3, struct.pack(">BBBBI", 0x60, 0, 0, 5, R3) + (24002).to_bytes(3, "big"))
LSA_EXT_LINK = lsa(1, 0x42, 10, (8 << 24) | 3, R2, 0x80000001, tlv(1, el1) + tlv(1, el2))

LSAS = {
    "lsa_router.bin": LSA_ROUTER,
    "lsa_network.bin": LSA_NETWORK,
    "lsa_summary.bin": LSA_SUMMARY,
    "lsa_asbr_summary.bin": LSA_ASBR,
    "lsa_external.bin": LSA_EXTERNAL,
    "lsa_nssa.bin": LSA_NSSA,
    "lsa_router_information.bin": LSA_RI,
    "lsa_extended_prefix.bin": LSA_EXT_PREFIX,
    "lsa_extended_link.bin": LSA_EXT_LINK,
}


def header_of(raw):
    return raw[:20]


# Packets ------------------------------------------------------------------------
PACKETS = {
    "hello.bin": packet(1, R2, AREA, hello_body([R1])),
    "hello_empty.bin": packet(1, R2, AREA, hello_body([])),
    "dbd_initial.bin": packet(2, R2, AREA, struct.pack(">HBBI", 1500, 0x42, 0x07, 0x12345678)),
    "dbd_headers.bin": packet(2, R2, AREA, struct.pack(">HBBI", 1500, 0x42, 0x03, 0x12345679)
                              + header_of(LSA_ROUTER) + header_of(LSA_NETWORK)),
    "lsr.bin": packet(3, R1, AREA, struct.pack(">III", 1, R2, R2) + struct.pack(">III", 2, ip("192.168.9.1"), R3)
                      + struct.pack(">III", 10, (4 << 24), R2)),
    "lsu.bin": packet(4, R2, AREA, struct.pack(">I", len(LSAS)) + b"".join(LSAS.values())),
    "lsack.bin": packet(5, R2, AREA, header_of(LSA_ROUTER) + header_of(LSA_EXTERNAL)),
    "hello_simple.bin": packet(1, R2, AREA, hello_body([R1]), autype=1, auth=b"secretpa"),
    "hello_md5.bin": crypto_packet(1, R2, AREA, hello_body([R1]), 7, 1000, "md5", b"lantix-test-key"),
    "hello_sha256.bin": crypto_packet(1, R2, AREA, hello_body([R1]), 3, 2000, "sha256", b"k" * 40),
    "hello_sha384.bin": crypto_packet(1, R2, AREA, hello_body([R1]), 4, 3000, "sha384", b"short"),
    "hello_sha512.bin": crypto_packet(1, R2, AREA, hello_body([R1]), 5, 4000, "sha512", bytes(range(100))),
}

for name, data in {**LSAS, **PACKETS}.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
