#!/usr/bin/env python3
"""Copies the distinct OSPFv3 packets and LSAs of the frr lab captures
(testdata/frr/ospfv3-*.pcap) into seeds/ as fuzzing seeds: seeds/packet/<type>-<n>.bin
and seeds/lsa/<lstype>-<n>.bin. Run after the captures change."""
import glob
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def packets(path):
    f = open(path, 'rb').read()
    pos = 24
    while pos + 16 <= len(f):
        _, _, cap, _ = struct.unpack('<IIII', f[pos:pos + 16])
        pos += 16
        frame = f[pos:pos + cap]
        pos += cap
        if frame[12:14] == b'\x86\xdd' and frame[20] == 89:
            yield frame[54:54 + struct.unpack('!H', frame[18:20])[0]]


seen = set()
counts = {}
for d in ('packet', 'lsa'):
    os.makedirs(os.path.join(HERE, 'seeds', d), exist_ok=True)


def write(kind, name, data):
    h = hashlib.sha1(data).hexdigest()
    if h in seen:
        return
    seen.add(h)
    n = counts.get((kind, name), 0)
    if n >= 6:  # a few of each kind are enough to seed
        return
    counts[(kind, name)] = n + 1
    with open(os.path.join(HERE, 'seeds', kind, '%s-%d.bin' % (name, n)), 'wb') as out:
        out.write(data)


for path in sorted(glob.glob(os.path.join(ROOT, 'testdata', 'frr', 'ospfv3-*.pcap'))):
    for p in packets(path):
        write('packet', {1: 'hello', 2: 'dbd', 3: 'lsr', 4: 'lsu', 5: 'lsack'}.get(p[1], 'other'), p)
        if p[1] == 4:
            o = 20
            for _ in range(struct.unpack('!I', p[16:20])[0]):
                length = struct.unpack('!H', p[o + 18:o + 20])[0]
                write('lsa', '%04x' % struct.unpack('!H', p[o + 2:o + 4])[0], p[o:o + length])
                o += length
print(sum(counts.values()), 'seeds')
