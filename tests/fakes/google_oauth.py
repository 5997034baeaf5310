#!/usr/bin/python3
"""A stand-in for Google's OAuth 2.0 token endpoint and user-info service.

    google_oauth.py PORT

Listens on 127.0.0.1:PORT (0: a port the kernel picks) and then writes the
port it listens on to the file "port" in the working directory. POST /token
is the authorization-code grant: it checks the grant type, the client id and
secret and the redirect address (CLIENT_ID, CLIENT_SECRET, REDIRECT_URI below),
and answers an access token for a known code, or an OAuth error. GET /userinfo checks the bearer token and
answers the profile scripted for it; GET and POST /silent never answer. Every request
is appended as one JSON line to requests.log in the working directory.
"""
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENT_ID = "fake-client"
CLIENT_SECRET = "fake-secret"
REDIRECT_URI = "http://127.0.0.1/api/v1/public/auth/google/callback"


def profile(ident, email, verified=True, picture="https://img.test/1.png", locale="en"):
    return {"id": ident, "email": email, "verified_email": verified, "name": "Gia Oogle",
            "given_name": "Gia", "family_name": "Oogle", "picture": picture, "locale": locale}


# code -> (access token, what /userinfo answers for it: (status, body) or None to stay silent)
SCRIPT = {
    "new": ("t-new", (200, profile("g-100", "new@google.test"))),
    "again": ("t-again", (200, profile("g-100", "new@google.test", picture="https://img.test/2.png"))),
    "unconfirmed": ("t-unconfirmed", (200, profile("g-200", "unconfirmed@shop.test"))),
    "confirmed": ("t-confirmed", (200, profile("g-300", "confirmed@shop.test"))),
    "unverified": ("t-unverified", (200, profile("g-400", "unverified@google.test", verified=False))),
    "refused-profile": ("t-refused", (401, {"error": {"code": 401, "message": "Invalid Credentials"}})),
    "not-json": ("t-not-json", (200, "<html>oops</html>")),
    "victim": ("t-victim", (200, profile("g-500", "victim@shop.test"))),
    "blocked": ("t-blocked", (200, profile("g-600", "blocked@shop.test"))),
    "no-id": ("t-no-id", (200, {k: v for k, v in profile("", "noid@google.test").items() if k != "id"})),
    "no-email": ("t-no-email", (200, profile("g-700", ""))),
    "accent": ("t-accent", (200, profile("g-800", "\u00e1nn@shop.test"))),
    "angle": ("t-angle", (200, profile("g-900", "x@shop.test> NOTIFY=NEVER"))),
    "squat-victim": ("t-squat-victim", (200, profile("g-1001", "victim@squat.test", locale="pl-PL"))),
    "race": ("t-race", (200, profile("g-1002", "race@squat.test"))),
}
TOKENS = {token: answer for token, answer in SCRIPT.values()}
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **fields):
        with LOG_LOCK, open("requests.log", "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, **fields}) + "\n")

    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        self.record(form=form, authorization=self.headers.get("Authorization"))
        if self.path == "/silent":
            time.sleep(3600)
            return None
        if self.path != "/token":
            return self.answer(404, {"error": "not_found"})
        if (form.get("grant_type") != "authorization_code" or form.get("client_id") != CLIENT_ID
                or form.get("client_secret") != CLIENT_SECRET or form.get("redirect_uri") != REDIRECT_URI):
            return self.answer(401, {"error": "invalid_client"})
        if form.get("code") not in SCRIPT:
            return self.answer(400, {"error": "invalid_grant", "error_description": "Bad Request"})
        token = SCRIPT[form["code"]][0]
        self.answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3599})

    def do_GET(self):
        self.record(authorization=self.headers.get("Authorization"))
        if self.path == "/silent":
            time.sleep(3600)
            return None
        if self.path != "/userinfo":
            return self.answer(404, {"error": "not_found"})
        auth = self.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token not in TOKENS:
            return self.answer(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        return self.answer(*TOKENS[token])


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    # Written whole, then renamed, so that a reader never sees half of it.
    with open("port.new", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace("port.new", "port")
    server.serve_forever()


if __name__ == "__main__":
    main()
