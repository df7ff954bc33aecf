#!/usr/bin/env python3
"""Runs a command on a virtual screen of its own.

Xvfb chooses a free display itself (-displayfd) and says which once it is
ready, so tests started at once never take the same number, as the guess of
xvfb-run -a can: the loser's program then draws on the other test's screen
and loses it when that test ends ("cannot open the display").

    xvfb_session.py "<Xvfb options>" command [arguments...]

Ends with the command's exit status; the screen goes with it. The screen
never resets (-noreset is always given).
"""
import ctypes
import os
import shlex
import signal
import subprocess
import sys
import tempfile

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # A time limit that kills this script takes the screen too.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    options, command = shlex.split(sys.argv[1]), sys.argv[2:]
    # Without it the screen starts again each time its last client leaves,
    # and a client that opens the display just then is refused ("cannot
    # open the display"): a test's xdotool run ending as the program starts.
    if "-noreset" not in options:
        options.append("-noreset")
    read_end, write_end = os.pipe()
    # Its complaints go to a file: read when it fails to start, never a
    # pipe that could fill.
    err = tempfile.TemporaryFile()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", *options],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=err, preexec_fn=die_with_parent)
    os.close(write_end)
    # The number and a newline once the screen takes clients; nothing (the
    # pipe's end) when Xvfb ends first.
    said = b""
    with os.fdopen(read_end, "rb", buffering=0) as f:
        while not said.endswith(b"\n"):
            piece = f.read(64)
            if not piece:
                break
            said += piece
    number = said.strip().decode()
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        err.seek(0)
        sys.stderr.write("xvfb_session: Xvfb did not start: " + err.read().decode(errors="replace"))
        return 1
    env = dict(os.environ, DISPLAY=":" + number)
    env.pop("XAUTHORITY", None)
    try:
        return subprocess.call(command, env=env)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
