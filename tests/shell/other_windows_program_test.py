"""Extra and remote windows of the real program on a virtual screen (run by
ctest on a screen of its own and under dbus-run-session, beside the main window's test
whose helpers it uses). Screenshots land in TESSARY_SHOTS."""

import json
import os
import subprocess
import sys
import types
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_program_test as wp  # noqa: E402


def post(port, op, body):
    req = urllib.request.Request("http://127.0.0.1:%d/api/apps/%s" % (port, op), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def children_with(parent, arg):
    """Process ids whose parent is `parent` and whose arguments hold `arg`."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if ppid == parent and arg.encode() in args:
            out.append(int(pid))
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class OtherWindows(unittest.TestCase):
    def test_an_extra_window_shows_the_desk_and_ends_with_the_main_window(self):
        p = wp.Program(self).start()
        p.find("heading", "Your apps")
        self.assertEqual(post(p.desk_port, "window", {}), {"ok": True, "windows": True})
        self.assertEqual(post(p.desk_port, "window", {"new": True, "space": "work"}), {"ok": True})
        address = "http://127.0.0.1:%d/desk/?win=extra&space=work" % p.desk_port
        extra = wp.wait_for("the extra window's process", lambda: children_with(p.proc.pid, address))[0]
        wid = wp.wait_for("the extra window", lambda: wp.xdotool("search", "--onlyvisible", "--pid", str(extra)))
        wid = wid.split()[0]
        self.assertEqual(wp.xdotool("getwindowname", wid), "Vellumark Tessary")
        wp.find(extra, "heading", "Your apps")
        wp.Program.shot(types.SimpleNamespace(wid=wid), "extra-window.png")

        # A remote window is a process of its own that the main window's end leaves alone.
        remote = subprocess.Popen([wp.BIN, "--remote", "box"], env=p.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (remote.kill(), remote.wait()))
        wp.wait_for("the remote window", lambda: wp.xdotool("search", "--onlyvisible", "--pid", str(remote.pid))
                    or remote.poll() is not None)
        self.assertIsNone(remote.poll(), "the remote window ended")

        p.proc.terminate()
        self.assertEqual(p.wait(), 0, p.stderr)
        wp.wait_for("the extra window's end", lambda: not alive(extra), timeout=20)
        self.assertIsNone(remote.poll())

    def test_a_remote_window_shows_why_it_could_not_connect(self):
        r = wp.Program(self).start("--remote", "box")
        self.assertEqual(wp.xdotool("getwindowname", r.wid), "box — Vellumark Tessary")
        # No machine answers to "box": the first step, the probe over ssh, says so.
        r.find("paragraph", lambda n: n.startswith("could not reach box over ssh: "))
        r.find("section", lambda n: "Could not connect to box: could not reach box over ssh: " in n)
        r.shot("remote-window.png")
        # A second launch for the host hands over and ends.
        second = r.launch("--remote", "box", "~/code")
        second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0)
        self.assertIsNone(r.proc.poll())
        r.proc.terminate()
        self.assertEqual(r.wait(), 0, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
