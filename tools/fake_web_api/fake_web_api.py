#!/usr/bin/env python3
"""A loopback fake of the product's web API for tests and demos (standard library only).

It serves every path the desktop uses ("/auth/start", "/auth/exchange", "/me", "/auth/refresh",
"/auth/logout", "/telemetry/events") with a small model of an account service, takes scripted
answers that replace the model's, and records every request. Control paths, under "/_fake/":

  POST /_fake/script    {"path": "/me", "status": 401, "body": "...", "delay_ms": 0, "times": 1}
                        queues an answer for the path ("body" is sent as given; "json" is dumped)
                        ("hold": true keeps the answer until the next POST /_fake/release)
  POST /_fake/complete  {"name": "Ada", "provider": "google"}: the user finishes the sign-in of the
                        latest state in the browser; its exchange then answers a session
  GET  /_fake/requests  every request so far: method, path, headers (lower-case names) and the
                        body's exact bytes as base64
  GET  /_fake/state     the current token pair and user
  POST /_fake/expire_access  the access token held is refused from now on (the refresh works)
  POST /_fake/reset     forgets requests, scripts and the account

Started as `fake_web_api.py [--port N]`; its first line on standard output is "listening PORT".
Point the program at it with CORVALIN_API_URL=http://127.0.0.1:PORT.
"""

import argparse
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGN_IN_HOSTS = {"google": "accounts.google.com", "apple": "appleid.apple.com"}


class Model:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.requests = []
        self.scripts = {}  # path -> list of answers
        self.states = {}  # state -> user once completed, None while waiting
        self.latest_state = None
        self.user = None
        self.pair = None
        self.generation = 0
        self.held = threading.Event()  # set (and replaced) by /_fake/release

    def new_pair(self):
        self.generation += 1
        self.pair = {"accessToken": "access-%d" % self.generation, "refreshToken": "refresh-%d" % self.generation}
        return dict(self.pair)


MODEL = Model()


def dumps(value):
    return json.dumps(value, separators=(",", ":")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # nothing on stderr
        pass

    def answer(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self.handle_request("GET")

    def do_POST(self):
        self.handle_request("POST")

    def handle_request(self, method):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_fake/"):
            return self.control(method, path, body)
        with MODEL.lock:
            MODEL.requests.append({
                "method": method,
                "path": self.path,
                "headers": {name.lower(): value for name, value in self.headers.items()},
                "body": base64.b64encode(body).decode(),
            })
            queued = MODEL.scripts.get(path)
            script = None
            if queued:
                script = queued[0]
                script["times"] = script.get("times", 1) - 1
                if script["times"] <= 0:
                    queued.pop(0)
        if script is not None:
            if script.get("hold"):
                script["release"].wait(30)
            if script.get("delay_ms"):
                time.sleep(script["delay_ms"] / 1000)
            payload = script.get("body")
            if payload is None and "json" in script:
                payload = json.dumps(script["json"], separators=(",", ":"))
            if isinstance(payload, str):
                payload = payload.encode()
            if script.get("repeat_bytes"):
                payload = b"x" * int(script["repeat_bytes"])
            try:
                return self.answer(int(script.get("status", 200)), payload or b"")
            except (BrokenPipeError, ConnectionResetError):
                return None
        return self.model_answer(method, path, body)

    def model_answer(self, method, path, body):
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return self.answer(400)
        with MODEL.lock:
            if path == "/auth/start" and method == "POST":
                provider, state = data.get("provider"), data.get("state")
                if provider not in SIGN_IN_HOSTS or not isinstance(state, str):
                    return self.answer(400)
                MODEL.states[state] = None
                MODEL.latest_state = state
                url = "https://%s/signin?state=%s" % (SIGN_IN_HOSTS[provider], state)
                return self.answer(200, dumps({"url": url}))
            if path == "/auth/exchange" and method == "POST":
                state = data.get("state")
                if state not in MODEL.states:
                    return self.answer(400)
                user = MODEL.states[state]
                if user is None:
                    return self.answer(202)
                del MODEL.states[state]
                MODEL.user = user
                return self.answer(200, dumps(dict({"user": user}, **MODEL.new_pair())))
            if path == "/me" and method == "GET":
                bearer = self.headers.get("authorization", "")
                if MODEL.pair is None or bearer != "Bearer " + MODEL.pair["accessToken"]:
                    return self.answer(401)
                return self.answer(200, dumps(MODEL.user))
            if path == "/auth/refresh" and method == "POST":
                if MODEL.pair is None or data.get("refreshToken") != MODEL.pair["refreshToken"]:
                    return self.answer(401)
                return self.answer(200, dumps(dict({"user": MODEL.user}, **MODEL.new_pair())))
            if path == "/auth/logout" and method == "POST":
                if MODEL.pair is not None and data.get("refreshToken") == MODEL.pair["refreshToken"]:
                    MODEL.pair = None
                return self.answer(204)
            if path == "/telemetry/events" and method == "POST":
                return self.answer(202)
        return self.answer(404)

    def control(self, method, path, body):
        data = json.loads(body) if body else {}
        with MODEL.lock:
            if path == "/_fake/script" and method == "POST":
                if data.get("hold"):
                    data["release"] = MODEL.held  # a later hold waits for a later release
                MODEL.scripts.setdefault(data["path"], []).append(data)
                return self.answer(204)
            if path == "/_fake/complete" and method == "POST":
                if MODEL.latest_state is None:
                    return self.answer(409)
                MODEL.states[MODEL.latest_state] = {"name": data.get("name", "Ada"), "provider": data.get("provider", "google")}
                return self.answer(204)
            if path == "/_fake/requests" and method == "GET":
                return self.answer(200, dumps(MODEL.requests))
            if path == "/_fake/state" and method == "GET":
                return self.answer(200, dumps({"pair": MODEL.pair, "user": MODEL.user}))
            if path == "/_fake/expire_access" and method == "POST":
                # The next "/me" is refused; the refresh token still works.
                if MODEL.pair is not None:
                    MODEL.pair["accessToken"] += "-expired"
                return self.answer(204)
            if path == "/_fake/release" and method == "POST":
                MODEL.held.set()
                MODEL.held = threading.Event()
                return self.answer(204)
            if path == "/_fake/reset" and method == "POST":
                MODEL.reset()
                return self.answer(204)
        return self.answer(404)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    arguments = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", arguments.port), Handler)
    server.daemon_threads = True
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
