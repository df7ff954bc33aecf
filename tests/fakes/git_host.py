#!/usr/bin/env python3
"""A stand-in for the git hosts' command lines gh and glab, answering the
calls the CI reading and the pull-request step make from a JSON state file.
Installed as "gh" and/or "glab" (links to this file) in a folder first on
PATH; the state is git-host-state.json beside the link, and every call is
appended to git-host-calls.log there. Nothing leaves the machine.

State keys: "default" (the default branch), "protected" (branch names),
"rules" (branch -> rule types joined by ","), "prs" (branch -> pull request
{number, url, state, title}; for glab a merge request {iid, web_url, state,
title}), "runs" (gh run list's list), "runs_error" (text gh prints on
standard error instead, exit 1), "project" (glab's projects/:id), "pipelines"
(glab's list), "next" (the next request number), "create_error" (text a
create prints, exit 1), "hold" (a folder: the first gh run list makes
"taken" in it and answers the runs it read only once "go" is there, as a
slow host does; later ones answer at once), "down" (text every call
prints on standard error, exit 1, as when the network to the host is
cut), "cut" (a call's first word: the first such call kills the shell
that runs it and drops the key, as a link to the machine cut midway ends
the script there)."""
import json
import os
import signal
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
STATE = os.path.join(HERE, "git-host-state.json")
LOG = os.path.join(HERE, "git-host-calls.log")
CLI = os.path.basename(sys.argv[0])


def load():
    try:
        with open(STATE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save(state):
    with open(STATE + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(STATE + ".tmp", STATE)


def out(v):
    sys.stdout.write(v if isinstance(v, str) else json.dumps(v))
    sys.stdout.write("\n")


def fail(text, code=1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


def flag(args, name):
    return args[args.index(name) + 1] if name in args else ""


def create(state, base, head):
    if state.get("create_error"):
        fail(state["create_error"])
    # The hosts refuse a second open request of one branch, as these do.
    open_pr = state.get("prs", {}).get(head)
    if open_pr:
        if CLI == "gh":
            fail('a pull request for branch "%s" into branch "%s" already exists:\n%s' % (head, base, open_pr["url"]))
        fail("Another open merge request already exists for this source branch: !%d" % open_pr["iid"])
    n = state.get("next", 1)
    state["next"] = n + 1
    if CLI == "gh":
        url = "https://github.com/team/app/pull/%d" % n
        state.setdefault("prs", {})[head] = {"number": n, "url": url, "state": "OPEN", "title": head}
        sys.stdout.write("Creating pull request for %s into %s in team/app\n\n%s\n" % (head, base, url))
    else:
        url = "https://gitlab.com/team/app/-/merge_requests/%d" % n
        state.setdefault("prs", {})[head] = {"iid": n, "web_url": url, "state": "opened", "title": head}
        sys.stdout.write("Creating merge request for %s into %s in team/app\n\n!%d %s\n" % (head, base, n, url))
    save(state)


def hold_for_go(state):
    hold = state.get("hold")
    if not hold:
        return
    try:
        os.mkdir(os.path.join(hold, "taken"))
    except FileExistsError:
        return
    deadline = time.monotonic() + 120
    while not os.path.exists(os.path.join(hold, "go")) and time.monotonic() < deadline:
        time.sleep(0.02)


def gh(state, args):
    if args[:2] == ["repo", "view"]:
        return out(state.get("default", ""))
    if args[:1] == ["api"]:
        path = args[1]
        if "/rules/branches/" in path:
            return out(state.get("rules", {}).get(path.split("/rules/branches/", 1)[1], ""))
        if "/branches/" in path:
            return out("true" if path.split("/branches/", 1)[1] in state.get("protected", []) else "false")
        fail("gh: Not Found (HTTP 404)")
    if args[:2] == ["pr", "view"]:
        pr = state.get("prs", {}).get(args[2])
        if not pr:
            fail('no pull requests found for branch "%s"' % args[2])
        return out(pr)
    if args[:2] == ["run", "list"]:
        if state.get("runs_error"):
            fail(state["runs_error"])
        hold_for_go(state)
        return out(state.get("runs", []))
    if args[:2] == ["pr", "create"]:
        return create(state, flag(args, "--base"), flag(args, "--head"))
    fail("gh stand-in: unknown call %r" % args)


def glab(state, args):
    if args[:1] == ["api"]:
        url = urllib.parse.urlsplit(args[1])
        path = urllib.parse.unquote(url.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if path == "projects/:id":
            return out(state.get("project", {}))
        if path.startswith("projects/:id/protected_branches/"):
            b = path.split("/protected_branches/", 1)[1]
            if b in state.get("protected", []):
                return out({"id": 1, "name": b})
            return out({"message": "404 Not found"})
        if path == "projects/:id/merge_requests":
            mr = state.get("prs", {}).get(query.get("source_branch", ""))
            return out([mr] if mr else [])
        if path == "projects/:id/pipelines":
            if state.get("runs_error"):
                fail(state["runs_error"])
            return out(state.get("pipelines", []))
        fail("glab: 404 Not Found")
    if args[:2] == ["mr", "create"]:
        return create(state, flag(args, "--target-branch"), flag(args, "--source-branch"))
    fail("glab stand-in: unknown call %r" % args)


def main():
    args = sys.argv[1:]
    with open(LOG, "a") as f:
        f.write(json.dumps([CLI] + args) + "\n")
    state = load()
    if state.get("cut") and args[:1] == [state["cut"]]:
        del state["cut"]
        save(state)
        os.kill(os.getppid(), signal.SIGKILL)
        sys.exit(1)
    if state.get("down"):
        fail(state["down"])
    (gh if CLI == "gh" else glab)(state, args)


main()
