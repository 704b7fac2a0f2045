"""A loopback upstream for the plugin proxy tests: binds the address given, prints its port."""
import http.server
import json
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Upstream", "yes")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        received = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/json":
            self.send(200, json.dumps({"ok": "é"}).encode(), "application/json; charset=utf-8",
                      [("ETag", '"v1"'), ("Set-Cookie", "a=b")])
        elif path == "/image":
            self.send(200, bytes([0x89, 0x50, 0x4E, 0x47, 0xFF]), "image/png")
        elif path == "/latin1":
            self.send(200, b"caf\xe9", "text/plain")
        elif path == "/redirect":
            self.send(302, b"", "text/plain", [("Location", "http://127.0.0.1/")])
        elif path == "/echo":
            self.send(200, json.dumps({"method": self.command, "headers": dict(self.headers),
                                       "body": received.decode("utf-8", "replace")}).encode(),
                      "application/json")
        elif path.startswith("/size/"):
            self.send(200, b"x" * int(path[6:]), "application/octet-stream")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            time.sleep(40)
        else:
            self.send(404, b"missing", "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = http.server.ThreadingHTTPServer((sys.argv[1], 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
