#!/usr/bin/env python3
"""Writes the hand-built OSPFv3 fixtures of this directory.

Every LSA carries a Fletcher checksum computed here; every packet is sent once
through the kernel (a raw IPv6 socket of protocol 89 from ::1 to ::1 with the
kernel's checksum offload at offset 12) and written as the kernel delivered it, so
the packet checksums come from an implementation other than ours.

Run as root (raw sockets): python3 testdata/ospfv3/make_fixtures.py
"""
import ipaddress
import os
import socket
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
IPV6_CHECKSUM = 7


def rid(text):
    return int(ipaddress.IPv4Address(text))


def fletcher(lsa, off=16):
    data = bytearray(lsa[2:])
    pos = off - 2
    data[pos] = data[pos + 1] = 0
    c0 = c1 = 0
    for b in data:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    x = ((len(data) - pos - 1) * c0 - c1) % 255
    if x <= 0:
        x += 255
    y = 510 - c0 - x
    if y > 255:
        y -= 255
    return (x << 8) | y


def check_fletcher(lsa):
    c0 = c1 = 0
    for b in lsa[2:]:
        c0 = (c0 + b) % 255
        c1 = (c1 + c0) % 255
    assert c0 == 0 and c1 == 0


def lsa(age, ls_type, lsid, adv, seq, body):
    length = 20 + len(body)
    raw = bytearray(struct.pack('!HHIIIHH', age, ls_type, lsid, adv, seq, 0, length) + body)
    struct.pack_into('!H', raw, 16, fletcher(raw))
    check_fletcher(raw)
    return bytes(raw)


def prefix(text, options, field):
    net = ipaddress.IPv6Network(text, strict=False)
    words = (net.prefixlen + 31) // 32
    return struct.pack('!BBH', net.prefixlen, options, field) + net.network_address.packed[:words * 4]


def u24(v):
    return v.to_bytes(3, 'big')


LSAS = {
    'router': lsa(100, 0x2001, 0, rid('10.0.0.1'), 0x80000005,
                  bytes([0x03]) + u24(0x000113) +
                  struct.pack('!BBHIII', 1, 0, 10, 5, 7, rid('10.0.0.2')) +
                  struct.pack('!BBHIII', 2, 0, 20, 6, 6, rid('10.0.0.3'))),
    'network': lsa(200, 0x2002, 6, rid('10.0.0.3'), 0x80000002,
                   bytes([0]) + u24(0x000033) +
                   struct.pack('!III', rid('10.0.0.3'), rid('10.0.0.1'), rid('10.0.0.4'))),
    'intra_area_prefix': lsa(300, 0x2009, 0, rid('10.0.0.1'), 0x80000003,
                             struct.pack('!HHII', 3, 0x2001, 0, rid('10.0.0.1')) +
                             prefix('2001:db8:0:12::/64', 0x00, 10) +
                             prefix('2001:db8::1/128', 0x02, 0) +
                             prefix('2001:db8:ab::/48', 0x01, 5)),
    'link': lsa(10, 0x0008, 5, rid('10.0.0.1'), 0x80000001,
                bytes([1]) + u24(0x000013) + ipaddress.IPv6Address('fe80::1').packed +
                struct.pack('!I', 1) + prefix('2001:db8:0:12::/64', 0x00, 0)),
    'inter_area_prefix': lsa(20, 0x2003, 1, rid('10.0.0.1'), 0x80000001,
                             bytes([0]) + u24(30) + prefix('2001:db8:100::/40', 0x00, 0)),
    'inter_area_router': lsa(30, 0x2004, 2, rid('10.0.0.1'), 0x80000001,
                             bytes([0]) + u24(0x000013) + bytes([0]) + u24(40) +
                             struct.pack('!I', rid('192.0.2.9'))),
    'as_external': lsa(40, 0x4005, 3, rid('10.0.0.2'), 0x80000001,
                       bytes([0x07]) + u24(100) + prefix('2001:db8:200::/56', 0x00, 0) +
                       ipaddress.IPv6Address('2001:db8::ff').packed + struct.pack('!I', 0xdeadbeef)),
    'nssa': lsa(50, 0x2007, 4, rid('10.0.0.2'), 0x80000001,
                bytes([0x00]) + u24(50) + prefix('2001:db8:300::/64', 0x08, 0x2001) +
                struct.pack('!I', 7)),
}
ORDER = ['router', 'network', 'intra_area_prefix', 'link', 'inter_area_prefix',
         'inter_area_router', 'as_external', 'nssa']


def packet(ptype, router_id, body):
    hdr = struct.pack('!BBHIIHBB', 3, ptype, 16 + len(body), router_id, 0, 0, 0, 0)
    pkt = hdr + body
    r = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 89)
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, 89)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_CHECKSUM, 12)
    s.sendto(pkt, ('::1', 0))
    r.settimeout(2)
    while True:
        data, _ = r.recvfrom(65535)
        if data[:2] == pkt[:2] and data[4:12] == pkt[4:12]:
            return data


def header_of(raw):
    return raw[:20]


PACKETS = {
    'hello': packet(1, rid('10.0.0.2'),
                    struct.pack('!IB', 7, 1) + u24(0x000013) + struct.pack('!HHIII', 10, 40, 0, 0, rid('10.0.0.1'))),
    'dbd': packet(2, rid('10.0.0.2'),
                  bytes([0]) + u24(0x000013) + struct.pack('!HBBI', 1500, 0, 0x07, 0x12345678) +
                  header_of(LSAS['router']) + header_of(LSAS['network'])),
    'lsr': packet(3, rid('10.0.0.2'),
                  struct.pack('!HHII', 0, 0x2001, 0, rid('10.0.0.1')) +
                  struct.pack('!HHII', 0, 0x2002, 6, rid('10.0.0.3'))),
    'lsu': packet(4, rid('10.0.0.2'),
                  struct.pack('!I', len(ORDER)) + b''.join(LSAS[n] for n in ORDER)),
    'lsack': packet(5, rid('10.0.0.2'), b''.join(header_of(LSAS[n]) for n in ORDER)),
}

for name, raw in LSAS.items():
    with open(os.path.join(HERE, 'lsa_' + name + '.bin'), 'wb') as f:
        f.write(raw)
for name, raw in PACKETS.items():
    with open(os.path.join(HERE, name + '.bin'), 'wb') as f:
        f.write(raw)
print('wrote', len(LSAS), 'LSAs and', len(PACKETS), 'packets')
