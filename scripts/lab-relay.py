#!/usr/bin/python3
"""Relays TCP connections made inside a network namespace to an address of the host's.

Usage: lab-relay.py NAMESPACE_PATH LISTEN_PORT TARGET_HOST TARGET_PORT

The listening socket is opened on 127.0.0.1:LISTEN_PORT inside the namespace (entered
only for that), every accepted connection is joined to a new connection to
TARGET_HOST:TARGET_PORT made from the host's namespace. Prints "relay ready" once it
listens; ends on SIGTERM.
"""
import ctypes, os, selectors, signal, socket, sys, threading

CLONE_NEWNET = 0x40000000
ns_path, listen_port, host, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

libc = ctypes.CDLL("libc.so.6", use_errno=True)
own = os.open("/proc/self/ns/net", os.O_RDONLY)
target = os.open(ns_path, os.O_RDONLY)
if libc.setns(target, CLONE_NEWNET) != 0:
    sys.exit("setns %s: %s" % (ns_path, os.strerror(ctypes.get_errno())))
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", listen_port))
listener.listen(16)
if libc.setns(own, CLONE_NEWNET) != 0:
    sys.exit("setns back: %s" % os.strerror(ctypes.get_errno()))
os.close(own)
os.close(target)
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
print("relay ready", flush=True)


def pump(a, b):
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ, b)
    sel.register(b, selectors.EVENT_READ, a)
    try:
        while True:
            for key, _ in sel.select():
                data = key.fileobj.recv(65536)
                if not data:
                    return
                key.data.sendall(data)
    except OSError:
        pass
    finally:
        a.close()
        b.close()


while True:
    conn, _ = listener.accept()
    try:
        up = socket.create_connection((host, port), timeout=10)
        up.settimeout(None)
    except OSError:
        conn.close()
        continue
    threading.Thread(target=pump, args=(conn, up), daemon=True).start()
