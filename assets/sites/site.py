"""Tessary's small website server: serves the folder above this script on
127.0.0.1 and the port given, as plain files or, with .tessary/view.json,
as a view-only copy of the app (its bridge answered from the data copy,
nothing kept, an optional password). Python's standard library only.

Usage: python3 .tessary/site.py <port>
"""
import hashlib
import hmac
import html
import http.cookies
import io
import json
import mimetypes
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate, parsedate_to_datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_BODY = 1048576
COOKIE = "tessary_view"
COOKIE_AGE = 2592000
TRY_WINDOW = 600
MAX_TRIES = 8
# A password check takes 32 MiB for scrypt: two at a time, the others wait.
CHECKS_AT_ONCE = 2
# A connection that sends or reads nothing for this long is closed.
SOCKET_SECONDS = 30
# A visitor has this long from the connection's start to send the whole
# request, head and body: one dripping a byte at a time would otherwise
# hold its thread for good.
REQUEST_SECONDS = 20
# At most this many connections are open, each on its own thread.
MAX_CONNECTIONS = 256
# When they are all open, this many of the oldest still reading their
# request are cut at once to make room.
CUT_AT_ONCE = 16
# A file the bridge reads for a visitor, as the desk's bridge reads it: at
# most this many bytes, measured before it is read.
READ_LIMIT = 32 * 1024 * 1024
TOO_LARGE = "file too large: the bridge reads files of at most %d MiB" % (READ_LIMIT >> 20)
HIDDEN_TOP = {".tessary", "logs", "status", "data", "plugin.json", "config.json", "__pycache__", "_layout"}
UNREADABLE_TOP = {"logs", "status", "config.json", "__pycache__"}
BRIDGE = re.compile(r"^/bridge/([^/]+)/([A-Za-z]+)$")
HEAD_TAG = re.compile(r"<head(\s[^>]*)?>", re.I)
HTML_TAG = re.compile(r"<html(\s[^>]*)?>", re.I)
NOT_FOR_VISITORS = "view_only: not available to visitors"
DONE_OPS = {"log", "probe", "kvSet", "writeFile", "reply", "remind", "liveNotify"}
REFUSED_OPS = {"ai", "aiRoute", "agent", "http", "hub", "hubActions", "services", "stream", "workspace",
               "runs", "run", "recipes", "replies", "assets", "phonePhoto", "fromPhone"}

WORDS = {
    "en": ("This page has a password", "Password", "Open", "That password is not right.",
           "Too many tries. Wait a few minutes."),
    "zh": ("这个页面有密码", "密码", "打开", "密码不对。", "试了太多次，请过几分钟再试。"),
    "zh-hant": ("這個頁面有密碼", "密碼", "打開", "密碼不對。", "試了太多次，請過幾分鐘再試。"),
    "es": ("Esta página tiene contraseña", "Contraseña", "Abrir", "Esa contraseña no es correcta.",
           "Demasiados intentos. Espera unos minutos."),
    "pt": ("Esta página tem senha", "Senha", "Abrir", "Essa senha não está certa.",
           "Tentativas demais. Espere alguns minutos."),
}


def request_seconds():
    """TESSARY_SITE_REQUEST_SECONDS shortens the deadline for tests; it never
    makes it longer."""
    try:
        seconds = float(os.environ.get("TESSARY_SITE_REQUEST_SECONDS", ""))
    except ValueError:
        return REQUEST_SECONDS
    return seconds if 0 < seconds < REQUEST_SECONDS else REQUEST_SECONDS


def read_view():
    try:
        with open(os.path.join(ROOT, ".tessary", "view.json"), encoding="utf-8") as f:
            view = json.load(f)
    except (OSError, ValueError):
        return None
    return view if isinstance(view, dict) else None


REQUEST_DEADLINE = request_seconds()
VIEW = read_view()
PASSWORD = bool(VIEW and VIEW.get("pw_hash"))
state_lock = threading.Lock()
requests_seen = 0
failed_tries = {}
password_checks = threading.BoundedSemaphore(CHECKS_AT_ONCE)
backend_lock = threading.Lock()
backend = {"proc": None, "stamp": None}


def count(n=1):
    global requests_seen
    with state_lock:
        requests_seen += n


def beat(port):
    status = os.path.join(ROOT, "status")
    note = "%d requests on port %d"
    if VIEW is not None:
        note += ", view only"
        if PASSWORD:
            note += " with a password"
    while True:
        try:
            os.makedirs(status, exist_ok=True)
            with state_lock:
                n = requests_seen
            path = os.path.join(status, "site.json")
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump({"t": time.time(), "ok": True, "note": note % (n, port)}, f)
            os.replace(path + ".tmp", path)
        except OSError:
            pass
        time.sleep(1)


def one_slash(location):
    """A Location never begins with "//", which a browser reads as another host."""
    if location.startswith("/"):
        return "/" + location.lstrip("/")
    return location


def hidden(path):
    segments = [s for s in path.split("/") if s != ""]
    if not segments:
        return False
    if any(s.startswith(".") or s == "__pycache__" for s in segments):
        return True
    if segments[0] in HIDDEN_TOP:
        return True
    return path.endswith(".py")


def inside(full):
    real = os.path.realpath(full)
    return real == ROOT or real.startswith(ROOT + os.sep)


def hidden_file(full):
    """Whether the file that will be opened is one no visitor sees: judged
    on its real path, after links, index.html and .html were added."""
    rel = os.path.relpath(os.path.realpath(full), os.path.realpath(ROOT))
    return rel == "." or rel.startswith("..") or hidden(rel.replace(os.sep, "/"))


def words_for(header):
    first = (header or "").split(",")[0].split(";")[0].strip().lower()
    if first.startswith("zh-") and first[3:].split("-")[0] in ("hant", "tw", "hk", "mo"):
        return WORDS["zh-hant"]
    return WORDS.get(first[:2], WORDS["en"])


def login_page(words, nxt, note):
    title, field, button = (html.escape(w) for w in words[:3])
    para = '<p class="note">%s</p>' % html.escape(note) if note else ""
    return (
        '<!doctype html><html><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        '<meta name="robots" content="noindex"><title>%s</title><style>'
        "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#f5f6f8;color:#172033;font-family:system-ui,sans-serif}"
        "form{background:#fff;border-radius:12px;padding:28px;width:min(340px,86vw);"
        "box-shadow:0 2px 12px rgba(0,0,0,.08)}"
        "h1{font-size:20px;margin:0 0 18px}label{display:block;font-size:14px;margin-bottom:6px}"
        "input[type=password]{box-sizing:border-box;width:100%%;padding:10px;font-size:16px;"
        "border:1px solid #c9ced8;border-radius:8px}"
        "button{margin-top:14px;width:100%%;padding:10px;font-size:16px;border:0;border-radius:8px;"
        "background:#0f2747;color:#fff;cursor:pointer}.note{color:#a33;margin:12px 0 0}"
        '</style></head><body><form method="post" action="/_tessary/login"><h1>%s</h1>'
        '<input type="hidden" name="next" value="%s"><label for="pw">%s</label>'
        '<input id="pw" type="password" name="password" placeholder="%s" autocomplete="current-password" autofocus>'
        '<button type="submit">%s</button>%s</form></body></html>'
    ) % (title, title, html.escape(nxt, quote=True), field, field, button, para)


def safe_next(nxt):
    if not nxt.startswith("/") or nxt.startswith("//") or nxt.startswith("/_tessary/") or "\\" in nxt:
        return "/"
    return nxt


def sign(text):
    return hmac.new(str(VIEW.get("secret") or "").encode("utf-8"), text.encode("utf-8"),
                    hashlib.sha256).hexdigest()


def password_right(password):
    try:
        salt = bytes.fromhex(str(VIEW.get("pw_salt") or ""))
        want = str(VIEW.get("pw_hash") or "")
        if not salt or not want:
            raise ValueError("no salt or hash")
        key = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=32768, r=8, p=1,
                             maxmem=64 * 1024 * 1024, dklen=32)
    except (ValueError, AttributeError, TypeError, MemoryError) as e:
        sys.stderr.write("password check unavailable: %s\n" % e)
        return False
    return hmac.compare_digest(key.hex(), want)


def view_tags():
    settings = json.dumps({"id": VIEW.get("id") or "", "name": VIEW.get("name") or ""}).replace("</", "<\\/")
    tags = '<script>window.OSTREL_VIEW=%s</script><script src="/ostrel-shim.js"></script>' % settings
    if VIEW.get("kit") is True:
        tags += '<link rel="stylesheet" href="/kit/1/kit.css"><script src="/kit/1/kit.js"></script>'
    return tags


def with_view(page):
    tags = view_tags()
    m = HEAD_TAG.search(page) or HTML_TAG.search(page)
    if not m:
        return tags + page
    return page[:m.end()] + tags + page[m.end():]


def kv_copy():
    try:
        with open(os.path.join(ROOT, "data", "kv.json"), encoding="utf-8") as f:
            kv = json.load(f)
    except (OSError, ValueError):
        return {}
    return kv if isinstance(kv, dict) else {}


def readable_path(rel):
    segments = rel.split("/")
    if not rel or not segments or any(s == "" or s.startswith(".") or s == "__pycache__" for s in segments):
        return False
    return not rel.endswith(".py") and segments[0] not in UNREADABLE_TOP


def readable(rel):
    if not readable_path(rel):
        return None
    full = os.path.join(ROOT, *rel.split("/"))
    if not inside(full) or not os.path.isfile(os.path.realpath(full)):
        return None
    # A link is judged by where it leads: to the view's settings or the
    # backend's source it reads nothing.
    real = os.path.relpath(os.path.realpath(full), os.path.realpath(ROOT))
    return full if readable_path(real.replace(os.sep, "/")) else None


def visible_files():
    out = []
    for folder, dirs, files in os.walk(ROOT):
        rel_dir = os.path.relpath(folder, ROOT)
        top = rel_dir == "."
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "__pycache__"
                   and not (top and d in HIDDEN_TOP)]
        for name in files:
            rel = name if top else rel_dir.replace(os.sep, "/") + "/" + name
            if not hidden(rel) and not hidden_file(os.path.join(folder, name)):
                out.append(rel)
    return sorted(out)


def apps_read(args):
    wanted = args.get("id")
    reads = VIEW.get("reads") or []
    if not isinstance(wanted, str) or wanted not in reads:
        return None
    name = re.sub(r"[^A-Za-z0-9_.-]", "", wanted)
    try:
        with open(os.path.join(ROOT, ".tessary", "view", "reads", name + ".json"), encoding="utf-8") as f:
            copy = json.load(f)
    except (OSError, ValueError):
        copy = {}
    if not isinstance(copy, dict):
        copy = {}
    keys = args.get("keys")
    keys = [k for k in keys if isinstance(k, str)] if isinstance(keys, list) else []
    out = {}
    for k, v in copy.items():
        if keys and k not in keys:
            continue
        if isinstance(v, str):
            try:
                v = json.loads(v)
            except ValueError:
                pass
        out[k] = v
    return out


def stamp():
    try:
        return os.stat(os.path.join(ROOT, ".tessary", "view", "stamp")).st_mtime_ns
    except OSError:
        return None


def kill(proc):
    try:
        proc.kill()
        proc.wait(5)
    except (OSError, subprocess.TimeoutExpired):
        pass


def call_backend(function, args):
    with backend_lock:
        proc = backend["proc"]
        now = stamp()
        if proc is None or proc.poll() is not None or backend["stamp"] != now:
            if proc is not None and proc.poll() is None:
                kill(proc)
            os.makedirs(os.path.join(ROOT, "logs"), exist_ok=True)
            env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8")
            with open(os.path.join(ROOT, "logs", "site-py.log"), "ab") as log:
                proc = subprocess.Popen(
                    [sys.executable, "-u", os.path.join(ROOT, ".tessary", "py", "runner.py"),
                     str(VIEW.get("id") or ""), ROOT, str(VIEW.get("python") or "main.py")],
                    cwd=ROOT, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
            backend["proc"], backend["stamp"] = proc, now
        try:
            proc.stdin.write((json.dumps({"function": function, "args": args}) + "\n").encode("utf-8"))
            proc.stdin.flush()
        except OSError:
            backend["proc"] = None
            return {"ok": False, "error": "the app's function stopped"}
        line = b""
        deadline = time.monotonic() + 60
        fd = proc.stdout.fileno()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                kill(proc)
                backend["proc"] = None
                return {"ok": False, "error": "the app's function took too long"}
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                backend["proc"] = None
                return {"ok": False, "error": "the app's function stopped"}
            line += chunk
        return line.decode("utf-8", "replace").strip()


class Connection:
    """One open connection: until its request is read, the deadline it has
    and whether it was cut to make room for a newer one."""
    __slots__ = ("deadline", "cut", "read")

    def __init__(self, deadline):
        self.deadline = deadline
        self.cut = False
        self.read = False


class RequestReader(io.RawIOBase):
    """The connection's input: under the request's deadline until the request
    is read, then under the plain time-out of each read."""

    def __init__(self, sock, conn):
        super().__init__()
        self.sock = sock
        self.conn = conn

    def readable(self):
        return True

    def readinto(self, buf):
        conn = self.conn
        if conn.read:
            return self.sock.recv_into(buf)
        left = conn.deadline - time.monotonic()
        if conn.cut or left <= 0:
            raise TimeoutError("the request did not come in time")
        self.sock.settimeout(min(left, SOCKET_SECONDS))
        n = self.sock.recv_into(buf)
        if conn.cut:
            raise TimeoutError("the request was cut to make room")
        return n


class Handler(BaseHTTPRequestHandler):
    server_version = "site"
    sys_version = ""
    protocol_version = "HTTP/1.0"
    bridge_answer = False
    timeout = SOCKET_SECONDS

    def version_string(self):
        return "site"

    def setup(self):
        super().setup()
        self.rfile.close()
        self.rfile = io.BufferedReader(RequestReader(self.connection, self.server.connection_of(self.request)))

    def parse_request(self):
        if not super().parse_request():
            return False
        # A POST is read once its body is.
        return self.command == "POST" or self.request_read()

    def request_read(self):
        """Ends the request's deadline; false when it was cut short, and is
        not answered then."""
        if not self.server.request_read(self.request):
            return False
        self.connection.settimeout(self.timeout)
        return True

    def log_message(self, format, *args):
        count()

    def end_headers(self):
        if self.bridge_answer:
            self.send_header("Cache-Control", "no-store")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("X-Content-Type-Options", "nosniff")
        if VIEW is not None:
            self.send_header("X-Robots-Tag", "noindex")
        super().end_headers()

    # --- answers -------------------------------------------------------

    def answer(self, status, ctype, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def json_answer(self, status, value, ctype="application/json; charset=utf-8"):
        self.answer(status, ctype, json.dumps(value).encode("utf-8"))

    def redirect(self, status, location, extra=()):
        self.send_response(status)
        self.send_header("Location", one_slash(location))
        self.send_header("Content-Length", "0")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def not_found(self):
        page = os.path.join(ROOT, "404.html")
        # Judged as a request for it would be: a link there leading to
        # Tessary's files, the backend or out of the folder is not shown.
        if os.path.isfile(page) and not hidden_file(page):
            try:
                with open(page, "rb") as f:
                    body = f.read()
                if VIEW is not None:
                    body = with_view(body.decode("utf-8", "replace")).encode("utf-8")
                self.answer(404, "text/html; charset=utf-8", body)
                return
            except OSError:
                pass
        self.send_error(404)

    def login_answer(self, status, nxt, note=""):
        count()
        words = words_for(self.headers.get("Accept-Language"))
        self.answer(status, "text/html; charset=utf-8", login_page(words, nxt, note).encode("utf-8"))

    # --- the cookie ----------------------------------------------------

    def let_in(self):
        if not PASSWORD:
            return True
        try:
            jar = http.cookies.SimpleCookie(self.headers.get("Cookie") or "")
        except http.cookies.CookieError:
            return False
        if COOKIE not in jar:
            return False
        value = jar[COOKIE].value
        expiry, dot, signature = value.partition(".")
        if not dot or not expiry.isdigit() or not expiry.isascii() or int(expiry) < int(time.time()):
            return False
        return hmac.compare_digest(signature, sign(expiry))

    # --- GET and HEAD --------------------------------------------------

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parts.path)
        if "\0" in path or not path.startswith("/"):
            self.not_found()
            return
        if VIEW is not None and not self.let_in():
            if self.command == "HEAD":
                self.answer(401, "text/plain", b"")
            else:
                self.login_answer(401, parts.path or "/")
            return
        if VIEW is not None and (path == "/ostrel-shim.js" or path.startswith("/kit/1/")):
            self.view_asset(path)
            return
        segments = [s for s in path.split("/") if s]
        if hidden("/".join(segments)):
            self.not_found()
            return
        full = os.path.join(ROOT, *segments)
        if not inside(full):
            self.not_found()
            return
        if not os.path.exists(full) and not path.endswith("/") and os.path.isfile(full + ".html"):
            full += ".html"
        if os.path.isdir(full):
            if not os.path.isfile(os.path.join(full, "index.html")):
                self.not_found()
                return
            if not path.endswith("/"):
                location = parts.path + "/"
                if VIEW is None and parts.query:
                    location += "?" + parts.query
                self.redirect(301, location)
                return
            full = os.path.join(full, "index.html")
        if not os.path.isfile(full) or hidden_file(full):
            self.not_found()
            return
        if VIEW is not None and full.lower().endswith((".html", ".htm")):
            try:
                with open(full, "rb") as f:
                    page = f.read().decode("utf-8", "replace")
            except OSError:
                self.not_found()
                return
            self.answer(200, "text/html; charset=utf-8", with_view(page).encode("utf-8"))
            return
        self.static(full)

    do_HEAD = do_GET

    def view_asset(self, path):
        if path == "/ostrel-shim.js":
            full = os.path.join(ROOT, ".tessary", "view", "ostrel-shim.js")
        else:
            rest = path[len("/kit/1/"):]
            if ".." in rest:
                self.not_found()
                return
            full = os.path.join(ROOT, ".tessary", "view", "kit", "1", *[s for s in rest.split("/") if s])
        if not os.path.isfile(full):
            self.not_found()
            return
        ctype = "text/javascript; charset=utf-8" if full.endswith(".js") else self.type_of(full)
        with open(full, "rb") as f:
            self.answer(200, ctype, f.read())

    def type_of(self, full):
        ctype, _ = mimetypes.guess_type(full)
        return ctype or "application/octet-stream"

    def static(self, full):
        try:
            f = open(full, "rb")
        except OSError:
            self.not_found()
            return
        with f:
            st = os.fstat(f.fileno())
            since = self.headers.get("If-Modified-Since")
            if since and "If-None-Match" not in self.headers:
                try:
                    when = parsedate_to_datetime(since)
                    # Only the date this very file was sent with: an undone
                    # deploy puts back files older than the page a browser
                    # holds, and those have changed for it all the same.
                    if when is not None and when.tzinfo is not None and int(st.st_mtime) == int(when.timestamp()):
                        self.send_response(304)
                        self.end_headers()
                        return
                except (TypeError, ValueError, IndexError, OverflowError):
                    pass
            self.send_response(200)
            self.send_header("Content-Type", self.type_of(full))
            self.send_header("Content-Length", str(st.st_size))
            self.send_header("Last-Modified", formatdate(st.st_mtime, usegmt=True))
            self.end_headers()
            if self.command != "HEAD":
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        break
                    self.wfile.write(chunk)

    # --- POST ----------------------------------------------------------

    def do_POST(self):
        count()
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        if length > MAX_BODY:
            self.answer(413, "application/json", b'{"ok":false,"error":"too big"}')
            return
        body = self.rfile.read(length) if length > 0 else b""
        if not self.request_read():
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_tessary/login" and VIEW is not None and PASSWORD:
            self.login(body)
            return
        m = BRIDGE.match(path)
        if not m or VIEW is None:
            self.not_found()
            return
        self.bridge_answer = True
        if not self.let_in():
            self.answer(401, "application/json", b'{"ok":false,"error":"password"}')
            return
        try:
            args = json.loads(body.decode("utf-8")) if body else {}
        except ValueError:
            args = {}
        if not isinstance(args, dict):
            args = {}
        answer = self.bridge(m.group(2), args)
        if isinstance(answer, str):
            self.answer(200, "application/json; charset=utf-8", answer.encode("utf-8"))
        else:
            self.json_answer(200, answer)

    def client(self):
        peer = self.client_address[0]
        if peer in ("127.0.0.1", "::1"):
            via = self.headers.get("CF-Connecting-IP")
            if via:
                return via.strip()
            # The proxy in front adds the address it saw last; what comes
            # before it is the visitor's to write, and would reset the tries.
            forwarded = self.headers.get("X-Forwarded-For")
            if forwarded:
                return forwarded.split(",")[-1].strip()
        return peer

    def login(self, body):
        who = self.client()
        now = time.time()
        words = words_for(self.headers.get("Accept-Language"))
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        nxt = safe_next((form.get("next") or ["/"])[0] or "/")
        # A try counts from the moment it waits for a check, so a crowd of
        # tries from one client is refused before any of them is checked.
        with state_lock:
            tries = [t for t in failed_tries.get(who, []) if now - t < TRY_WINDOW]
            refused = len(tries) >= MAX_TRIES
            if not refused:
                tries.append(now)
            if tries:
                failed_tries[who] = tries
            else:
                failed_tries.pop(who, None)
        if refused:
            self.login_answer(429, nxt, words[4])
            return
        with password_checks:
            right = password_right((form.get("password") or [""])[0])
        if not right:
            time.sleep(1)
            self.login_answer(401, nxt, words[3])
            return
        with state_lock:
            mine = failed_tries.get(who, [])
            if now in mine:
                mine.remove(now)
            if not mine:
                failed_tries.pop(who, None)
        expiry = str(int(time.time()) + COOKIE_AGE)
        cookie = "%s=%s.%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Lax" % (COOKIE, expiry, sign(expiry), COOKIE_AGE)
        if self.headers.get("X-Forwarded-Proto") == "https" or self.headers.get("CF-Connecting-IP"):
            cookie += "; Secure"
        self.redirect(303, nxt, [("Set-Cookie", cookie)])

    def bridge(self, op, args):
        if op in DONE_OPS:
            return {"ok": True, "value": None}
        if op in REFUSED_OPS:
            return {"ok": False, "error": NOT_FOR_VISITORS}
        if op == "kvGet":
            return {"ok": True, "value": kv_copy().get(str(args.get("key", "")))}
        if op == "kvKeys":
            return {"ok": True, "value": sorted(kv_copy().keys())}
        if op == "readFile":
            full = readable(str(args.get("path", "")))
            if full is None:
                return {"ok": False, "error": "no such file"}
            try:
                with open(full, "rb") as f:
                    if os.fstat(f.fileno()).st_size > READ_LIMIT:
                        return {"ok": False, "error": TOO_LARGE}
                    data = f.read(READ_LIMIT + 1)
            except OSError:
                return {"ok": False, "error": "no such file"}
            # It may have grown while it was read.
            if len(data) > READ_LIMIT:
                return {"ok": False, "error": TOO_LARGE}
            return {"ok": True, "value": data.decode("utf-8", "replace")}
        if op == "listFiles":
            return {"ok": True, "value": visible_files()}
        if op == "listPlugins":
            return {"ok": True, "value": []}
        if op == "appsRead":
            copy = apps_read(args)
            if copy is None:
                return {"ok": False, "error": NOT_FOR_VISITORS}
            return {"ok": True, "value": copy}
        if op == "can":
            return {"ok": True, "value": False}
        if op == "look":
            return {"ok": True, "value": None if "key" in args else {}}
        if op == "legacyStorage":
            return {"ok": True, "value": {"ready": True, "items": {}}}
        if op == "py":
            function = str(args.get("function", ""))
            if function not in (VIEW.get("calls") or []):
                return {"ok": False, "error": "view_only: this function is not open to visitors"}
            return call_backend(function, args.get("args"))
        return {"ok": False, "error": NOT_FOR_VISITORS}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    # Visitors that come at once wait in the queue instead of being turned
    # away at the door.
    request_queue_size = 128

    def __init__(self, address, handler):
        super().__init__(address, handler)
        # Guards both tables; told when a connection closes.
        self.slots = threading.Condition()
        self.open = {}
        # The open connections still reading their request, oldest first.
        self.reading = {}

    def process_request(self, request, client_address):
        with self.slots:
            while len(self.open) >= MAX_CONNECTIONS:
                # Full: those that have been reading their request longest
                # make room, a few at a time, as a crowd keeps coming; with
                # none such, the next connection waits in the queue.
                if not any(c.cut for c in self.open.values()):
                    for _ in range(min(CUT_AT_ONCE, len(self.reading))):
                        oldest, conn = next(iter(self.reading.items()))
                        del self.reading[oldest]
                        conn.cut = True
                        try:
                            oldest.shutdown(socket.SHUT_RD)
                        except OSError:
                            pass
                self.slots.wait()
            conn = Connection(time.monotonic() + REQUEST_DEADLINE)
            self.open[request] = conn
            self.reading[request] = conn
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.closed(request)
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.closed(request)

    def connection_of(self, request):
        with self.slots:
            return self.open[request]

    def request_read(self, request):
        with self.slots:
            conn = self.open.get(request)
            if conn is None or conn.cut:
                return False
            self.reading.pop(request, None)
            conn.read = True
            return True

    def closed(self, request):
        with self.slots:
            self.open.pop(request, None)
            self.reading.pop(request, None)
            self.slots.notify_all()


def main():
    if len(sys.argv) < 2 or not sys.argv[1].isdigit():
        sys.exit("usage: site.py <port>")
    port = int(sys.argv[1])
    threading.Thread(target=beat, args=(port,), daemon=True).start()
    server = Server(("127.0.0.1", port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
