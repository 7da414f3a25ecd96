#!/usr/bin/env python3
"""Records the first BMP session that connects to 127.0.0.1:PORT into OUT, byte for
byte, until the file STOP appears (or the exporter closes the session)."""
import os
import socket
import sys

port, out, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1)
srv.settimeout(0.2)
conn = None
while conn is None:
    if os.path.exists(stop):
        sys.exit(0)
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        pass
conn.settimeout(0.2)
with open(out, "wb") as f:
    while not os.path.exists(stop):
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        f.write(data)
        f.flush()
conn.close()
