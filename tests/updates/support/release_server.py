#!/usr/bin/env python3
"""A release server for the self-update tests.

Usage: release_server.py ROUTES.json REQUESTS.log [CERT.pem KEY.pem]

Answers every request from the routes file (read again for each request, so a
test may change it while the server runs): an object whose keys are paths and
whose values say what to answer:
  {"status": 200, "body": "text"} or {"file": "/path"}  the body
  {"redirect": "URL"}                                 a 302 to that address
  {"hang": true}                                      accept, never answer
  {"slow": 0.5}                                       one byte every 0.5 s
  {"truncate": N}                                     announce the whole body, send N bytes, close
  {"stall": N}                                        announce the whole body, send N bytes, then nothing
Unknown paths answer 404. Each request is appended to the log as one JSON
line (method, path, headers, body). The port goes to standard output.
"""
import http.server
import json
import ssl
import sys
import threading
import time

routes_path, log_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with log_lock, open(log_path, "a") as log:
            log.write(json.dumps({"method": method, "path": self.path,
                                  "headers": {k: v for k, v in self.headers.items()},
                                  "body": body}) + "\n")
        with open(routes_path) as f:
            route = json.load(f).get(self.path.split("?")[0])
        if route is None:
            return self.send(404, b"not found")
        if route.get("hang"):
            time.sleep(3600)
            return
        if "redirect" in route:
            self.send_response(302)
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        else:
            data = route.get("body", "").encode("utf-8")
        status = route.get("status", 200)
        if "slow" in route:
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(route["slow"])
            return
        if "truncate" in route or "stall" in route:
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:route.get("truncate", route.get("stall"))])
            self.wfile.flush()
            if "stall" in route:
                time.sleep(3600)
            self.close_connection = True
            return
        self.send(status, data)

    def send(self, status, data):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
