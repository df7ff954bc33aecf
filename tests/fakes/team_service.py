#!/usr/bin/env python3
"""A stand-in for the team service, on 127.0.0.1 only.

Prints "PORT <n>" once it listens (port 0 picks a free one). The calls the
program makes: /auth/code (answers the code itself), /auth/verify,
DELETE /auth/session, /<team>/pairs/peek, /<team>/claim, /<team>/pairs/claim,
GET /<team>, PUT /<team>/signkey, GET /<team>/me and GET /<team>/apps (both
long-poll with ?since=<seq>&wait=<s>), GET /<team>/members and /<team>/targets
(the devices and the team's publisher, with their signing keys) and
GET /<team>/apps/<app>/<version> (a depot version with this device's sealed
key, or not_found). Failures answer {"error": <code>}.

POST /<team>/apps takes a version from a publishing device (its signature checked against the
key it registered with PUT /<team>/signkey; "pending" unless an owner posted it or the team's
setting apps_<role>_needs_approval is false) and POST /<team>/apps/<app>/keys adds grants.

Control routes for tests, under /_control/:
  POST team     {"id","name","invites":[{"code","email","role"}],"pairs":[{"code","purpose","role"}]}
  POST approve  {"business","member"}        the device turns active
  POST refuse   {"business","member"}        the device's calls answer access_denied
  POST fail     {"status","error","only"}    every program call (or only the one whose
                                             "METHOD /path?query" is `only`) answers so;
                                             {"status":0} ends it
  POST cut      {"only","prefix","midway"}   the next call whose "METHOD /path?query" is `only`
                                             (begins with it, with "prefix" true) is served in
                                             full, then its connection is closed with no answer
                                             (as a link that drops); with "midway" true, after
                                             the answer's head and half its body
  POST hold     {"only","prefix"}            the next call whose "METHOD /path?query" is `only`
                                             (begins with it, with "prefix" true) is answered as
                                             it stands then, but the answer waits until unhold
  POST held     {"timeout"}                  waits until an answer is held: {"held": bool}
  POST unhold                                the held answer goes out
  POST pause    {"on": bool}                 calls wait while paused
  POST release                               every held long-poll answers now
  GET  log                                   {"requests": ["GET /<team>/me?since=3&wait=25", ...]}
  POST wait     {"text","timeout"}           waits for a logged request containing text: {"seen": bool}
  GET  devices                               {"devices": [{"business","member","pub","pending",...}]}
  GET  codes                                 {"codes": {email: code}}
  POST publish  {"business","app","version","files":{path:text},"permissions","hosts","python",
                 "icon","name","notes","tamper","new_key","state","current","listed"}
                                             a version made by team_publish.py, signed by the
                                             team's publisher and sealed to every device; it
                                             joins the catalog ("approved" and current unless
                                             told otherwise): {"sha256": {path: hex}}; the
                                             catalog's copy of its manifest takes "listed"'s keys
  POST entry    {"business","app","paused","current","states":{"<v>":state},"remove"}
                                             changes a catalog entry (a "paused" of null resumes)
  POST withdrawn {"business","withdrawn":[{"id","state"}]}
  POST collections {"business","app","collections":{name: rule}}
                                             the app's declared collections (publish takes
                                             "collections" too)
  POST member   {"business","id","pub","race"} a member of the data targets beside the devices;
                                             with "race" it joins right after the next targets answer
  POST copy     {"business","app","from","to_app","to"}  a stored record's sealed copies put
                                             under another app, collection or id
  POST settings {"business","settings"}      the team's rules for apps (GET /<team>/apps gives them)
  POST people   {"business","people":[record]} member records listed after the devices
  POST post_fail {"business","error"}        posted versions are refused with this code (null: not)
  GET  depot                                 {"teams": {team: {"<app>/<v>": {"upload","keys"}}}, "grants"}
  GET  rpc                                   {"teams": {team: {"calls", "online", "beats", "replies"}}}:
                                             the calls to hosts as held (sealed bodies only)
  POST rpc/call {"business","host","call":{...}} puts a call in a host's queue as it is
  GET  rpc/reply/<call>                      {"state","sealed"} of a call
  GET  data                                  {"teams": {team: {app: {"records", "puts"}}}}: what is stored
                                             (sealed copies only) and every data put's version and members

Calls to a team host: POST /<team>/rpc/heartbeat ({"online": false} says offline), GET
/<team>/rpc?since=&wait= (the host's queue), POST /<team>/rpc/<call>/reply, POST
/<team>/apps/<app>/rpc (host_offline unless the app's host polled or beat last), GET
/<team>/rpc/<call>?wait= and GET /<team>/apps/<app>/host.

Team data: GET /<team>/data/<app>[?since=<seq>], GET /<team>/data/<app>/targets, PUT and
DELETE /<team>/data/<app>/<collection>/<id> ("changed" when the version sent is not the
stored one, "membership_changed" when the copies are not exactly the targets').
"""
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import team_check  # noqa: E402
import team_publish  # noqa: E402

lock = threading.Condition()
state = {
    "teams": {},       # id -> {"name", "invites": {code: {...}}, "pairs": {code: {...}}, "seq": n, "apps_seq": n}
    "devices": {},     # token -> device record
    "codes": {},       # email -> code
    "sessions": {},    # identity token -> {"email", "account"}
    "log": [],
    "fail": None,      # (status, error)
    "paused": False,
    "release": 0,
}


def account_of(email):
    return "acct_" + email.split("@")[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        if getattr(self, "hold", False):
            self.hold = False
            with lock:
                state["held"] = True
                lock.notify_all()
                while state["held"]:
                    lock.wait()
        if getattr(self, "cut", False):
            self.cut = False
            self.close_connection = True
            if self.midway:
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
            return
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def fail(self, status, code):
        self.answer(status, {"error": code})

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw) if raw else {}
        except ValueError:
            return None

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")

    def route(self, method):
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        query = parse_qs(url.query)
        body = self.body()
        if parts and parts[0] == "_control":
            return self.control(method, parts[1:], body or {})
        with lock:
            state["log"].append(method + " " + self.path)
            asked = method + " " + self.path
            cut = state.get("cut")
            self.cut = bool(cut) and (asked == cut or (state.get("cut_prefix") and asked.startswith(cut)))
            self.midway = self.cut and state.get("cut_midway", False)
            if self.cut:
                state["cut"] = None
            hold = state.get("hold")
            self.hold = bool(hold) and (asked == hold or (state.get("hold_prefix") and asked.startswith(hold)))
            if self.hold:
                state["hold"] = None
            lock.notify_all()
            while state["paused"]:
                lock.wait()
            if state["fail"]:
                status, code, only = state["fail"]
                if not only or only == method + " " + self.path:
                    return self.fail(status, code)
        if body is None:
            return self.fail(400, "bad_request")
        if parts[:1] == ["auth"]:
            return self.auth(method, parts[1:], body)
        if not parts:
            return self.fail(404, "not_found")
        team = parts[0]
        with lock:
            t = state["teams"].get(team)
        if t is None:
            return self.fail(404, "not_found")
        rest = parts[1:]
        if method == "POST" and rest == ["pairs", "peek"]:
            pair = t["pairs"].get(body.get("code", ""))
            if not pair:
                return self.fail(404, "pairing_expired_or_used")
            return self.answer(200, {"purpose": pair["purpose"], "business": t["name"], "role": pair.get("role", "")})
        if method == "POST" and rest in (["claim"], ["pairs", "claim"]):
            return self.claim(team, t, rest == ["claim"], body)
        dev = self.device(team)
        if dev is None:
            return self.fail(401, "unknown_device")
        if dev.get("refused"):
            return self.fail(403, "access_denied")
        if method == "GET" and rest == ["me"]:
            return self.long_poll(query, lambda: dev["seq"], lambda: {"pending": dev["pending"], "seq": dev["seq"]})
        if dev["pending"]:
            return self.fail(403, "device_pending")
        if method == "GET" and rest == []:
            return self.answer(200, {"name": t["name"], "role": dev["role"], "kind": dev["kind"]})
        if method == "PUT" and rest == ["signkey"]:
            with lock:
                dev["sign"] = body.get("pub")
            return self.answer(200, {})
        if method == "GET" and rest == ["apps"]:
            return self.long_poll(query, lambda: t["apps_seq"], lambda: catalog(t))
        if method == "POST" and rest == ["apps"]:
            return self.post_version(team, t, dev, body)
        if method == "POST" and len(rest) == 3 and rest[0] == "apps" and rest[2] == "keys":
            with lock:
                rec = t["depot"].get((rest[1], str(body.get("version"))))
                if rec is None:
                    return self.fail(404, "not_found")
                rec["keys"].update(body.get("keys") or {})
                for v in t["apps"][rest[1]]["versions"]:
                    if v["version"] == body.get("version"):
                        v["keys"] = sorted(rec["keys"])
                t["grants"].append({"app": rest[1], "version": body.get("version"),
                                    "devices": sorted((body.get("keys") or {}).keys())})
                t["apps_seq"] += 1
                lock.notify_all()
            return self.answer(200, {})
        if rest[:1] == ["rpc"] or (len(rest) == 3 and rest[0] == "apps" and rest[2] in ("rpc", "host")):
            return self.rpc(method, team, t, dev, rest, query, body)
        if method == "GET" and rest in (["members"], ["targets"]):
            with lock:
                listed = roster(team, t)
            return self.answer(200, {rest[0]: listed})
        if method == "GET" and len(rest) == 3 and rest[0] == "apps":
            with lock:
                rec = t["depot"].get((rest[1], rest[2]))
                if rec is None or dev["member"] not in rec["keys"]:
                    return self.fail(404, "not_found")
                out = {"app": rest[1], "version": int(rest[2]), "signed": rec["signed"],
                       "signature": rec["signature"], "sign": rec["sign"], "sealed": rec["keys"][dev["member"]],
                       "bundle": rec["bundle"]}
            return self.answer(200, out)
        if len(rest) >= 2 and rest[0] == "data":
            return self.data(method, team, t, dev, rest[1:], query, body)
        return self.fail(404, "not_found")

    def rpc(self, method, team, t, dev, rest, query, body):
        """Calls to a team host: the service only ever holds the sealed bodies."""
        q = t["rpc"]
        if method == "POST" and rest == ["rpc", "heartbeat"]:
            with lock:
                q["online"][dev["member"]] = body.get("online", True) is not False
                q["beats"].append({"member": dev["member"], "online": q["online"][dev["member"]]})
                lock.notify_all()
            return self.answer(200, {})
        if method == "GET" and rest == ["rpc"]:
            since = int(query.get("since", ["0"])[0] or 0)
            wait = float(query.get("wait", ["0"])[0] or 0)
            deadline = time.monotonic() + wait
            with lock:
                q["online"][dev["member"]] = True
                generation = state["release"]
                mine = lambda: [c for c in q["calls"] if c["host"] == dev["member"] and c["n"] > since]
                while not mine() and state["release"] == generation:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    lock.wait(min(left, 0.5))
                out = [{k: c[k] for k in ("call", "n", "app", "version", "expires", "caller", "sealed", "signature")}
                       for c in mine()]
                return self.answer(200, {"calls": out, "seq": max([c["n"] for c in out] + [since])})
        if method == "POST" and len(rest) == 3 and rest[0] == "rpc" and rest[2] == "reply":
            with lock:
                c = q["by_id"].get(rest[1])
                if c is None or c["host"] != dev["member"]:
                    return self.fail(404, "not_found")
                if c["state"] != "answered":
                    c["state"] = "answered"
                    c["reply"] = body.get("sealed")
                    q["replies"] += 1
                lock.notify_all()
            return self.answer(200, {})
        if method == "GET" and len(rest) == 2 and rest[0] == "rpc":
            wait = float(query.get("wait", ["0"])[0] or 0)
            deadline = time.monotonic() + wait
            with lock:
                c = q["by_id"].get(rest[1])
                if c is None or c["caller"]["id"] != dev["member"]:
                    return self.fail(404, "not_found")
                while c["state"] == "waiting" and time.monotonic() < deadline:
                    lock.wait(min(deadline - time.monotonic(), 0.5))
                out = {"state": c["state"]}
                if c["state"] == "answered":
                    out["sealed"] = c["reply"]
                return self.answer(200, out)
        if len(rest) == 3 and rest[0] == "apps":
            app = rest[1]
            with lock:
                e = t["apps"].get(app)
                host = None
                if e is not None:
                    for v in e["versions"]:
                        if v["version"] == e.get("current"):
                            host = (t["depot"].get((app, str(v["version"]))) or {}).get("host") or \
                                   (v.get("manifest") or {}).get("host")
                if rest[2] == "host":
                    return self.answer(200, {"online": bool(host and q["online"].get(host))})
                if method != "POST":
                    return self.fail(404, "not_found")
                if host is None:
                    return self.fail(404, "not_shared")
                if not q["online"].get(host):
                    return self.fail(409, "host_offline")
                q["seq"] += 1
                rec = {"call": body.get("call"), "n": q["seq"], "app": app, "version": e.get("current"),
                       "expires": time.time() + 60, "host": host, "state": "waiting",
                       "caller": {"id": dev["member"], "role": dev["role"], "name": dev.get("name") or "",
                                  "person": dev.get("account") or "p_" + dev["member"]},
                       "sealed": body.get("sealed"), "signature": body.get("signature")}
                q["calls"].append(rec)
                q["by_id"][rec["call"]] = rec
                lock.notify_all()
            return self.answer(200, {})
        return self.fail(404, "not_found")

    def post_version(self, team, t, dev, body):
        """A version a publishing device sends: its signature is checked against the device's
        registered key, and it is offered to the members it was sealed to."""
        if dev["role"] not in ("owner", "coowner", "builder"):
            return self.fail(403, "not_allowed")
        manifest = body.get("manifest")
        signed = canonical_text(manifest)
        if not dev.get("sign") or not team_check.verify(signed, body.get("signature", ""), dev["sign"]):
            return self.fail(400, "bad_signature")
        app, number = body.get("app"), body.get("version")
        with lock:
            if t.get("post_fail"):
                return self.fail(400, t["post_fail"])
            e = t["apps"].setdefault(app, {"id": app, "current": None, "versions": []})
            if number != max([v["version"] for v in e["versions"]] + [0]) + 1:
                return self.fail(409, "version_not_increasing")
            needs = dev["role"] != "owner" and t["settings"].get(
                "apps_%s_needs_approval" % dev["role"], True) is not False
            state_ = "pending" if needs else "approved"
            packed = team_check.unb64u(body["bundle"]["ct"])
            rec = {"signed": signed.decode(), "signature": body["signature"],
                   "sign": {k: dev["sign"][k] for k in ("kty", "crv", "x", "y")},
                   "bundle": body["bundle"], "keys": dict(body.get("keys") or {}),
                   "manifest": {k: manifest.get(k) for k in ("name", "permissions", "hosts", "python", "notes",
                                                           "time", "icon", "publisher")},
                   "size": len(packed), "upload": body, "host": manifest.get("host")}
            t["depot"][(app, str(number))] = rec
            e["versions"].append({"version": number, "state": state_, "manifest": rec["manifest"],
                                  "size": rec["size"], "audience": body.get("audience"),
                                  "keys": sorted(rec["keys"])})
            e["latest"] = number
            if state_ == "approved":
                e["current"] = number
            t["apps_seq"] += 1
            lock.notify_all()
        return self.answer(200, {"state": state_, "version": number})

    def data(self, method, team, t, dev, rest, query, body):
        """Team data: only what the members sealed is kept (and shown by GET /_control/data)."""
        with lock:
            d = app_data(t, rest[0])
            if method == "GET" and len(rest) == 1:
                since = query.get("since", [None])[0]
                since = int(since) if since is not None else None
                records = []
                for key, r in d["records"].items():
                    sealed = r["projections"].get(dev["member"])
                    if sealed is None or (since is not None and r["seq"] <= since):
                        continue
                    coll, rid = key.split("/", 1)
                    records.append({"coll": coll, "id": rid, "author": r["author"], "version": r["version"],
                                    "updated": r["updated"], "sealed": sealed})
                gone = [k for k, at in d["gone"] if since is not None and at > since]
                names = {x["member"]: x["name"] for x in state["devices"].values() if x["business"] == team}
                return self.answer(200, {"records": records, "gone": gone, "names": names,
                                         "collections": t["collections"].get(rest[0], {}), "seq": d["seq"],
                                         "me": dev["member"], "role": dev["role"]})
            if method == "GET" and rest[1:] == ["targets"]:
                out = data_targets(team, t)
                # A member who "races" joins right after this answer.
                t["extra"].extend(t["racing"])
                t["racing"] = []
                return self.answer(200, {"targets": out})
            if len(rest) == 3 and method in ("PUT", "DELETE"):
                key = rest[1] + "/" + rest[2]
                if method == "DELETE":
                    if d["records"].pop(key, None) is not None:
                        d["seq"] += 1
                        d["gone"].append((key, d["seq"]))
                    return self.answer(200, {})
                projections = body.get("projections") or {}
                d["puts"].append({"path": key, "version": body.get("version"), "members": sorted(projections)})
                if sorted(projections) != sorted(x["id"] for x in data_targets(team, t)):
                    return self.fail(409, "membership_changed")
                held = d["records"].get(key)
                have = held["version"] if held else 0
                if body.get("version", 0) != have:
                    return self.fail(409, "changed")
                d["seq"] += 1
                d["records"][key] = {"projections": projections, "version": have + 1, "author": dev["member"],
                                     "updated": time.time(), "seq": d["seq"]}
                return self.answer(200, {"version": have + 1})
        return self.fail(404, "not_found")

    def long_poll(self, query, seq, make):
        since = query.get("since", [None])[0]
        wait = float(query.get("wait", ["0"])[0] or 0)
        deadline = time.monotonic() + wait
        with lock:
            generation = state["release"]
            if since is not None:
                while seq() <= int(since) and state["release"] == generation:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    lock.wait(min(left, 0.5))
            dev = self.device(self.path.split("/")[1])
            if dev is not None and dev.get("refused"):
                return self.fail(403, "access_denied")
            out = make()
        return self.answer(200, out)

    def device(self, team):
        token = (self.headers.get("authorization") or "").removeprefix("Bearer ")
        dev = state["devices"].get(token)
        return dev if dev and dev["business"] == team else None

    def identity(self):
        return state["sessions"].get(self.headers.get("x-team-identity") or "")

    def claim(self, team, t, invite, body):
        token = (self.headers.get("authorization") or "").removeprefix("Bearer ")
        ident = self.identity()
        with lock:
            if invite:
                inv = t["invites"].get(body.get("code", ""))
                if not inv or not ident or inv["email"] != ident["email"]:
                    return self.fail(403, "invitation_expired_or_used")
                del t["invites"][body["code"]]
                role, account = inv.get("role", "member"), ident["account"]
            else:
                pair = t["pairs"].get(body.get("code", ""))
                if not pair:
                    return self.fail(403, "pairing_expired_or_used")
                if pair["purpose"] == "device" and not ident:
                    return self.fail(403, "same_email_required")
                del t["pairs"][body["code"]]
                role = pair.get("role", "member")
                account = ident["account"] if ident and pair["purpose"] == "device" else None
            t["seq"] += 1
            state["devices"][token] = {
                "business": team, "member": body.get("member"), "pub": body.get("pub"), "name": body.get("name"),
                "device": body.get("device"), "role": role, "kind": "person", "pending": True, "refused": False,
                "seq": t["seq"], "account": account,
            }
            lock.notify_all()
        return self.answer(200, {"role": role, "kind": "person", "account": account})

    def auth(self, method, rest, body):
        email = str(body.get("email", ""))
        if method == "POST" and rest == ["code"]:
            code = "%06d" % secrets.randbelow(1000000)
            with lock:
                state["codes"][email] = code
            return self.answer(200, {"sent": True, "code": code})
        if method == "POST" and rest == ["verify"]:
            with lock:
                if state["codes"].get(email) != body.get("code"):
                    return self.fail(400, "wrong_code")
                del state["codes"][email]
                token = secrets.token_urlsafe(24)
                state["sessions"][token] = {"email": email, "account": account_of(email)}
            return self.answer(200, {"token": token, "email": email, "account": account_of(email),
                                     "expires": time.time() + 30 * 86400, "can_create": False})
        if method == "DELETE" and rest == ["session"]:
            token = (self.headers.get("authorization") or "").removeprefix("Bearer ")
            with lock:
                state["sessions"].pop(token, None)
            return self.answer(200, {})
        return self.fail(404, "not_found")

    def control(self, method, rest, body):
        with lock:
            if method == "POST" and rest == ["team"]:
                tid = body.get("id") or secrets.token_hex(12)
                state["teams"][tid] = {
                    "name": body.get("name", ""), "seq": 1, "apps_seq": 1,
                    "apps": {}, "withdrawn": [], "depot": {}, "publisher": new_publisher(),
                    "data": {}, "collections": {}, "extra": [], "racing": [],
                    "settings": dict(body.get("settings") or {}), "people": [], "grants": [],
                    "rpc": {"calls": [], "by_id": {}, "seq": 0, "online": {}, "beats": [], "replies": 0},
                    "invites": {i["code"]: i for i in body.get("invites") or []},
                    "pairs": {p["code"]: p for p in body.get("pairs") or []},
                }
                return self.answer(200, {"id": tid})
            if method == "POST" and rest in (["approve"], ["refuse"]):
                for dev in state["devices"].values():
                    if dev["business"] == body.get("business") and dev["member"] == body.get("member"):
                        t = state["teams"][dev["business"]]
                        t["seq"] += 1
                        dev["seq"] = t["seq"]
                        if rest == ["approve"]:
                            dev["pending"] = False
                            dev["role"] = body.get("role", dev["role"])
                        else:
                            dev["refused"] = True
                        lock.notify_all()
                        return self.answer(200, {})
                return self.fail(404, "no_device")
            if method == "POST" and rest == ["fail"]:
                state["fail"] = ((body["status"], body.get("error", ""), body.get("only", ""))
                                 if body.get("status") else None)
                return self.answer(200, {})
            if method == "POST" and rest == ["cut"]:
                state["cut"] = body.get("only") or None
                state["cut_prefix"] = bool(body.get("prefix"))
                state["cut_midway"] = bool(body.get("midway"))
                return self.answer(200, {})
            if method == "POST" and rest == ["hold"]:
                state["hold"] = body.get("only") or None
                state["hold_prefix"] = bool(body.get("prefix"))
                return self.answer(200, {})
            if method == "POST" and rest == ["held"]:
                deadline = time.monotonic() + float(body.get("timeout", 30))
                while not state.get("held") and time.monotonic() < deadline:
                    lock.wait(max(0.01, deadline - time.monotonic()))
                return self.answer(200, {"held": bool(state.get("held"))})
            if method == "POST" and rest == ["unhold"]:
                state["held"] = False
                lock.notify_all()
                return self.answer(200, {})
            if method == "POST" and rest == ["release"]:
                state["release"] += 1
                lock.notify_all()
                return self.answer(200, {})
            if method == "POST" and rest == ["pause"]:
                state["paused"] = bool(body.get("on"))
                lock.notify_all()
                return self.answer(200, {})
            if method == "POST" and rest == ["wait"]:
                deadline = time.monotonic() + float(body.get("timeout", 30))
                text = body.get("text", "")
                while not any(text in line for line in state["log"]):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    lock.wait(left)
                return self.answer(200, {"seen": any(text in line for line in state["log"])})
            if method == "POST" and rest in (["publish"], ["entry"], ["withdrawn"]):
                t = state["teams"].get(body.get("business"))
                if t is None:
                    return self.fail(404, "no_team")
                out = (publish if rest == ["publish"] else entry if rest == ["entry"] else withdrawn)(t, body)
                t["apps_seq"] += 1
                lock.notify_all()
                return self.answer(200, out)
            if method == "POST" and rest == ["copy"]:
                t = state["teams"].get(body.get("business"))
                src = app_data(t, body["app"])["records"][body["from"]]
                d = app_data(t, body.get("to_app") or body["app"])
                d["seq"] += 1
                d["records"][body["to"]] = dict(src, seq=d["seq"])
                return self.answer(200, {})
            if method == "POST" and rest in (["settings"], ["people"], ["post_fail"]):
                t = state["teams"].get(body.get("business"))
                if t is None:
                    return self.fail(404, "no_team")
                if rest == ["settings"]:
                    t["settings"] = dict(body.get("settings") or {})
                elif rest == ["people"]:
                    t["people"] = list(body.get("people") or [])
                else:
                    t["post_fail"] = body.get("error")
                t["apps_seq"] += 1
                lock.notify_all()
                return self.answer(200, {})
            if method == "GET" and rest == ["depot"]:
                return self.answer(200, {"teams": {tid: {"%s/%s" % k: {"upload": r.get("upload"), "keys": sorted(r["keys"])}
                                                         for k, r in t["depot"].items()}
                                                   for tid, t in state["teams"].items()},
                                         "grants": {tid: t["grants"] for tid, t in state["teams"].items()}})
            if method == "POST" and rest in (["collections"], ["member"]):
                t = state["teams"].get(body.get("business"))
                if t is None:
                    return self.fail(404, "no_team")
                if rest == ["collections"]:
                    t["collections"][body["app"]] = body.get("collections") or {}
                else:
                    m = {"id": body["id"], "pub": body.get("pub")}
                    (t["racing"] if body.get("race") else t["extra"]).append(m)
                return self.answer(200, {})
            if method == "GET" and rest == ["data"]:
                return self.answer(200, {"teams": {tid: {app: {"records": d["records"], "puts": d["puts"]}
                                                         for app, d in t["data"].items()}
                                                   for tid, t in state["teams"].items()}})
            if method == "GET" and rest == ["rpc"]:
                return self.answer(200, {"teams": {tid: {"calls": [{k: c[k] for k in c if k != "reply"} | {
                    "reply": c.get("reply")} for c in t["rpc"]["calls"]], "online": t["rpc"]["online"],
                    "beats": t["rpc"]["beats"], "replies": t["rpc"]["replies"]}
                    for tid, t in state["teams"].items()}})
            if method == "POST" and rest == ["rpc", "call"]:
                # A call put in a host's queue as it is, for tests of the host's checks.
                t = state["teams"].get(body.get("business"))
                q = t["rpc"]
                q["seq"] += 1
                rec = dict(body["call"], n=q["seq"], host=body["host"], state="waiting")
                rec.setdefault("version", 1)
                rec.setdefault("expires", time.time() + 60)
                q["calls"].append(rec)
                q["by_id"][rec["call"]] = rec
                lock.notify_all()
                return self.answer(200, {"n": q["seq"]})
            if method == "GET" and len(rest) == 3 and rest[:2] == ["rpc", "reply"]:
                for t in state["teams"].values():
                    c = t["rpc"]["by_id"].get(rest[2])
                    if c is not None:
                        return self.answer(200, {"state": c["state"], "sealed": c.get("reply")})
                return self.fail(404, "not_found")
            if method == "GET" and rest == ["log"]:
                return self.answer(200, {"requests": list(state["log"])})
            if method == "GET" and rest == ["devices"]:
                return self.answer(200, {"devices": [
                    {k: v for k, v in d.items()} for d in state["devices"].values()]})
            if method == "GET" and rest == ["codes"]:
                return self.answer(200, {"codes": dict(state["codes"])})
        return self.fail(404, "not_found")


def app_data(t, app):
    return t["data"].setdefault(app, {"seq": 0, "records": {}, "gone": [], "puts": []})


def data_targets(team, t):
    """Every active device of the team, and the members a test added."""
    out = [{"id": d["member"], "pub": d["pub"]} for d in state["devices"].values()
           if d["business"] == team and not d["pending"]]
    return out + [dict(m) for m in t["extra"]]


def new_publisher():
    key = team_check.ec.generate_private_key(team_check.ec.SECP256R1())
    ecdh = team_check.ec.generate_private_key(team_check.ec.SECP256R1())
    return {"key": team_check.jwk_of(key, private=True), "member": secrets.token_hex(12),
            "name": "Olga", "device": "Olga's laptop", "ecdh_pub": team_check.jwk_of(ecdh.public_key())}


def canonical_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def roster(team, t):
    """The team's devices as the member list and the roster give them."""
    pub = t["publisher"]
    out = [{"id": pub["member"], "role": "owner", "name": pub["name"], "device": pub["device"],
            "sign": {k: pub["key"][k] for k in ("kty", "crv", "x", "y")}, "person": "acct_olga",
            "kind": "person", "email": "olga@example.com", "active": 1, "pub": pub["ecdh_pub"]}]
    for d in state["devices"].values():
        if d["business"] == team:
            out.append({"id": d["member"], "role": d["role"], "name": d["name"], "device": d["device"],
                        "sign": d.get("sign"), "person": d.get("account") or "p_" + d["member"],
                        "kind": d["kind"], "email": None, "active": 0 if d["pending"] else 1, "pub": d["pub"]})
    return out + [dict(p) for p in t["people"]]


def catalog(t):
    with lock:
        out = {"seq": t["apps_seq"], "apps": [dict(e) for e in t["apps"].values()], "settings": dict(t["settings"])}
        if t["withdrawn"]:
            out["withdrawn"] = list(t["withdrawn"])
    return out


def publish(t, body):
    team = next(k for k, v in state["teams"].items() if v is t)
    if body.get("new_key"):
        t["publisher"]["key"] = new_publisher()["key"]
    pub = t["publisher"]
    files = {p: (base64.b64decode(v[4:]) if v.startswith("b64:") else v.encode())
             for p, v in (body.get("files") or {}).items()}
    devices = [{"member": d["member"], "pub": d["pub"]} for d in state["devices"].values()
               if d["business"] == team and not d["pending"]]
    app, number = body["app"], int(body["version"])
    rec = team_publish.version(
        team, app, number, files, pub["key"], {"member": "acct_olga", "device": pub["member"]}, devices,
        permissions=body.get("permissions") or [], hosts=body.get("hosts") or [],
        python=body.get("python", "none"), icon=body.get("icon", "🗒️"), name=body.get("name", ""),
        notes=body.get("notes", ""), host=body.get("host", ""), host_pub=body.get("host_pub"),
        tamper=body.get("tamper"))
    t["depot"][(app, str(number))] = rec
    if body.get("collections") is not None:
        t["collections"][app] = body["collections"]
    e = t["apps"].setdefault(app, {"id": app, "current": None, "versions": []})
    e["versions"] = [v for v in e["versions"] if v["version"] != number]
    # "listed": what the catalog's unsigned copy of the manifest says instead
    # (a service that shows one thing and serves another).
    listed = dict(rec["manifest"], **(body.get("listed") or {}))
    e["versions"].append({"version": number, "state": body.get("state", "approved"), "manifest": listed,
                          "size": rec["size"]})
    e["latest"] = max(v["version"] for v in e["versions"])
    if body.get("current", True):
        e["current"] = number
    return {"sha256": {p: hashlib.sha256(b).hexdigest() for p, b in files.items()}}


def entry(t, body):
    app = body["app"]
    if body.get("remove"):
        t["apps"].pop(app, None)
        return {}
    e = t["apps"][app]
    if "paused" in body:
        if body["paused"] is None:
            e.pop("paused", None)
        else:
            e["paused"] = body["paused"]
    if "current" in body:
        e["current"] = body["current"]
    for v in e["versions"]:
        if str(v["version"]) in (body.get("states") or {}):
            v["state"] = body["states"][str(v["version"])]
    return {}


def withdrawn(t, body):
    t["withdrawn"] = list(body.get("withdrawn") or [])
    return {}


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
