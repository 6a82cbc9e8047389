#!/usr/bin/env python3
"""A scripted account, sync and update service for the tests (loopback only).

Usage: account_service.py DIR [CERT KEY]
Listens on 127.0.0.1, a free port, over TLS when CERT and KEY are given, and
prints the port as its first output line. Everything it shares with the test
lives in DIR:
  requests.log  one line per request, appended before it is answered:
                METHOD PATH HEX(header lines "Name: value\\r\\n") HEX(body)
  faults.json   read on every request: a list of rules, the first that matches
                applies. Match: "path" (exact, or a prefix when it ends in "*"),
                optional "method". Effects: "hold" (wait until DIR/release
                exists, then go on), "redirect" (302 to that location),
                "status" with "body" (that answer), "cut" (the body stops
                short of its Content-Length), "stall" (part of the body, then
                silence), "no_cas" / "no_etag" (the normal answer without that
                header).
  feed.json     the body of GET /api/updates/latest?platform=linux
  files/NAME    served by GET /files/NAME
Accounts and documents are kept in memory: register/login give a token, the
sync documents carry quoted ETags, a store needs If-Match with the current tag
or If-None-Match: * for a new document (412 otherwise).
"""

import http.server
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import time

DIR = sys.argv[1]
LOCK = threading.Lock()
USERS = {}  # email -> password
TOKENS = {}  # token -> email
DOCS = {}  # (email, name) -> {"body": bytes, "version": int, "updated_at": str}


def load_json(name, default):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return default


def matching_rule(method, path):
    for rule in load_json("faults.json", []):
        want = rule.get("path", "")
        hit = path.startswith(want[:-1]) if want.endswith("*") else path == want
        if hit and rule.get("method", method) == method:
            return rule
    return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        lines = "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        with LOCK, open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write("%s %s %s %s\n" % (self.command, self.path, lines.encode().hex(), body.hex()))

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def account(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return TOKENS.get(auth[len("Bearer "):])

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        rule = matching_rule(self.command, self.path)
        if rule.get("hold"):
            release = os.path.join(DIR, "release")
            for _ in range(2000):
                if os.path.exists(release):
                    break
                time.sleep(0.01)
        if "redirect" in rule:
            return self.answer(302, b"", [("Location", rule["redirect"])])
        if rule.get("cut") or rule.get("stall"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.send_header("X-Sync-CAS", "1")
            self.send_header("ETag", '"cut"')
            self.end_headers()
            self.wfile.write(b"[" + b" " * 99)
            self.wfile.flush()
            if rule.get("stall"):
                time.sleep(30)
            self.close_connection = True
            return
        if "status" in rule:
            headers = [] if rule.get("no_cas") else [("X-Sync-CAS", "1")]
            return self.answer(rule["status"], rule.get("body", "").encode(), headers)
        self.route(body, rule)

    def route(self, body, rule):
        path = self.path
        if self.command == "POST" and path in ("/api/user/register", "/api/user/login"):
            try:
                creds = json.loads(body.decode("utf-8"))
                email, password = creds["email"], creds["password"]
            except (ValueError, KeyError, TypeError):
                return self.answer(400, b"bad credentials document")
            with LOCK:
                if path.endswith("register"):
                    if email in USERS:
                        return self.answer(409, b"account exists")
                    USERS[email] = password
                elif USERS.get(email) != password:
                    return self.answer(401, b"wrong e-mail or password")
                token = "tok-" + secrets.token_hex(16)
                TOKENS[token] = email
            return self.answer(200, token.encode())
        if path in ("/api/user/logout", "/api/user/account"):
            with LOCK:
                email = self.account()
                if email is None:
                    return self.answer(401)
                if self.command == "POST" and path.endswith("logout"):
                    TOKENS.pop(self.headers["Authorization"][len("Bearer "):], None)
                elif self.command == "DELETE" and path.endswith("account"):
                    USERS.pop(email, None)
                    for t in [t for t, e in TOKENS.items() if e == email]:
                        del TOKENS[t]
                else:
                    return self.answer(405)
            return self.answer(200)
        if path.startswith("/api/user/sync/"):
            return self.sync(path[len("/api/user/sync/"):], body, rule)
        if self.command == "GET" and path == "/api/updates/latest?platform=linux":
            feed = load_json("feed.json", None)
            if feed is None:
                return self.answer(404)
            return self.answer(200, json.dumps(feed).encode())
        if self.command == "GET" and path.startswith("/files/"):
            return self.send_file(os.path.join(DIR, "files", path[len("/files/"):]))
        return self.answer(404)

    def sync(self, name, body, rule):
        with LOCK:
            email = self.account()
            if email is None:
                return self.answer(401, b"not signed in")
            key = (email, name)
            doc = DOCS.get(key)
            headers = [] if rule.get("no_cas") else [("X-Sync-CAS", "1")]
            if self.command == "GET":
                if doc is None:
                    return self.answer(404, b"", headers)
                if not rule.get("no_etag"):
                    headers.append(("ETag", '"v%d"' % doc["version"]))
                headers.append(("X-Updated-At", doc["updated_at"]))
                return self.answer(200, doc["body"], headers)
            if self.command != "PUT":
                return self.answer(405)
            if self.headers.get("If-None-Match") == "*":
                if doc is not None:
                    return self.answer(412, b"document exists")
            elif "If-Match" in self.headers:
                if doc is None or self.headers["If-Match"] != '"v%d"' % doc["version"]:
                    return self.answer(412, b"version changed")
            else:
                return self.answer(428, b"conditional write required")
            version = (doc["version"] if doc else 0) + 1
            DOCS[key] = {"body": body, "version": version,
                         "updated_at": self.headers.get("X-Updated-At", "0")}
            return self.answer(200)

    def send_file(self, path):
        try:
            f = open(path, "rb")
        except OSError:
            return self.answer(404)
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate holds up no one else.
        if self.context is not None:
            request = self.context.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(sys.argv[2], sys.argv[3])
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
