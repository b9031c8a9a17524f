#!/usr/bin/env python3
"""A fake update host for the tests: serves the files of one folder on loopback.

Usage: fake_update_host.py FOLDER. Prints the port it listens on as its first line.
GET /NAME answers FOLDER/NAME (404 when missing). While FOLDER/NAME.hold exists the answer
waits, so a test can watch the updater in the middle of a step. Every request is appended to
FOLDER/requests.log as "PATH ACCEPT".
"""
import http.server
import os
import sys
import time

folder = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.lstrip("/").split("?")[0]
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(f"/{name} {self.headers.get('Accept', '')}\n")
        path = os.path.join(folder, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            self.send_error(404)
            return
        while os.path.exists(path + ".hold"):
            time.sleep(0.02)
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
