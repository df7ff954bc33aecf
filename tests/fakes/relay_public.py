#!/usr/bin/env python3
"""A stand-in for the maker's relay (public addresses), on loopback.

Prints its port on the first line of standard output, then serves the
account calls (/account/code, /account/verify, /account/logout,
/account/names), /homepage/name/<n>, GET and PUT /live, DELETE /live/<n>
and /tunnel/connect. Tests steer it through /_ctl/: GET state (every call
seen, with its authorization), POST set (switches), POST clear.
"""
import json
import secrets
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
calls = []
tokens = {}     # token -> email
held = {}       # name -> {"key", "email"}
switches = {}
released = threading.Event()  # lets the held calls go on
waiting = [0]                 # held calls waiting now


def defaults():
    return {
        "unauthorized": False,  # every Bearer call answers 401
        "refuse": None,         # {"path": "/live", "method": "PUT", "status": 403, "body": {...}}
        "names": None,          # the /account/names answer (None: from what is held)
        "page": "",             # the name whose public page exists
        "addresses": None,      # GET /live addresses (None: from what is held)
        "empty_key": False,     # PUT /live answers key ""
        "code": "123456",
        "codes_once": False,    # a code that signed in once answers no_code after
        "down": False,          # every call is closed unanswered
        "hold": None,           # {"method", "path"}: such calls wait until hold is set to None
    }


switches.update(defaults())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode() if not isinstance(body, (bytes, str)) else (
            body.encode() if isinstance(body, str) else body)
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return None

    def handle_any(self, method):
        path = urllib.parse.urlsplit(self.path).path
        body = self.body()
        auth = self.headers.get("authorization")
        with lock:
            hold = switches["hold"]
            wait = bool(hold) and not path.startswith("/_ctl/") and hold.get("path") == path and \
                hold.get("method", method) == method
            if wait:
                waiting[0] += 1
        if wait:
            released.wait()
            with lock:
                waiting[0] -= 1
        with lock:
            if path.startswith("/_ctl/"):
                return self.ctl(method, path, body)
            if switches["down"]:
                self.close_connection = True
                return
            calls.append({"method": method, "path": path, "auth": auth, "body": body,
                          "ctype": self.headers.get("content-type")})
            refuse = switches["refuse"]
            if refuse and refuse.get("path") == path and refuse.get("method", method) == method:
                return self.answer(refuse.get("status", 403), refuse.get("body", {}))
            token = auth[len("Bearer "):] if auth and auth.startswith("Bearer ") else ""
            email = tokens.get(token)
            if token and switches["unauthorized"]:
                return self.answer(401, {"error": "no_account"})
            if method == "POST" and path == "/account/code":
                return self.answer(200, {"ok": True, "code": switches["code"]})
            if method == "POST" and path == "/account/verify":
                if (body or {}).get("code") != switches["code"]:
                    return self.answer(400, {"error": "wrong_code"})
                if switches["codes_once"]:
                    if switches.get("spent") == switches["code"]:
                        return self.answer(400, {"error": "no_code"})
                    switches["spent"] = switches["code"]
                t = secrets.token_hex(16)
                tokens[t] = body.get("email", "")
                return self.answer(200, {"token": t, "email": body.get("email", "")})
            if method == "POST" and path == "/account/logout":
                tokens.pop(token, None)
                return self.answer(200, {"ok": True})
            if path.startswith("/homepage/name/"):
                name = urllib.parse.unquote(path[len("/homepage/name/"):])
                if name in held:
                    return self.answer(200, {"ok": False, "why": "taken"})
                return self.answer(200, {"ok": True, "why": None})
            if not email:
                return self.answer(401, {"error": "no_account"})
            mine = sorted(n for n, h in held.items() if h["email"] == email)
            if method == "GET" and path == "/account/names":
                if switches["names"] is not None:
                    return self.answer(200, switches["names"])
                page = {"name": switches["page"]} if switches["page"] else {}
                return self.answer(200, {"page": page, "reserved": [{"name": n} for n in mine]})
            if method == "GET" and path == "/live":
                addrs = switches["addresses"]
                if addrs is None:
                    addrs = [{"name": n, "url": "https://%s.vellumark.page/" % n} for n in mine]
                return self.answer(200, {"addresses": addrs,
                                         "limits": {"dayBytes": 1073741824, "premium": False},
                                         "terms": {"current": True, "version": 2,
                                                   "terms": "https://x/terms", "aup": "https://x/aup"}})
            if method == "PUT" and path == "/live":
                name = (body or {}).get("name", "")
                h = held.get(name)
                if h and h["email"] != email:
                    return self.answer(409, {"error": "name_taken"})
                if not h or body.get("rotate"):
                    h = {"key": "key-" + secrets.token_hex(6), "email": email}
                    held[name] = h
                    key = h["key"]
                else:
                    key = ""
                if switches["empty_key"]:
                    key = ""
                return self.answer(200, {"key": key, "url": "https://%s.vellumark.page/" % name,
                                         "premium": False})
            if method == "DELETE" and path.startswith("/live/"):
                name = urllib.parse.unquote(path[len("/live/"):])
                if name not in held:
                    return self.answer(404, {"error": "not_found"})
                del held[name]
                return self.answer(200, {"ok": True})
            if path == "/tunnel/connect":
                return self.answer(200, {"ok": True})
            return self.answer(404, {"error": "not_found"})

    def ctl(self, method, path, body):
        if path == "/_ctl/state":
            return self.answer(200, {"calls": calls, "held": held, "tokens": len(tokens), "waiting": waiting[0]})
        if path == "/_ctl/set":
            switches.update(body or {})
            if "hold" in (body or {}):
                if switches["hold"]:
                    released.clear()
                else:
                    released.set()
            return self.answer(200, {"ok": True})
        if path == "/_ctl/clear":
            calls.clear()
            tokens.clear()
            held.clear()
            switches.clear()
            switches.update(defaults())
            released.set()
            return self.answer(200, {"ok": True})
        return self.answer(404, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
