"""One app's Python process: reads one JSON request per line on standard
input and writes one JSON answer per line on standard output.

Arguments: the app's id, the app's folder and its entry file ("main.py" when
not given). Anything printed outside a call goes to standard error, which
the program logs, so the protocol stream carries answers only.
"""

import json
import os
import select
import sys
import time

# After an answer the process polls its input this long before it sleeps in
# the read: the next call of a page that calls in quick turns then costs no
# wake-up, which on a virtual machine is tens of microseconds.
SPIN_SECONDS = 0.0002


def wait_briefly(fd):
    end = time.perf_counter() + SPIN_SECONDS
    while time.perf_counter() < end:
        if select.select([fd], [], [], 0)[0]:
            return
        # The caller just woken is often queued on this very CPU: let it run.
        os.sched_yield()


def main():
    argv = sys.argv[1:]
    app_id = argv[0] if len(argv) > 0 else ""
    folder = argv[1] if len(argv) > 1 else ""
    entry = argv[2] if len(argv) > 2 and argv[2] else "main.py"

    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    import ostrel_host

    requests, proto = ostrel_host.protocol_streams()

    sys.stderr.write("runner up for %s (%s)\n" % (app_id, folder))
    sys.stderr.flush()

    def answer(text):
        proto.write(text.replace("\n", " ") + "\n")
        proto.flush()

    stdin_fd = requests.fileno()
    while True:
        wait_briefly(stdin_fd)
        line = requests.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
        except Exception as e:  # RecursionError and MemoryError too: the process lives
            answer(json.dumps({"ok": False, "error": "bad request: %s" % e}))
            continue
        if not isinstance(req, dict):
            answer(json.dumps({"ok": False, "error": "bad request: not a JSON object"}))
            continue
        function = req.get("function")
        if function is None:
            function = ""
        elif not isinstance(function, str):
            function = str(function)
        if function == "_ping":
            answer(json.dumps({"ok": True, "result": "pong"}))
            continue
        args = req.get("args")
        if args is None or args == "":
            args = {}
        try:
            text = ostrel_host.call(app_id, folder, entry, function, None, parsed=args)
        except BaseException as e:  # the loop must outlive anything a call does
            if isinstance(e, KeyboardInterrupt):
                raise
            text = json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, e)}, default=str)
        answer(text)


if __name__ == "__main__":
    main()
