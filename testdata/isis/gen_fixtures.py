#!/usr/bin/env python3
"""Builds the hand-made IS-IS PDUs of this directory from their field values.

The encoder here is written independently of the C++ library (its checksum is found
by search, its digests come from Python's hmac module), so that the library's tests
check the C++ codecs against a second encoding of the same PDUs. Run it from this
directory; it rewrites every .bin file. The expected values are spelled out in
internal/isis/fixtures_test.cpp.
"""
import hashlib
import hmac
import ipaddress
import struct

COLLECTOR = bytes.fromhex("192168001001")
ROUTER = bytes.fromhex("192168002002")
PEER3 = bytes.fromhex("192168003003")


def tlv(t, v):
    assert len(v) <= 255
    return bytes([t, len(v)]) + v


def v4(s):
    return ipaddress.IPv4Address(s).packed


def v6(s):
    return ipaddress.IPv6Address(s).packed


def common(li, ptype, max_area=0):
    return bytes([0x83, li, 1, 0, ptype, 1, 0, max_area])


def sums(data):
    c0 = c1 = 0
    for b in data:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    return c0, c1


def set_checksum(pdu):
    """Finds by search the two bytes at offset 24 that zero both sums over 12..end."""
    pdu = bytearray(pdu)
    for x in range(1, 256):
        for y in range(1, 256):
            pdu[24], pdu[25] = x, y
            if sums(pdu[12:]) == (0, 0):
                return bytes(pdu)
    raise RuntimeError("no checksum")


def lsp(level, lifetime, lsp_id, seq, flags, tlvs):
    body = b"".join(tlvs)
    length = 27 + len(body)
    pdu = common(27, 18 if level == 1 else 20) + struct.pack(">HH", length, lifetime) + lsp_id + \
        struct.pack(">IHB", seq, 0, flags) + body
    return set_checksum(pdu)


def sign(pdu, kind, key, key_id=0):
    """Appends TLV 10 as the authentication RFCs describe and fixes length/checksum."""
    pdu = bytearray(pdu)
    ptype = pdu[4] & 0x1F
    if kind == "md5":
        auth = bytes([10, 17, 54]) + bytes(16)
        digest_at = len(pdu) + 3
        mod = hashlib.md5
    else:
        auth = bytes([10, 35, 3]) + struct.pack(">H", key_id) + bytes(32)
        digest_at = len(pdu) + 5
        mod = hashlib.sha256
    pdu += auth
    len_at = 17 if ptype in (15, 16, 17) else 8
    struct.pack_into(">H", pdu, len_at, len(pdu))
    is_lsp = ptype in (18, 20)
    work = bytearray(pdu)
    if is_lsp:
        work[10:12] = b"\0\0"
        work[24:26] = b"\0\0"
    digest = hmac.new(key, bytes(work), mod).digest()
    pdu[digest_at:digest_at + len(digest)] = digest
    if is_lsp:
        pdu[24:26] = b"\0\0"
        return set_checksum(bytes(pdu))
    return bytes(pdu)


def p2p_iih(circuit_type, source, hold, circuit_id, tlvs):
    body = b"".join(tlvs)
    length = 20 + len(body)
    return common(20, 17) + bytes([circuit_type]) + source + struct.pack(">HHB", hold, length, circuit_id) + body


def snp_entries(entries):
    out = b""
    for i in range(0, len(entries), 15):
        chunk = entries[i:i + 15]
        out += tlv(9, b"".join(struct.pack(">H", lt) + lid + struct.pack(">IH", seq, ck) for lt, lid, seq, ck in chunk))
    return out


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


area = tlv(1, bytes([3, 0x49, 0x00, 0x01]))
protocols = tlv(129, bytes([0xCC, 0x8E]))

# Point-to-point IIHs from the router: three-way Initializing naming the collector,
# and one without TLV 240.
write("p2p_iih_3way.bin", p2p_iih(2, ROUTER, 30, 5, [
    area, tlv(129, bytes([0xCC])), tlv(132, v4("10.254.0.2")),
    tlv(240, bytes([1]) + struct.pack(">I", 5) + COLLECTOR + struct.pack(">I", 1))]))
write("p2p_iih_no3way.bin", p2p_iih(3, ROUTER, 9, 1, [area, tlv(132, v4("10.254.0.2"))]))

# A level-2 LSP carrying every TLV the decoders read.
structure = tlv(1, bytes([32, 16, 16, 0]))
endx = bytes([0, 0, 0]) + struct.pack(">H", 5) + v6("fc00:0:2:e001::") + bytes([len(structure)]) + structure
is_subs = tlv(4, struct.pack(">II", 7, 9)) + tlv(31, bytes([0x30, 0]) + (24001).to_bytes(3, "big")) + tlv(43, endx)
ext_is = ROUTER[:0] + COLLECTOR + b"\0" + (10).to_bytes(3, "big") + bytes([len(is_subs)]) + is_subs + \
    PEER3 + b"\x01" + (20).to_bytes(3, "big") + b"\0"
prefix_sid_v4 = tlv(3, bytes([0x40, 0]) + struct.pack(">I", 2))
ext_ip = struct.pack(">I", 0) + bytes([0x40 | 32]) + v4("10.0.0.2") + bytes([len(prefix_sid_v4)]) + prefix_sid_v4 + \
    struct.pack(">I", 10) + bytes([0x80 | 24]) + v4("10.1.2.0")[:3]
prefix_sid_v6 = tlv(3, bytes([0x40, 0]) + struct.pack(">I", 102))
ipv6_reach = struct.pack(">I", 0) + bytes([0x20, 128]) + v6("2001:db8::2") + bytes([len(prefix_sid_v6)]) + \
    prefix_sid_v6 + struct.pack(">I", 10) + bytes([0x40, 64]) + v6("2001:db8:12::")[:8]
cap_subs = tlv(2, bytes([0xC0]) + (8000).to_bytes(3, "big") + tlv(1, (16000).to_bytes(3, "big"))) + \
    tlv(19, bytes([0, 1])) + \
    tlv(22, bytes([0]) + (1000).to_bytes(3, "big") + tlv(1, (15000).to_bytes(3, "big"))) + \
    tlv(23, bytes([1, 10, 41, 6, 44, 3])) + tlv(25, struct.pack(">H", 0x4000))
router_cap = v4("10.0.0.2") + b"\0" + cap_subs
end_sid = bytes([0]) + struct.pack(">H", 1) + v6("fc00:0:2::") + bytes([len(structure)]) + structure
loc_subs = tlv(5, end_sid) + tlv(4, bytes([0x40]))
locator = struct.pack(">H", 0) + struct.pack(">IBBB", 0, 0x80, 0, 48) + v6("fc00:0:2::")[:6] + \
    bytes([len(loc_subs)]) + loc_subs
lan_endx = COLLECTOR + bytes([0, 0, 0]) + struct.pack(">H", 6) + v6("fc00:0:2:e002::") + b"\0"
mt_is_subs = tlv(44, lan_endx)
mt_is = struct.pack(">H", 2) + COLLECTOR + b"\0" + (10).to_bytes(3, "big") + bytes([len(mt_is_subs)]) + mt_is_subs
mt_ip = struct.pack(">H", 2) + struct.pack(">I", 5) + bytes([16]) + v4("10.2.0.0")[:2]
mt_ipv6 = struct.pack(">H", 2) + struct.pack(">I", 5) + bytes([0, 48]) + v6("2001:db8:2::")[:6]
full = lsp(2, 1199, ROUTER + b"\0\0", 0x2A, 0x03, [
    area, protocols, tlv(137, b"r2"), tlv(134, v4("10.0.0.2")), tlv(132, v4("10.254.0.2")),
    tlv(232, v6("2001:db8::2")), tlv(140, v6("2001:db8::2")), tlv(22, ext_is), tlv(135, ext_ip),
    tlv(236, ipv6_reach), tlv(242, router_cap), tlv(27, locator), tlv(222, mt_is), tlv(235, mt_ip),
    tlv(237, mt_ipv6)])
write("lsp_l2_full.bin", full)

# A level-1 fragment signed with HMAC-MD5 (key "isis-md5-key").
md5 = lsp(1, 1000, ROUTER + b"\0\x01", 7, 0x01, [area, tlv(137, b"r2")])
write("lsp_l1_md5.bin", sign(md5, "md5", b"isis-md5-key"))

# An IIH signed with HMAC-SHA-256, key ID 7 (key "isis-sha-key").
iih = p2p_iih(2, ROUTER, 30, 5, [area, tlv(240, bytes([2]) + struct.pack(">I", 5))])
write("p2p_iih_sha256.bin", sign(iih, "sha256", b"isis-sha-key", 7))

# A purge of the router's LSP.
write("lsp_l2_purge.bin", lsp(2, 0, ROUTER + b"\0\0", 0x2B, 0x03, []))

# A level-2 CSNP over the whole LSP-ID space with 20 entries (a TLV 9 of 15 and one of 5).
entries = [(1200 - i, bytes.fromhex("1921680020%02x" % i) + b"\0\0", 100 + i, 0x1000 + i) for i in range(20)]
write("csnp_l2.bin", (lambda body: common(33, 25) + struct.pack(">H", 33 + len(body)) + ROUTER + b"\0" +
                      bytes(8) + b"\xff" * 8 + body)(snp_entries(entries)))

# A level-2 PSNP from the router asking for two LSPs.
req = [(0, COLLECTOR + b"\0\0", 1, 0), (0, PEER3 + b"\x01\0", 9, 0xBEEF)]
write("psnp_l2.bin", (lambda body: common(17, 27) + struct.pack(">H", 17 + len(body)) + ROUTER + b"\0" + body)(
    snp_entries(req)))

# TLV values alone, as seeds for the TLV decoder fuzz targets (tlv_<type>.bin).
import os
os.makedirs("tlvs", exist_ok=True)
for t, v in [(22, ext_is), (222, mt_is), (135, ext_ip), (236, ipv6_reach), (242, router_cap), (27, locator),
             (235, mt_ip), (237, mt_ipv6), (240, bytes([1]) + struct.pack(">I", 5) + COLLECTOR + struct.pack(">I", 1)),
             (1, bytes([3, 0x49, 0x00, 0x01]))]:
    write("tlvs/tlv_%d.bin" % t, v)
