#!/usr/bin/python3
"""A webhook receiver for the alert tests: records every request as one JSON line
(method, path, headers, body) and answers by path: /ok* 200, /notfound 404,
/redirect 302 (to /ok), /error 500 with a 300-byte body, /hang never answers. Prints "ready" once listening."""
import http.server
import json
import sys
import threading
import time

addr, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        entry = {"method": "POST", "path": self.path, "headers": dict(self.headers.items()),
                 "body": body, "at": time.time()}
        with lock, open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if self.path.startswith("/hang"):
            time.sleep(120)
            return
        if self.path.startswith("/notfound"):
            code, extra = 404, {}
        elif self.path.startswith("/redirect"):
            code, extra = 302, {"Location": "/ok"}
        else:
            code, extra = 200, {}
        payload = b"receiver body that the client must discard"
        if self.path.startswith("/error"):
            code, payload = 500, b"E" * 200 + b"F" * 100
        self.send_response(code)
        for k, v in extra.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = http.server.ThreadingHTTPServer((addr, port), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
