"""The real program's main window on a virtual screen (run by ctest on a
screen of its own, under dbus-run-session): what the page shows is read from the
accessibility tree, clicks and sizes go through xdotool, the system's close
request through x11_close. Screenshots land in TESSARY_SHOTS."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools"))
from ports import free_port  # noqa: E402

BIN = os.environ["TESSARY_BIN"]
TEST_BIN = os.environ["TESSARY_TEST_BIN"]
CLOSE = os.environ["TESSARY_X11_CLOSE"]
SOURCE = os.environ.get("TESSARY_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SHOTS = os.environ.get("TESSARY_SHOTS", tempfile.gettempdir())

# An app that finds the toolkit's handler from inside the desk and asks it
# to quit the program, without and with a made-up secret.
INTRUDER = """<!doctype html><html><head><meta charset="utf-8"><title>Intruder</title></head>
<body><h1 id="said">Intruder</h1><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
const said = (t) => { document.getElementById("said").textContent = t; };
if (!h) said("no handler");
else Promise.allSettled([
  h.postMessage({ kind: "call", fn: "QuitApp", args: [] }),
  h.postMessage({ kind: "call", fn: "QuitApp", args: [], secret: "0".repeat(64) }),
  h.postMessage({ kind: "win", act: "min", secret: "" }),
]).then((r) => said("answers: " + r.map((x) => x.status === "rejected" ? "refused " + (x.reason && x.reason.message || x.reason) : "answered").join(", ")));
</script></body></html>"""

# An app that asks for the microphone, then the camera, says what each
# answered, and keeps every answer of its origin in a list.
RECORDER = """<!doctype html><html><head><meta charset="utf-8"><title>Recorder</title></head>
<body><h1 id="said">Recorder</h1><h2 id="history"></h2><script>
const said = (t) => {
  document.getElementById("said").textContent = t;
  const all = JSON.parse(localStorage.getItem("heard") || "[]").concat([t.replace("heard: ", "")]);
  localStorage.setItem("heard", JSON.stringify(all));
  document.getElementById("history").textContent = "history: " + all.join(" | ");
};
const ask = (what) => navigator.mediaDevices.getUserMedia(what).then(
  (s) => { const n = s.getTracks().length; s.getTracks().forEach((t) => t.stop()); return n + " track"; },
  (e) => e.name);
if (!navigator.mediaDevices) said("heard: no media devices");
else ask({ audio: true }).then((audio) => ask({ video: true }).then((video) =>
  said("heard: microphone " + audio + ", camera " + video)));
</script><button onclick="location.reload()">Ask again</button></body></html>"""


def wait_for(what, check, timeout=40.0, every=0.25):
    end = time.time() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


def accessibles(pid):
    """(role, name, node) of every named node of the program with this pid."""
    out = []

    def walk(node, depth):
        if node is None or depth > 60:
            return
        try:
            name, role, n = node.get_name(), node.get_role_name(), node.get_child_count()
        except Exception:
            return
        if not name:
            try:
                if "Text" in node.get_interfaces():
                    name = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)).replace("\ufffc", "")
            except Exception:
                pass
        if name:
            out.append((role, name, node))
        for i in range(n):
            # A page that changes while it is walked drops nodes under the
            # walk; the caller's wait looks again.
            try:
                child = node.get_child_at_index(i)
            except Exception:
                continue
            walk(child, depth + 1)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(app, 0)
    return out


def centre(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return box.x + box.width // 2, box.y + box.height // 2


def find(pid, role, name, timeout=40.0, point=False):
    """The node, or with `point` where its centre is on the screen."""
    def look():
        for r, n, node in accessibles(pid):
            if r == role and (n == name if isinstance(name, str) else name(n)):
                if not point:
                    return node
                # A page redrawn since the walk has dropped the node: looked again.
                try:
                    return centre(node)
                except Exception:
                    continue
        return None

    try:
        return wait_for("%s %r" % (role, name), look, timeout)
    except AssertionError:
        raise


def shows(pid, role, name):
    return any(r == role and n == name for r, n, _ in accessibles(pid))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout.strip()


def click_at(node):
    click_point(*centre(node))


def click_point(x, y):
    xdotool("mousemove", str(x), str(y))
    xdotool("click", "1")


def drag(x0, y0, x1, y1):
    # One xdotool run with its own pauses: a process start between the steps
    # would stretch the drag on a busy machine.
    steps = []
    for i in range(1, 11):
        steps += ["mousemove", str(x0 + (x1 - x0) * i // 10), str(y0 + (y1 - y0) * i // 10), "sleep", "0.03"]
    xdotool("mousemove", str(x0), str(y0), "mousedown", "1", "sleep", "0.3", *steps, "mouseup", "1")


class Program:
    def __init__(self, test, config=None, window=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="window-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        test.addCleanup(self.kill)
        for sub in ("home", "data", "apps"):
            os.makedirs(os.path.join(self.dir, sub))
        self.desk_port, self.port = free_port(), free_port()
        cfg = {"desk_port": self.desk_port, "port": self.port, "bind": "127.0.0.1", "library_port": 0,
               "relay": "", "tls": False, "apps_dir": self.path("apps"), "auto_apps": False,
               "check_updates": False, "keep_awake": False}
        cfg.update(config or {})
        self.desk_port, self.port = cfg["desk_port"], cfg["port"]
        with open(self.path("home/config.json"), "w") as f:
            json.dump(cfg, f)
        if window is not None:
            with open(self.path("data/window.json"), "w") as f:
                f.write(window)
        self.env = {"HOME": self.dir, "CORVANE_HOME": self.path("home"), "CORVANE_DATA": self.path("data"),
                    "VELLUMARK_AGENT_FEED": "none:", "VELLUMARK_NO_TRAY": "1", "TMPDIR": self.dir,
                    "XDG_CACHE_HOME": self.path("cache"), "PATH": "/usr/bin:/bin",
                    "DISPLAY": os.environ["DISPLAY"], "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
                    "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")}
        self.env.update(env or {})
        self.proc = None
        self.wid = None
        self.bin = BIN

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def as_test_binary(self):
        """Runs the program from a "_test" folder, as a test binary: it takes
        stand-ins for the machine's devices and for outside services."""
        os.makedirs(self.path("_test"))
        self.bin = self.path("_test/vellumark-tessary")
        os.symlink(os.path.abspath(BIN), self.bin)

    def launch(self, *args):
        return subprocess.Popen([self.bin, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def start(self, *args):
        return self.adopt(self.launch(*args))

    def adopt(self, proc):
        """Takes a launched copy of the program as this one, once its window shows."""
        self.proc = proc
        # Read as it comes: a full pipe would stop the program at its next
        # line of standard error.
        self.err_lines = []
        self.err_reader = threading.Thread(target=lambda out, lines: lines.extend(out),
                                           args=(self.proc.stderr, self.err_lines), daemon=True)
        self.err_reader.start()
        self.wid = wait_for("the window", lambda: xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid))
                            or self.proc.poll() is not None, timeout=60)
        if self.proc.poll() is not None:
            self.err_reader.join(10)
            raise AssertionError("the program ended (%d) before its window showed: %s"
                                 % (self.proc.returncode, "".join(self.err_lines)))
        self.wid = self.wid.split()[0]
        return self

    def press(self, role, name):
        click_point(*self.find(role, name, point=True))

    def find(self, role, name, timeout=40.0, point=False):
        try:
            return find(self.proc.pid, role, name, timeout, point)
        except AssertionError as e:
            try:
                logged = self.log().splitlines()[-40:]
            except OSError:
                logged = []
            # Who holds the settings' ports, for a start that found one taken.
            held = subprocess.run(["ss", "-tanpH", "( sport = :%d or sport = :%d )" % (self.desk_port, self.port)],
                                  capture_output=True, text=True, timeout=10).stdout
            raise AssertionError("%s; the program's log ends:\n%s\nand its standard error:\n%s\nthe ports:\n%s"
                                 % (e, "\n".join(logged), "".join(self.err_lines[-40:]), held)) from None

    def shows(self, role, name):
        return shows(self.proc.pid, role, name)

    def geometry(self, position=False):
        out = xdotool("getwindowgeometry", "--shell", self.wid)
        values = {k: int(v) for k, v in (line.split("=", 1) for line in out.splitlines() if "=" in line)}
        size = (values.get("WIDTH", 0), values.get("HEIGHT", 0))
        return (values.get("X", 0), values.get("Y", 0), *size) if position else size

    def shot(self, name):
        """A screenshot once the page has painted (more than a few colours)."""
        os.makedirs(SHOTS, exist_ok=True)
        file = os.path.join(SHOTS, name)

        def painted():
            time.sleep(0.5)
            subprocess.run(["import", "-window", self.wid, file], timeout=30, check=True)
            colours = subprocess.run(["convert", file, "-format", "%k", "info:"], capture_output=True, text=True,
                                     timeout=30).stdout.strip()
            return int(colours or 0) > 16

        wait_for("a painted window", painted, timeout=60)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        self.err_reader.join(10)
        self.stderr = "".join(self.err_lines)
        return code

    def log(self):
        with open(self.path("data/app.log")) as f:
            return f.read()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            reader = getattr(self, "err_reader", None)
            if reader:
                reader.join(10)  # it ends at the pipe's end
            self.proc.stderr.close()


class MainWindow(unittest.TestCase):
    def test_the_desk_then_an_app_that_tries_the_handler_then_a_close_request(self):
        p = Program(self)
        os.makedirs(p.path("apps/intruder"))
        with open(p.path("apps/intruder/plugin.json"), "w") as f:
            json.dump({"name": "Intruder"}, f)
        with open(p.path("apps/intruder/index.html"), "w") as f:
            f.write(INTRUDER)
        p.start()
        self.assertEqual(p.geometry(), (1120, 780))
        p.find("heading", "Your apps")
        p.shot("desk.png")

        # The app in the desk's frame reaches the handler but not the window.
        p.press("link", lambda n: "Intruder" in n)
        said = p.find("heading", lambda n: n.startswith("answers:") or n == "no handler", timeout=60)
        self.assertEqual(said.get_name(), "answers: refused not available, refused not available, "
                                          "refused not available")
        p.shot("intruder.png")
        time.sleep(1)
        self.assertIsNone(p.proc.poll())
        self.assertEqual(xdotool("search", "--onlyvisible", "--pid", str(p.proc.pid)).split()[0], p.wid)

        xdotool("windowsize", p.wid, "900", "700")
        wait_for("the new size", lambda: p.geometry() == (900, 700), timeout=10)
        subprocess.run([CLOSE, p.wid], check=True, timeout=10)
        self.assertEqual(p.wait(), 0, p.stderr)
        self.assertIn("hub stopped", p.log())
        with open(p.path("data/window.json")) as f:
            self.assertEqual(f.read(), '{"w":900,"h":700,"max":false}')

    def recorder(self):
        """A test binary (the toolkit's stand-in devices take the place of the
        machine's) with the Recorder app; `permit` writes its permissions."""
        p = Program(self)
        p.as_test_binary()
        os.makedirs(p.path("apps/recorder"))
        with open(p.path("apps/recorder/index.html"), "w") as f:
            f.write(RECORDER)

        def permit(*permissions):
            with open(p.path("apps/recorder/plugin.json"), "w") as f:
                json.dump({"name": "Recorder", "permissions": list(permissions)}, f)

        p.permit = permit
        return p

    def test_an_app_has_the_microphone_and_camera_its_permissions_name(self):
        cases = [
            (["camera", "microphone"], "heard: microphone 1 track, camera 1 track"),
            (["microphone"], "heard: microphone 1 track, camera NotAllowedError"),
            ([], "heard: microphone NotAllowedError, camera NotAllowedError"),
        ]
        for permissions, heard in cases:
            with self.subTest(permissions=permissions):
                p = self.recorder()
                p.permit(*permissions)
                p.start()
                p.press("link", lambda n: "Recorder" in n)
                said = p.find("heading", lambda n: n.startswith("heard:"), timeout=60)
                p.shot("recorder-%d.png" % len(permissions))
                self.assertEqual(said.get_name(), heard)
                p.proc.terminate()
                self.assertEqual(p.wait(), 0, p.stderr)

    def test_a_device_taken_away_is_refused_when_the_app_asks_again(self):
        p = self.recorder()
        permit = p.permit

        def heard():
            # The heading's name as the walk read it: the page can reload
            # before its node could be asked again.
            names = [n for r, n, _ in accessibles(p.proc.pid) if r == "heading" and n.startswith("history: ")]
            return names[-1][len("history: "):].split(" | ") if names else []

        def hears(last):
            return wait_for(repr(last), lambda: (h := heard()) and h[-1] == last and h, timeout=60)

        both, no_camera = "microphone 1 track, camera 1 track", "microphone 1 track, camera NotAllowedError"
        permit("camera", "microphone")
        p.start()
        p.press("link", lambda n: "Recorder" in n)
        self.assertEqual(hears(both), [both])

        # The camera is taken away and the app reloads: the desk reads its
        # list again and makes the frame again without it.
        permit("microphone")
        p.press("push button", "Ask again")
        hears(no_camera)
        # Given back, the same way.
        permit("camera", "microphone")
        p.press("push button", "Ask again")
        before = hears(both)

        # Taken away again, and the app opened anew from the desk's list as it
        # was: the frame's policy still has the camera, and the window
        # refuses it.
        permit("microphone")
        p.press("push button", "Close Recorder")
        p.press("link", lambda n: "Recorder" in n)
        after = hears(no_camera)
        p.shot("recorder-taken-away.png")
        self.assertEqual(after[len(before)], no_camera, after)
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)

    def test_stopped_the_page_offers_start_and_the_log(self):
        p = Program(self, config={"auto_start": False})
        # The search path's repair logs a line the page then shows.
        os.makedirs(p.path(".local/bin"))
        p.start()
        p.find("paragraph", "Not running.")
        start = p.find("push button", "Start")
        p.find("section", lambda n: "PATH: added " + p.path(".local/bin") in n, timeout=10)
        p.shot("stopped.png")
        self.assertFalse(p.shows("heading", "Your apps"))

        # The frameless window moves by its bar and grows from its edge.
        x, y, w, h = p.geometry(position=True)
        drag(x + 300, y + 16, x + 400, y + 66)
        wait_for("the window moved", lambda: p.geometry(position=True)[:2] == (x + 100, y + 50), timeout=10)
        drag(x + 100 + w - 2, y + 50 + h // 2, x + 100 + w + 78, y + 50 + h // 2)
        wait_for("the window wider", lambda: p.geometry() == (w + 80, h), timeout=10)
        click_at(start)
        p.find("heading", "Your apps")
        p.shot("started.png")
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)
        self.assertIn("hub stopped", p.log())

    def test_a_start_on_a_port_that_a_connection_holds_says_why_in_the_log(self):
        # A connection's own end holds the port as it can on a busy machine:
        # no listener may take it then, whatever its options.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        client = socket.create_connection(server.getsockname())
        self.addCleanup(client.close)
        held = client.getsockname()[1]
        p = Program(self, config={"port": held}).start()
        wait_for("the reason in the log", lambda: "ERROR: port %d is already in use" % held in p.log())
        self.assertIsNone(p.proc.poll())
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)

    def test_the_systems_frame_leaves_the_page_without_its_bar(self):
        p = Program(self, config={"auto_start": False}, env={"CORVANE_SYSTEM_FRAME": "1"}).start()
        p.find("push button", "Start")
        self.assertFalse(p.shows("push button", "Minimize"))

    def test_a_second_launch_shows_the_first_window_and_ends(self):
        p = Program(self).start()
        xdotool("windowunmap", p.wid)
        wait_for("the window hidden", lambda: not xdotool("search", "--onlyvisible", "--pid", str(p.proc.pid)),
                 timeout=10)
        # The launch that hands over writes none of the first's files.
        with open(p.path("data/last-version"), "w") as f:
            f.write("0.0.1")
        noted = os.stat(p.path("data/last-version"))
        second = p.launch()
        second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0)
        with open(p.path("data/last-version")) as f:
            self.assertEqual(f.read(), "0.0.1")
        self.assertEqual(os.stat(p.path("data/last-version")).st_ino, noted.st_ino)
        wait_for("the window shown", lambda: xdotool("search", "--onlyvisible", "--pid", str(p.proc.pid)),
                 timeout=10)
        self.assertIsNone(p.proc.poll())
        p.proc.send_signal(2)
        self.assertEqual(p.wait(), 0, p.stderr)

    def test_a_launch_while_the_window_quits_opens_the_program_once_the_first_has_gone(self):
        p = Program(self).start()
        p.find("heading", "Your apps")
        # The quit writes the window's size first; the process is held there,
        # mid-quit, while the person starts the program again.
        p.proc.terminate()
        wait_for("the quit under way", lambda: os.path.exists(p.path("data/window.json")), every=0.005)
        p.proc.send_signal(signal.SIGSTOP)
        self.assertIsNone(p.proc.poll(), "the first ended before it could be held mid-quit")
        second = p.launch()
        try:
            second.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self.assertIsNone(second.poll(), "the launch ended, handed to a window that was quitting")
        p.proc.send_signal(signal.SIGCONT)
        first = p.proc
        self.assertEqual(p.wait(), 0, p.stderr)
        p.adopt(second)
        self.assertNotEqual(p.proc.pid, first.pid)
        self.assertIsNone(second.poll(), "the launch ended (exit %r) instead of becoming the window" % second.returncode)
        p.find("heading", "Your apps")
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)

    def test_a_saved_size_out_of_range_opens_at_the_default_and_an_update_leaves_the_version_alone(self):
        p = Program(self, window='{"w":639,"h":700,"max":false}').start("--after-update")
        self.assertEqual(p.geometry(), (1120, 780))
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)
        self.assertFalse(os.path.exists(p.path("data/last-version")))
        # Without the word the version run is noted.
        p.start()
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)
        version = subprocess.run([BIN, "--version"], env=p.env, capture_output=True, text=True).stdout.split()[-1]
        with open(p.path("data/last-version")) as f:
            self.assertEqual(f.read(), version)

    def test_drive_on_signs_in_through_the_browser_and_lands_on_done(self):
        # Google's stand-in on loopback; only the program's test build reads
        # its addresses, and runs from a folder that marks it a test.
        google = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/fakes/google.py")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(google.stdout.close)
        self.addCleanup(google.wait)
        self.addCleanup(google.kill)
        base = "http://127.0.0.1:" + google.stdout.readline().strip()
        p = Program(self)
        p.bin = TEST_BIN
        # The browser: follows the address and its redirect, keeps the page.
        os.makedirs(p.path("browser"))
        with open(p.path("browser/xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 -c 'import sys, urllib.request; "
                    "open(sys.argv[2], \"wb\").write(urllib.request.urlopen(sys.argv[1]).read())' "
                    "\"$1\" %s\n" % p.path("browser/page.html"))
        os.chmod(p.path("browser/xdg-open"), 0o755)
        p.env.update({"PATH": p.path("browser") + ":/usr/bin:/bin", "TESSARY_GOOGLE_CLIENT_ID": "test-client.apps",
                      "TESSARY_GOOGLE_AUTH": base + "/o/oauth2/v2/auth", "TESSARY_GOOGLE_TOKEN": base + "/token",
                      "TESSARY_GOOGLE_REVOKE": base + "/revoke", "TESSARY_GOOGLE_DRIVE": base})
        p.start()
        p.find("heading", "Your apps")
        p.press("link", "This computer")
        # Below the fold: ticked through its accessible action, as a screen
        # reader would.
        # The view's first drawing, as the page's first paint, may take a minute on a loaded machine.
        box = p.find("check box", "Keep a copy of my apps in Google Drive", timeout=60)
        Atspi.Component.scroll_to(box, Atspi.ScrollType.ANYWHERE)
        Atspi.Action.do_action(box, 0)
        try:
            wait_for("the page the browser landed on", lambda: os.path.exists(p.path("browser/page.html"))
                     and os.path.getsize(p.path("browser/page.html")) > 0)
        except AssertionError:
            print(p.log())
            p.shot("drive-failed.png")
            raise
        with open(p.path("browser/page.html")) as f:
            self.assertIn("<p>Done. You can close this window and go back to Tessary.</p>", f.read())
        wait_for("the sign-in kept", lambda: os.path.exists(p.path("data/google-drive.json")))
        self.assertEqual(os.stat(p.path("data/google-drive.json")).st_mode & 0o777, 0o600)
        def drive_on():
            # Written a moment after the sign-in is kept.
            try:
                with open(p.path("data/drive.json")) as f:
                    return json.load(f).get("on") is True
            except (FileNotFoundError, ValueError):
                return False
        wait_for("Drive on", drive_on)
        # The pass that follows the sign-in.
        wait_for("the first pass", lambda: os.path.exists(p.path("data/drive-sync.json")))
        wait_for("the status line", lambda: any(n.startswith("Last copy ") and ": 0 apps, 0 added from Drive" in n
                                                for _, n, _ in accessibles(p.proc.pid)), timeout=20)
        p.shot("drive-on.png")
        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
