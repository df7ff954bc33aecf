"""The real program's main window with its tray child on a virtual screen
(run by ctest on a screen of its own and under dbus-run-session): the stand-in
StatusNotifierWatcher of tests/fakes takes the tray's item and clicks it,
a stand-in logind on a bus of its own sees the keep-awake lock.
Screenshots land in TESSARY_SHOTS."""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_program_test import BIN, CLOSE, Program, click_at, wait_for, xdotool  # noqa: E402

FAKES = os.path.join(HERE, "..", "fakes")
LOCK = "inhibit sleep:idle\tVellumark Tessary\tVellumark Tessary is running\tblock"

# The session bus's policy without service files, as tests/fakes/dbus_bus.cpp has it.
BUS_CONFIG = """<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>"""


class Lines:
    """A process whose output lines are read on a thread of their own."""

    def __init__(self, test, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env={"PATH": "/usr/bin:/bin", **env})
        test.addCleanup(self.end)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=20):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def stand_in(test, script, env):
    s = Lines(test, ["/usr/bin/python3", os.path.join(FAKES, script)], env)
    test.assertEqual(s.next(), "ready")
    return s


def private_bus(test):
    """A bus of the test's own: its address."""
    folder = tempfile.mkdtemp(prefix="bus-")
    # Added first, so it runs after the daemon has ended.
    test.addCleanup(shutil.rmtree, folder, True)
    with open(os.path.join(folder, "bus.conf"), "w") as f:
        f.write(BUS_CONFIG % folder)
    daemon = Lines(test, ["dbus-daemon", "--config-file=" + os.path.join(folder, "bus.conf"), "--nofork",
                          "--nopidfile", "--print-address=1"], {})
    return daemon.next()


def tray_children(home):
    """The pids of this program's tray children started with HOME=home."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if argv[:2] == [BIN.encode(), b"--tray"] and ("HOME=" + home).encode() in env:
            found.append(pid)
    return found


def visible(p):
    return bool(xdotool("search", "--onlyvisible", "--pid", str(p.proc.pid)))


class TrayWindow(unittest.TestCase):
    def test_close_hides_to_the_tray_which_shows_the_window_again_and_quits(self):
        session = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        watcher = stand_in(self, "sni_watcher.py", {"DBUS_SESSION_BUS_ADDRESS": session})
        system = private_bus(self)
        logind = stand_in(self, "logind.py", {"DBUS_SYSTEM_BUS_ADDRESS": system})
        p = Program(self, config={"keep_awake": True},
                    env={"VELLUMARK_NO_TRAY": "", "DBUS_SYSTEM_BUS_ADDRESS": system})
        p.start()
        self.assertEqual(watcher.next(), "registered")
        p.find("heading", lambda n: n != "")  # the page is up
        self.assertEqual(logind.next(), LOCK)
        # The page's texts (English here: the machine has no other locale).
        self.assertEqual(watcher.ask("items"), "items Open Vellumark Tessary\t-\tQuit Vellumark Tessary")
        self.assertEqual(watcher.ask("tooltip"), "tooltip Vellumark Tessary")

        # The first close asks; its OK hides the window.
        subprocess.run([CLOSE, p.wid], check=True, timeout=10)
        ok = p.find("push button", "OK")
        p.shot("tray-hint.png")
        click_at(ok)
        wait_for("the window hidden", lambda: not visible(p), timeout=10)
        self.assertIsNone(p.proc.poll())

        # A click on the icon shows it again.
        self.assertEqual(watcher.ask("activate"), "activated")
        wait_for("the window shown", lambda: visible(p), timeout=10)

        # Answered once, the hint is not shown again: the next close hides at once.
        # (How soon is not asked: a busy machine can hold the page's answer
        # past the program's own 1.5 s hide, which hides it the same way.)
        subprocess.run([CLOSE, p.wid], check=True, timeout=10)
        wait_for("the window hidden again", lambda: not visible(p), timeout=10, every=0.05)
        self.assertFalse(p.shows("push button", "OK"))
        self.assertEqual(watcher.ask("activate"), "activated")
        wait_for("the window shown again", lambda: visible(p), timeout=10)

        # The Quit item quits: the hub stops, the tray goes, the lock is given back.
        self.assertEqual(watcher.ask("click 2"), "clicked")
        self.assertEqual(p.wait(), 0, p.stderr)
        self.assertIn("hub stopped", p.log())
        self.assertEqual(watcher.next(), "unregistered")
        self.assertEqual(logind.next(), "released 1")
        wait_for("the tray child gone", lambda: not tray_children(p.dir), timeout=10)

    def test_without_a_watcher_or_logind_a_close_request_quits(self):
        p = Program(self, config={"keep_awake": True},
                    env={"VELLUMARK_NO_TRAY": "", "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(
                        tempfile.gettempdir(), "no-such-bus")})
        p.start()
        p.find("heading", "Your apps")
        wait_for("the tray child", lambda: tray_children(p.dir), timeout=10)
        subprocess.run([CLOSE, p.wid], check=True, timeout=10)
        self.assertEqual(p.wait(), 0, p.stderr)
        log = p.log()
        self.assertIn("keep-awake unavailable: system bus: No such file or directory", log)
        self.assertIn("hub stopped", log)
        wait_for("the tray child gone", lambda: not tray_children(p.dir), timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
