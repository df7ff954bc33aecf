"""A hosted team app's Python process: one JSON request per line on standard
input, one JSON answer per line on standard output.

Arguments: the team app's id ("<app>--t-<team>"), the snapshot folder, the
entry file and the JSON list of the functions members may call. Anything
the app's code prints goes to standard error, which the host discards, so
the protocol stream carries answers only.
"""

import json
import os
import sys


def main():
    argv = sys.argv[1:]
    app_id = argv[0] if len(argv) > 0 else ""
    folder = argv[1] if len(argv) > 1 else ""
    entry = argv[2] if len(argv) > 2 and argv[2] else "main.py"
    try:
        allowed = set(json.loads(argv[3])) if len(argv) > 3 else set()
    except ValueError:
        allowed = set()

    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    import ostrel_host

    requests, proto = ostrel_host.protocol_streams()

    def answer(text):
        proto.write(text.replace("\n", " ") + "\n")
        proto.flush()

    for line in requests:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
        except Exception as e:
            answer(json.dumps({"ok": False, "error": "bad request: %s" % e}))
            continue
        if not isinstance(req, dict):
            req = {}
        function = req.get("function")
        if not isinstance(function, str):
            function = ""
        if function not in allowed or function.startswith("_"):
            answer(json.dumps({"ok": False, "error": "%s is not one of this app's functions" % function}))
            continue
        args = req.get("args") or {}
        try:
            text = ostrel_host.call(app_id, folder, entry, function, json.dumps(args))
        except BaseException as e:  # the loop must outlive anything a call does
            if isinstance(e, KeyboardInterrupt):
                raise
            text = json.dumps({"ok": False, "error": "%s: %s" % (type(e).__name__, e)}, default=str)
        answer(text)


if __name__ == "__main__":
    main()
