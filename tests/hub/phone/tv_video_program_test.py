"""The real program on a home network of its own: each part runs in a user
and network namespace (unshare -rn) with a veth link holding a private
address and a default route, or, for the refusal, only a carrier-grade
address. Curl plays the phone and the TV; the stand-in relay keeps what is
left on the TVs' boards. Where namespaces are refused, the test says so and
exits 77 (skipped)."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))
from ports import free_port  # noqa: E402

BIN = os.environ.get("TESSARY_BIN", "")
RELAY = os.environ.get("TESSARY_RELAY_STANDIN", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SKIP = 77

# A fixed identity.json and the hub token derived from it.
IDENTITY = '{"hub_id":"testhub234567abc","key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"}'
TOKEN = "j3KM8Z2jZNy_4h4KJxKBif1ci-cF271X31n1OdiSrk0"
TV_KEY = bytes(range(32))
TV_K = base64.urlsafe_b64encode(TV_KEY).decode().rstrip("=")
OFF = ("phone access is off on this computer: in Tessary there, Settings → Phone → "
       "Let my phone work on this computer")
NOT_VIDEO = "a video file (.mp4, .webm, .mov, .m4v, .mkv)"
NETWORKS = {"home": "10.200.0.1/24", "cgnat": "100.64.0.1/10"}


def shown_host():
    name = socket.gethostname()
    return name[:-6] if name.endswith(".local") else name


def curl(args, data=None):
    """Runs curl; gives (status, headers text, body bytes)."""
    with tempfile.NamedTemporaryFile() as head, tempfile.NamedTemporaryFile() as body:
        cmd = ["curl", "-sS", "--noproxy", "*", "-D", head.name, "-o", body.name, "-w", "%{http_code}"] + args
        r = subprocess.run(cmd, input=data, capture_output=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("curl failed: %s %s" % (r.stderr.decode(), cmd))
        return int(r.stdout.decode()), open(head.name).read(), open(body.name, "rb").read()


class Relay:
    """The stand-in relay: one JSON command a line on its input."""

    def __init__(self):
        self.proc = subprocess.Popen([RELAY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = json.loads(self.proc.stdout.readline())["url"]

    def ask(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def board(self, tv, wait_for=0):
        """The messages left for the TV, opened with its key; with
        `wait_for`, once that many are there (or the stand-in's 30 s ran out)."""
        cmd = {"op": "wait_board", "tv": tv, "n": wait_for} if wait_for else {"op": "board", "tv": tv}
        out = []
        for post in self.ask(cmd)["posts"]:
            raw = base64.b64decode(post)
            out.append(json.loads(AESGCM(TV_KEY).decrypt(raw[:12], raw[12:], None)))
        return out

    def wait_board(self, tv, n):
        got = self.board(tv, n)
        if len(got) < n:
            raise AssertionError("the TV %s got %d messages, not %d" % (tv, len(got), n))
        return got

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Program:
    """The real program, headless, on loopback ports of its own."""

    def __init__(self, root, relay_url, desk=True):
        self.root = root
        self.hub_port = free_port()
        self.desk_port = free_port() if desk else 0
        for d in ("home", "data", "apps"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        cfg = {"desk_port": self.desk_port, "port": self.hub_port, "bind": "127.0.0.1", "library_port": 0,
               "relay": relay_url, "tls": False, "apps_dir": os.path.join(root, "apps"), "auto_apps": False,
               "check_updates": False}
        with open(os.path.join(root, "home/config.json"), "w") as f:
            json.dump(cfg, f)
        with open(os.path.join(root, "home/identity.json"), "w") as f:
            f.write(IDENTITY)
        env = {"HOME": root, "CORVANE_HOME": os.path.join(root, "home"), "CORVANE_DATA": os.path.join(root, "data"),
               "VELLUMARK_AGENT_FEED": "none:", "TMPDIR": root, "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([BIN, "--headless"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_log("apps: http" if desk else "corvane hub")

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_log(self, text, limit=60.0):
        with self.cv:
            if not self.cv.wait_for(lambda: any(text in l for l in self.lines), timeout=limit):
                raise AssertionError("no log line with %r in:\n%s" % (text, "\n".join(self.lines)))

    def data(self, *parts):
        return os.path.join(self.root, "data", *parts)

    def phone(self, path, body=b"{}"):
        st, _, out = curl(["-X", "POST", "-H", "Authorization: Bearer " + TOKEN, "--data-binary", "@-",
                           "http://127.0.0.1:%d%s" % (self.hub_port, path)], data=body)
        return st, json.loads(out) if out else None

    def desk(self, op, body=None, query="", file=None):
        host = "127.0.0.1:%d" % self.desk_port
        args = ["-X", "POST", "-H", "Host: " + host, "-H", "Expect:",
                "http://%s/api/apps/%s%s" % (host, op, query)]
        if file is not None:
            # -T streams the file; --data-binary would hold it in memory.
            args += ["-H", "Content-Type: application/octet-stream", "-T", file]
            st, _, out = curl(args)
        else:
            args += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
            st, _, out = curl(args, data=json.dumps(body or {}).encode())
        return st, json.loads(out)

    def set(self, settings):
        st, out = self.desk("shell", {"fn": "SetConfig", "args": [settings]})
        assert st == 200 and out.get("value") == "", out

    def rss_kb(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Base(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tv-ns-")
        self.relay = Relay()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        self.relay.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, name="p", desk=True):
        p = Program(os.path.join(self.root, name), self.relay.url, desk)
        self.programs.append(p)
        return p

    def video(self, name, size):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7) % 256 for i in range(size)))
        return path

    def media(self, p):
        d = p.data("tv-media")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []


class Home(Base):
    """On a home network (10.200.0.1)."""

    def test_gate_spaces_and_refusals(self):
        p = self.start()
        # A folder space's name comes from its folder's file; a code folder
        # from the space's code.json.
        project = os.path.join(self.root, "project")
        os.makedirs(project)
        with open(os.path.join(project, "tessary-space.json"), "w") as f:
            json.dump({"name": "Team board", "icon": "🛠"}, f)
        os.makedirs(p.data("desk-spaces", "lab"))
        with open(p.data("desk-spaces", "lab", "code.json"), "w") as f:
            json.dump({"path": "/srv/lab", "machine": "box"}, f)
        with open(p.data("desk_prefs.json"), "w") as f:
            json.dump({"desk:spaces": {"spaces": [
                {"id": "home", "name": {"en": "", "es": "Casa"}, "icon": " ", "groups": [{"ids": ["a", "b"]}]},
                {"id": "old", "name": "Old", "archived": True},
                {"id": "team", "folder": project},
                {"id": "lab", "name": "Lab", "icon": "🧪", "research": True}]}}, f)
        for route in ("spaces", "system", "prefs"):
            st, out = p.phone("/hub/desk/" + route)
            self.assertEqual(st, 409, route)
            self.assertEqual(out, {"ok": False, "error": OFF, "code": "remote_off"})
        p.set({"phone_remote": True})
        st, out = p.phone("/hub/desk/spaces")
        self.assertEqual(st, 200)
        self.assertEqual(out, {"ok": True, "computer": shown_host(), "spaces": [
            {"id": "home", "name": "My apps", "icon": "📁", "apps": 2},
            {"id": "team", "name": "Team board", "icon": "🛠", "apps": 0},
            {"id": "lab", "name": "Lab", "icon": "🧪", "apps": 0, "code": "/srv/lab", "machine": "box",
             "research": True}]})
        st, out = p.phone("/hub/desk/prefs")
        self.assertEqual((st, out["error"]["message"]), (409, "not from the phone: prefs"))
        st, out = p.phone("/hub/desk/project", b'{"op":"delete"}')
        self.assertEqual(out["error"]["message"], "not from the phone: delete (it stays at the computer)")
        st, out = p.phone("/hub/desk/chat", b'{"id":"app:notes"}')
        self.assertEqual(out["error"]["message"],
                         "not from the phone: only reading a space's chat, or starting a new one")
        big = b'{"op":"get","pad":"' + b"x" * (45_139_242 - 21) + b'"}'
        self.assertEqual(len(big), 45_139_242)
        # At the limit the gate passes it on; the op may still refuse it by its own limit.
        st, out = p.phone("/hub/desk/system", big)
        err = out.get("error")
        self.assertNotEqual(err.get("message") if isinstance(err, dict) else err, "too big")
        st, out = p.phone("/hub/desk/system", big + b" ")
        self.assertEqual((st, out["error"]["message"]), (400, "too big"))
        p.set({"phone_remote": False})
        self.assertEqual(p.phone("/hub/desk/spaces")[1]["code"], "remote_off")

    def test_tvs_and_videos(self):
        p = self.start()
        st, out = p.phone("/hub/tv", json.dumps({"op": "add", "id": "tv1234", "k": TV_K, "name": " "}).encode())
        self.assertEqual((st, out), (200, {"ok": True}))
        hello = self.relay.wait_board("tv1234", 1)[0]
        self.assertEqual(hello["kind"], "hello")
        self.assertEqual(hello["from"]["name"], shown_host())
        self.assertEqual(json.load(open(p.data("tvs.json")))[0]["name"], "TV")
        st, out = p.phone("/hub/tv", json.dumps({"op": "add", "id": "tv123", "k": TV_K}).encode())
        self.assertEqual((st, out["error"]["message"]), (400, "not a TV"))

        clip = self.video("clip.bin", 5000)
        st, out = p.desk("tv_video", query="?tv=tv1234&name=c.MP4", file=clip)
        self.assertTrue(out["ok"], out)
        m = re.fullmatch(r"http://10\.200\.0\.1:(\d+)/tv/([0-9a-f]{32})\.mp4", out["url"])
        self.assertIsNotNone(m, out["url"])
        url, port, name = out["url"], m.group(1), m.group(2)
        told = self.relay.wait_board("tv1234", 2)[1]
        self.assertEqual((told["kind"], told["url"]), ("video", url))
        p.wait_log("tv: serving videos for the TVs at http://10.200.0.1:%s/tv/…" % port)
        st, out = p.desk("tv_video", query="?tv=tv1234&name=second.ogv", file=clip)
        self.assertTrue(out["url"].startswith("http://10.200.0.1:%s/tv/" % port), out)

        st, head, _ = curl(["-I", url])
        self.assertEqual(st, 200)
        self.assertIn("cache-control: no-store", head.lower())
        self.assertIn("content-length: 5000", head.lower())
        st, head, body = curl(["-H", "Range: bytes=100-199", url])
        self.assertEqual(st, 206)
        self.assertEqual(body, open(clip, "rb").read()[100:200])
        self.assertEqual(curl([url])[2], open(clip, "rb").read())
        self.assertEqual(curl([url.replace(name, name[:-1] + "A")])[0], 404)

        before = self.media(p)
        for query, err in (("?tv=tv1234&name=x.avi", NOT_VIDEO),
                           ("?tv=tv1234&name=" + urllib.parse.quote("a.mp4/b", safe=""), NOT_VIDEO),
                           ("?tv=tv1234&name=clip", NOT_VIDEO),
                           ("?tv=nobody&name=c.mp4", "no such TV")):
            self.assertEqual(p.desk("tv_video", query=query, file=clip)[1], {"ok": False, "error": err}, query)
        empty = self.video("empty.bin", 0)
        self.assertEqual(p.desk("tv_video", query="?tv=tv1234&name=c.mp4", file=empty)[1],
                         {"ok": False, "error": "the video did not arrive whole (empty or too large)"})
        self.assertEqual(self.media(p), before)

        # 25 hours old: no longer served.
        old = time.time() - 25 * 3600
        os.utime(p.data("tv-media", name + ".mp4"), (old, old))
        self.assertEqual(curl([url])[0], 404)

        # tvs.json cannot be written (a folder holds its place, so the
        # rename over it fails): the phone hears it, the TV hears nothing.
        os.rename(p.data("tvs.json"), p.data("tvs.kept"))
        os.makedirs(p.data("tvs.json", "x"))
        st, out = p.phone("/hub/tv", json.dumps({"op": "add", "id": "tvfail", "k": TV_K}).encode())
        self.assertEqual(st, 500, out)
        shutil.rmtree(p.data("tvs.json"))
        os.rename(p.data("tvs.kept"), p.data("tvs.json"))
        p.phone("/hub/tv", json.dumps({"op": "add", "id": "tvgood", "k": TV_K}).encode())
        self.relay.wait_board("tvgood", 1)
        self.assertEqual(self.relay.board("tvfail"), [])

    def test_a_big_upload_goes_to_disk(self):
        p = self.start()
        p.phone("/hub/tv", json.dumps({"op": "add", "id": "tv1234", "k": TV_K}).encode())
        big = os.path.join(self.root, "big.mp4")
        size = 1 << 30
        with open(big, "wb") as f:
            f.truncate(size)
        rss = p.rss_kb("VmRSS")
        st, out = p.desk("tv_video", query="?tv=tv1234&name=big.mp4", file=big)
        self.assertTrue(out["ok"], out)
        name = out["url"].rsplit("/", 1)[1]
        self.assertEqual(os.path.getsize(p.data("tv-media", name)), size)
        grown = p.rss_kb("VmHWM") - rss
        print("resident memory before %d KiB, peak grew by %d KiB for a 1 GiB upload" % (rss, grown))
        self.assertLess(grown, 128 * 1024)
        p.wait_log("tv: a 1024 MB video from this computer on TV")


class NotHome(Base):
    """Only a carrier-grade address (100.64.0.1)."""

    def test_no_home_network_no_server(self):
        p = self.start()
        p.phone("/hub/tv", json.dumps({"op": "add", "id": "tv1234", "k": TV_K}).encode())
        clip = self.video("clip.bin", 100)
        st, out = p.desk("tv_video", query="?tv=tv1234&name=c.mp4", file=clip)
        self.assertEqual(out, {"ok": False, "error":
                               "this computer is not on a home network (a private address) the TV can reach"})
        self.assertEqual(self.media(p), [])

    def test_no_desk(self):
        p = self.start("nodesk", desk=False)
        st, out = p.phone("/hub/desk/spaces")
        self.assertEqual((st, out["error"]["message"]), (503, "Tessary's apps are switched off on this computer"))


def network(kind):
    """Inside the namespace: lo up, a veth link with the address, a default route."""
    cmds = [["ip", "link", "set", "lo", "up"],
            ["ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"],
            ["ip", "addr", "add", NETWORKS[kind], "dev", "v0"],
            ["ip", "link", "set", "v1", "up"], ["ip", "link", "set", "v0", "up"],
            ["ip", "route", "add", "default", "dev", "v0"]]
    for c in cmds:
        r = subprocess.run(c, capture_output=True, text=True)
        if r.returncode != 0:
            return "%s: %s" % (" ".join(c), r.stderr.strip())
    return ""


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        kind = sys.argv[2]
        why = network(kind)
        if why:
            print("SKIP: no network of our own in the namespace (%s)" % why)
            sys.exit(SKIP)
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Home if kind == "home" else NotHome)
        ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
        sys.exit(0 if ok else 1)
    if not BIN or not RELAY:
        print("TESSARY_BIN and TESSARY_RELAY_STANDIN must name the program and the stand-in relay")
        sys.exit(2)
    if subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0:
        print("SKIP: this machine refuses a network namespace of our own (unshare -rn)")
        sys.exit(SKIP)
    codes = [subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), "--inside", k]).returncode
             for k in ("home", "cgnat")]
    if any(c not in (0, SKIP) for c in codes):
        sys.exit(1)
    sys.exit(SKIP if all(c == SKIP for c in codes) else 0)


if __name__ == "__main__":
    main()
