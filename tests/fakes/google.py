#!/usr/bin/env python3
"""A stand-in for Google's sign-in and Drive v3 app-data folder, on loopback.

Prints its port on the first line of standard output, then serves:
  GET  /o/oauth2/v2/auth   redirects to redirect_uri with code and state
  POST /token              authorization_code and refresh_token grants
  POST /revoke             records the token
  GET  /drive/v3/files     list (paging), GET /drive/v3/files/<id>?alt=media
  POST /upload/drive/v3/files, PATCH /upload/drive/v3/files/<id> (multipart)
  DELETE /drive/v3/files/<id>
Tests steer it through /_ctl/: GET state, POST set (switches), POST put
(a file as another device would write it), POST clear. With "hold_delete"
set to a name, the removal of that file is done but not answered until the
switch changes, so a test can act while a caller is between two calls;
"hold_get" holds a download of that file the same way (its content as it
was asked); GET /_ctl/held?name=N answers once such a call waits (at most
20 s). With "drop_answer" set to a name, the next upload of that file is
made and its connection closed without an answer (a lost answer).
"""
import base64
import hashlib
import json
import secrets
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCOPE = "https://www.googleapis.com/auth/drive.appdata"
lock = threading.Lock()
switched = threading.Condition(lock)
held = []      # names whose removal waits for its answer
files = {}      # id -> {"id","name","appProperties","content"(bytes)}
order = []      # ids in creation order
codes = {}      # code -> challenge
refresh = set()
access = set()
revoked = []
requests = []   # (method, path) of every Drive call
tokens = []     # form of every /token call
switches = {
    "deny": False,        # the person refuses on Google's page
    "silent": False,      # neither code nor error comes back
    "no_scope": False,    # the grant lacks the Drive scope
    "no_refresh": False,  # no refresh token with the code exchange
    "invalid_grant": False,
    "fail401": 0,         # this many Drive calls answer 401
    "expires_in": 3600,
    "page": 1000,         # the most files one list answer carries
    "hold_delete": "",    # the name whose removal is answered only once this changes
    "hold_get": "",       # the name whose download is answered only once this changes
    "drop_answer": "",    # the name whose next upload is made but never answered
}
next_id = [0]


def new_id():
    next_id[0] += 1
    return "f%05d" % next_id[0]


def meta(f):
    return {"id": f["id"], "name": f["name"], "size": str(len(f["content"])),
            "appProperties": f["appProperties"]}


def parse_multipart(ctype, body):
    boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = body.split(b"--" + boundary)
    out = []
    for p in parts[1:]:
        if p.startswith(b"--"):
            break
        p = p[2:] if p.startswith(b"\r\n") else p
        head, _, rest = p.partition(b"\r\n\r\n")
        if rest.endswith(b"\r\n"):
            rest = rest[:-2]
        out.append((head.decode(), rest))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        with lock:
            requests.append((self.command, self.path))
            if switches["fail401"] > 0:
                switches["fail401"] -= 1
                return False
            return auth.startswith("Bearer ") and auth[7:] in access

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/o/oauth2/v2/auth":
            back = {"state": q.get("state", "")}
            if switches["deny"]:
                back["error"] = "access_denied"
            elif not switches["silent"]:
                code = secrets.token_urlsafe(12)
                with lock:
                    codes[code] = (q.get("code_challenge", ""), q.get("redirect_uri", ""))
                back["code"] = code
            return self.answer(302, b"", "text/plain",
                               [("Location", q.get("redirect_uri", "") + "?" + urllib.parse.urlencode(back))])
        if url.path == "/_ctl/state":
            with lock:
                out = {"files": [dict(meta(files[i]), content=files[i]["content"].decode("utf-8", "replace"))
                                 for i in order if i in files],
                       "requests": requests[:], "revoked": revoked[:], "tokens": tokens[:],
                       "switches": switches, "held": held[:]}
            return self.answer(200, out)
        if url.path == "/_ctl/held":
            with lock:
                ok = switched.wait_for(lambda: q.get("name", "") in held, timeout=20)
            return self.answer(200, {"held": ok})
        if url.path == "/drive/v3/files":
            if not self.authorized():
                return self.answer(401, {"error": {"code": 401}})
            size = min(int(q.get("pageSize", "100")), switches["page"])
            start = int(q.get("pageToken", "0") or 0)
            with lock:
                ids = [i for i in order if i in files]
                page = [meta(files[i]) for i in ids[start:start + size]]
                more = start + size < len(ids)
            out = {"files": page}
            if more:
                out["nextPageToken"] = str(start + size)
            return self.answer(200, out)
        if url.path.startswith("/drive/v3/files/"):
            if not self.authorized():
                return self.answer(401, {"error": {"code": 401}})
            fid = urllib.parse.unquote(url.path[len("/drive/v3/files/"):])
            with lock:
                f = files.get(fid)
                if f and q.get("alt") == "media" and switches["hold_get"] == f["name"]:
                    name = f["name"]
                    held.append(name)
                    switched.notify_all()
                    switched.wait_for(lambda: switches["hold_get"] != name, timeout=60)
                    held.remove(name)
            if not f or q.get("alt") != "media":
                return self.answer(404, {"error": {"code": 404}})
            return self.answer(200, f["content"], "application/octet-stream")
        return self.answer(404, {"error": "not found"})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        if url.path == "/token":
            form = dict(urllib.parse.parse_qsl(raw.decode()))
            with lock:
                tokens.append(form)
            grant = form.get("grant_type")
            if grant == "authorization_code":
                with lock:
                    challenge, redirect = codes.pop(form.get("code", ""), ("", ""))
                made = base64.urlsafe_b64encode(
                    hashlib.sha256(form.get("code_verifier", "").encode()).digest()).rstrip(b"=").decode()
                if not challenge or made != challenge or redirect != form.get("redirect_uri"):
                    return self.answer(400, {"error": "invalid_grant"})
                out = {"access_token": secrets.token_urlsafe(16), "expires_in": switches["expires_in"],
                       "scope": "openid" if switches["no_scope"] else SCOPE + " openid",
                       "token_type": "Bearer"}
                if not switches["no_refresh"]:
                    out["refresh_token"] = secrets.token_urlsafe(16)
                    with lock:
                        refresh.add(out["refresh_token"])
                with lock:
                    access.add(out["access_token"])
                return self.answer(200, out)
            if grant == "refresh_token":
                with lock:
                    known = form.get("refresh_token") in refresh or form.get("refresh_token") == "test-refresh"
                if switches["invalid_grant"] or not known:
                    return self.answer(400, {"error": "invalid_grant"})
                tok = secrets.token_urlsafe(16)
                with lock:
                    access.add(tok)
                return self.answer(200, {"access_token": tok, "expires_in": switches["expires_in"]})
            return self.answer(400, {"error": "unsupported_grant_type"})
        if url.path == "/revoke":
            form = dict(urllib.parse.parse_qsl(raw.decode()))
            with lock:
                revoked.append(form.get("token", ""))
            return self.answer(200, {})
        if url.path == "/_ctl/set":
            with lock:
                switches.update(json.loads(raw))
                switched.notify_all()
            return self.answer(200, {})
        if url.path == "/_ctl/clear":
            with lock:
                files.clear()
                order.clear()
                requests.clear()
                tokens.clear()
                revoked.clear()
            return self.answer(200, {})
        if url.path == "/_ctl/put":
            item = json.loads(raw)
            with lock:
                same = [i for i in order if i in files and files[i]["name"] == item["name"]]
                fid = same[0] if same else new_id()
                if not same:
                    order.append(fid)
                files[fid] = {"id": fid, "name": item["name"], "appProperties": item.get("appProperties", {}),
                              "content": item["content"].encode()}
            return self.answer(200, {"id": fid})
        if url.path == "/upload/drive/v3/files":
            return self.upload(None, raw)
        return self.answer(404, {"error": "not found"})

    def do_PATCH(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        if url.path.startswith("/upload/drive/v3/files/"):
            return self.upload(urllib.parse.unquote(url.path[len("/upload/drive/v3/files/"):]), raw)
        return self.answer(404, {"error": "not found"})

    def upload(self, fid, raw):
        if not self.authorized():
            return self.answer(401, {"error": {"code": 401}})
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        if q.get("uploadType") != "multipart":
            return self.answer(400, {"error": "uploadType"})
        parts = parse_multipart(self.headers.get("Content-Type", ""), raw)
        if len(parts) != 2:
            return self.answer(400, {"error": "two parts"})
        info = json.loads(parts[0][1])
        with lock:
            if fid is None:
                if "name" not in info or info.get("parents") != ["appDataFolder"]:
                    return self.answer(400, {"error": "name and parents"})
                fid = new_id()
                order.append(fid)
                files[fid] = {"id": fid, "name": info["name"], "appProperties": {}, "content": b""}
            elif fid not in files:
                return self.answer(404, {"error": {"code": 404}})
            elif "name" in info or "parents" in info:
                return self.answer(400, {"error": "an update keeps its name"})
            f = files[fid]
            f["appProperties"] = dict(f["appProperties"], **info.get("appProperties", {}))
            f["content"] = parts[1][1]
            dropped = switches["drop_answer"] and switches["drop_answer"] == f["name"]
            if dropped:
                switches["drop_answer"] = ""
        if dropped:
            # Made, and the connection closed before any answer: a lost answer.
            self.close_connection = True
            return
        return self.answer(200, {"id": fid})

    def do_DELETE(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/drive/v3/files/"):
            if not self.authorized():
                return self.answer(401, {"error": {"code": 401}})
            fid = urllib.parse.unquote(url.path[len("/drive/v3/files/"):])
            with lock:
                if fid not in files:
                    return self.answer(404, {"error": {"code": 404}})
                name = files.pop(fid)["name"]
                if name and switches["hold_delete"] == name:
                    held.append(name)
                    switched.notify_all()
                    switched.wait_for(lambda: switches["hold_delete"] != name, timeout=60)
                    held.remove(name)
            return self.answer(204)
        return self.answer(404, {"error": "not found"})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
