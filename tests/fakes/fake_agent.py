#!/usr/bin/env python3
"""A stand-in for the `claude` agent command line, for tests.

It takes the same arguments as the real command line, prints the same kind of
JSON lines, and acts as the MCP client of the build's server: it starts the
server named in the --mcp-config file, initializes it, lists its tools and
calls the tools the scenario names, putting the real answers into its output.

Point the program at it with the `claude` setting (or put it on PATH as
`claude`) and name a scenario in FAKE_AGENT_SCENARIO: the path of a JSON file,
or the JSON text itself when it begins with "{". Without a scenario the agent
says "ok" and ends.

Scenario keys (all optional):
  "dialect"       "claude" (the only one so far; FAKE_AGENT_DIALECT overrides).
                  Other agents' output formats go beside it later.
  "log"           file that gets one JSON line per event (FAKE_AGENT_LOG
                  overrides). Every line has "event" and "pid":
                    start   "argv", "cwd", "env" (the variables of interest),
                            "prompt", "prompt_source" ("argv" or "stdin"),
                            "stdin" (the raw bytes when read), "system"
                            (the system text, from the file or the argument),
                            "mcp_config" (parsed), "mcp_config_path", "run"
                            (this invocation's number from 0)
                    mcp     "server", "status" ("connected" or "failed"),
                            "init" (initialize result), "tools" (tools/list
                            result), "error"
                    tool    "name", "arguments", "result" (tools/call result
                            or null), "error"
                    end     "exit_code", "session_id", "mcp_exit"
  "log_env"       extra variable names to log; CORVANE_*, VELLUMARK_*,
                  TESSARY_*, CLAUDE*, FAKE_AGENT_*, HOME and PATH always are.
  "steps"         what the agent does, in order; each an object:
                    {"text": "..."}          an assistant text message (with
                                             stream_event deltas before it when
                                             --include-partial-messages is on,
                                             unless "deltas": false)
                    {"delta": "..."}         one stream_event text delta only
                    {"tool": "name", "input": {...}}
                                             an assistant tool_use block for
                                             mcp__corvane__name, then the real
                                             MCP tools/call, then the user
                                             message with the tool_result
                                             ("server" names another server
                                             of the --mcp-config file)
                    {"sleep": seconds}       slow output
                    {"wait_file": path, "timeout": seconds}
                                             wait until the file exists (the
                                             test's way to hold the agent)
                    {"raw": "line"}          a line printed as it is
                    {"stderr": "text"}       text on standard error
                    {"exit": code}           stop at once, no result
                    {"burst": n, "kind": "text" | "delta", "stamp": true,
                     "pace": events per second (0: flat out),
                     "flush_every": 1, "pregen": false}
                                             n assistant messages (or deltas)
                                             whose text is "n=<i> t=<ns>" with
                                             CLOCK_MONOTONIC nanoseconds taken
                                             as each is made, written in
                                             groups of flush_every lines, for
                                             latency and rate measurements;
                                             "pregen" makes every line (unstamped
                                             text) before writing any
  "line_delay"    seconds between output lines.
  "protocol_version"  the MCP protocol version asked for ("2025-06-18").
  "mcp_timeout"   seconds to wait for initialize and tools/list (30).
  "mcp_status"    the status the init record gives every server ("failed",
                  "pending"): the servers are not used, as when the real
                  agent gave up on them.
  "tool_timeout"  seconds to wait for one tools/call (150).
  "result"        fields that replace those of the final "result" record
                  ("subtype", "is_error", "result", "num_turns",
                  "total_cost_usd", "usage", "session_id"); false for no
                  result record at all (an exit with no result).
  "exit_code"     the exit status at the end (0).
  "stderr"        text written to standard error just before the end.
  "sessions_dir"  where sessions are kept (FAKE_AGENT_SESSIONS overrides;
                  default: "fake-agent-sessions" beside the log; with neither
                  every --resume is accepted). Each run keeps its session
                  there; --resume of a session that is not kept prints
                  "No conversation found with session ID: <id>" on standard
                  error and exits 1, as the real agent does; --session-id
                  of a kept session is refused as "already in use".
  "known_sessions" session ids that --resume accepts besides the kept ones.
  "lose_session"  true: every --resume fails as above.
  "resume_fails"  true: a --resume that is accepted still ends in a result
                  with "is_error" true before anything is said (the other way
                  a lost session shows).
  "runs"          a list of scenarios merged over this one, one per
                  invocation in turn (the last repeats); the count is kept in
                  "<log>.runs" (or "counter", a path).
  "oneshot"       {"text": "...", "is_error": false}: the answer of a run
                  without MCP servers (the one-shot form, -p with --tools "").
                  "{prompt}" in the text is replaced by the prompt and
                  "{images}" by the number of pictures given.
  "version"       what --version prints ("2.1.3 (Claude Code)").
  "logged_in"     what "auth status --json" reports (true).

Output formats follow --output-format: "stream-json" prints every record as a
line, "json" prints only the final result object, "text" only its text.
"""

import json
import os
import select
import subprocess
import sys
import time
import uuid

MCP_PREFIX = "mcp__%s__"
ENV_PREFIXES = ("CORVANE_", "VELLUMARK_", "TESSARY_", "CLAUDE", "FAKE_AGENT_")

# Options of the real command line and whether each takes a value. Variadic
# ones take every following argument up to the next that begins with "-".
VALUE_OPTIONS = {
    "--model", "--system-prompt", "--system-prompt-file",
    "--append-system-prompt", "--append-system-prompt-file", "--setting-sources", "--permission-mode",
    "--max-turns", "--output-format", "--input-format", "--resume", "-r",
    "--session-id", "--fallback-model", "--settings", "--agents",
    "--permission-prompt-tool", "--max-budget-usd",
}
VARIADIC_OPTIONS = {
    "--mcp-config", "--tools", "--allowedTools", "--allowed-tools",
    "--disallowedTools", "--disallowed-tools", "--add-dir", "--betas",
}
FLAG_OPTIONS = {
    "-p", "--print", "--verbose", "--include-partial-messages",
    "--strict-mcp-config", "--dangerously-skip-permissions", "--continue",
    "-c", "--debug", "-d", "--replay-user-messages", "--fork-session",
    "--ide",
}


class Fail(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def load_scenario():
    src = os.environ.get("FAKE_AGENT_SCENARIO", "")
    if not src:
        return {}
    if src.lstrip().startswith("{"):
        return json.loads(src)
    with open(src, encoding="utf-8") as f:
        return json.load(f)


def parse_args(argv):
    opts = {"positional": [], "flags": set()}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a.startswith("--") and "=" in a:
            name, value = a.split("=", 1)
            if name not in VALUE_OPTIONS and name not in VARIADIC_OPTIONS:
                raise Fail(1, "error: unknown option '%s'" % name)
            opts[name] = value if name in VALUE_OPTIONS else [value]
            i += 1
            continue
        if a in FLAG_OPTIONS:
            opts["flags"].add(a)
            i += 1
        elif a in VALUE_OPTIONS:
            if i + 1 >= len(argv):
                raise Fail(1, "error: option '%s <value>' argument missing" % a)
            opts[a] = argv[i + 1]
            i += 2
        elif a in VARIADIC_OPTIONS:
            values = []
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                values.append(argv[i])
                i += 1
            if not values:
                raise Fail(1, "error: option '%s <values...>' argument missing" % a)
            opts.setdefault(a, []).extend(values)
        elif a.startswith("-") and a != "-":
            raise Fail(1, "error: unknown option '%s'" % a)
        else:
            opts["positional"].append(a)
            i += 1
    if "-r" in opts:
        opts["--resume"] = opts.pop("-r")
    if "--print" in opts["flags"]:
        opts["flags"].add("-p")
    return opts


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, event, **fields):
        if not self.path:
            return
        rec = {"event": event, "pid": os.getpid()}
        rec.update(fields)
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(rec) + "\n")


class Out:
    """Writes the agent's records in the chosen output format."""

    def __init__(self, fmt, line_delay):
        self.fmt = fmt
        self.line_delay = line_delay
        self.lines = 0

    def record(self, rec):
        if self.fmt != "stream-json":
            return
        self.raw(json.dumps(rec))

    def raw(self, line):
        if self.line_delay and self.lines:
            time.sleep(self.line_delay)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        self.lines += 1

    def final(self, rec):
        if self.fmt == "stream-json":
            self.record(rec)
        elif self.fmt == "json":
            self.raw(json.dumps(rec))
        else:
            self.raw(rec.get("result", ""))


class MCPClient:
    """One MCP server over stdio, as the agent runs it."""

    def __init__(self, name, spec, protocol_version, log):
        self.name = name
        self.log = log
        self.next_id = 0
        self.buf = b""
        env = dict(os.environ)
        env.update({k: str(v) for k, v in (spec.get("env") or {}).items()})
        self.proc = subprocess.Popen(
            [spec["command"]] + list(spec.get("args") or []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.protocol_version = protocol_version

    def request(self, method, params, timeout):
        msg_id = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": msg_id, "method": method, "params": params})
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(deadline)
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and msg.get("id") == msg_id:
                if "error" in msg:
                    raise Fail(1, "MCP error %s: %s" % (
                        msg["error"].get("code"), msg["error"].get("message")))
                return msg.get("result")

    def notify(self, method):
        self.send({"jsonrpc": "2.0", "method": method})

    def send(self, msg):
        try:
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise Fail(1, "MCP server %s closed its input" % self.name)

    def read_line(self, deadline):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Fail(1, "MCP server %s did not answer in time" % self.name)
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise Fail(1, "MCP server %s ended" % self.name)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def start(self, timeout):
        init = self.request("initialize", {
            "protocolVersion": self.protocol_version,
            "capabilities": {},
            "clientInfo": {"name": "claude-code", "version": "2.1.3"},
        }, timeout)
        self.notify("notifications/initialized")
        tools = self.request("tools/list", {}, timeout)
        return init, tools

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def read_mcp_config(values):
    servers = {}
    for v in values or []:
        if v.lstrip().startswith("{"):
            cfg = json.loads(v)
        else:
            with open(v, encoding="utf-8") as f:
                cfg = json.load(f)
        servers.update(cfg.get("mcpServers") or {})
    return servers


def interesting_env(extra):
    env = {}
    for k, v in os.environ.items():
        if k.startswith(ENV_PREFIXES) or k in ("HOME", "PATH") or k in extra:
            env[k] = v
    return env


def run_counter(scn, log_path):
    path = scn.get("counter") or (log_path + ".runs" if log_path else "")
    if not path:
        return 0
    n = 0
    try:
        with open(path, encoding="utf-8") as f:
            n = int(f.read().strip() or "0")
    except (OSError, ValueError):
        n = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(str(n + 1))
    return n


def sessions_dir(scn, log_path):
    d = os.environ.get("FAKE_AGENT_SESSIONS") or scn.get("sessions_dir")
    if not d and log_path:
        d = os.path.join(os.path.dirname(os.path.abspath(log_path)), "fake-agent-sessions")
    return d


def session_kept(scn, sdir, sid):
    if scn.get("lose_session"):
        return False
    if sid in (scn.get("known_sessions") or []):
        return True
    if not sdir:
        return True
    return os.path.exists(os.path.join(sdir, sid + ".json"))


def keep_session(sdir, sid, prompt):
    if not sdir or not sid:
        return
    os.makedirs(sdir, exist_ok=True)
    path = os.path.join(sdir, sid + ".json")
    prompts = []
    try:
        with open(path, encoding="utf-8") as f:
            prompts = json.load(f).get("prompts", [])
    except (OSError, ValueError):
        pass
    prompts.append(prompt)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"session_id": sid, "prompts": prompts}, f)


def read_prompt(opts):
    """The prompt and where it came from, plus pictures of a stream-json input."""
    if opts["positional"]:
        return " ".join(opts["positional"]), "argv", None, 0
    data = sys.stdin.buffer.read().decode("utf-8", "replace")
    if opts.get("--input-format") == "stream-json":
        texts, images = [], 0
        for line in data.splitlines():
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            content = ((msg.get("message") or {}).get("content")) or []
            for block in content if isinstance(content, list) else []:
                if block.get("type") == "text":
                    texts.append(block.get("text", ""))
                elif block.get("type") == "image":
                    images += 1
        return "\n".join(texts), "stdin", data, images
    return data, "stdin", data, 0


def system_text(opts):
    for name in ("--system-prompt-file", "--append-system-prompt-file"):
        if name in opts:
            with open(opts[name], encoding="utf-8") as f:
                return f.read()
    if "--system-prompt" in opts:
        return opts["--system-prompt"]
    return opts.get("--append-system-prompt")


def text_message(sid, model, text):
    return {
        "type": "assistant",
        "message": {
            "id": "msg_" + uuid.uuid4().hex[:24], "type": "message",
            "role": "assistant", "model": model,
            "content": [{"type": "text", "text": text}],
            "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 3, "output_tokens": 1},
        },
        "parent_tool_use_id": None, "session_id": sid,
        "uuid": str(uuid.uuid4()),
    }


def delta_event(sid, text):
    return {
        "type": "stream_event",
        "event": {"type": "content_block_delta", "index": 0,
                  "delta": {"type": "text_delta", "text": text}},
        "session_id": sid, "parent_tool_use_id": None,
        "uuid": str(uuid.uuid4()),
    }


def tool_result_content(result):
    """MCP call content as Claude Code hands it back to the model."""
    out = []
    for item in (result or {}).get("content") or []:
        if item.get("type") == "text":
            out.append({"type": "text", "text": item.get("text", "")})
        elif item.get("type") == "image":
            out.append({"type": "image", "source": {
                "type": "base64", "data": item.get("data", ""),
                "media_type": item.get("mimeType", "")}})
    return out


def chunks(text, n=3):
    size = max(1, (len(text) + n - 1) // n)
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


def burst(out, sid, model, step):
    """Many small records, written as fast as possible or at a steady pace."""
    kind = step.get("kind", "text")
    stamp = step.get("stamp", True)
    pace = float(step.get("pace", 0) or 0)
    every = max(1, int(step.get("flush_every", 1) or 1))
    clock = time.clock_gettime_ns
    mono = time.CLOCK_MONOTONIC
    n = int(step["burst"])
    if step.get("pregen"):
        # Made before the first write, so the pipe, not this script, sets the rate.
        lines = [json.dumps(text_message(sid, model, "n=%d" % i)) for i in range(n)]
        for j in range(0, n, every):
            sys.stdout.write("\n".join(lines[j:j + every]) + "\n")
            sys.stdout.flush()
        return
    start = time.monotonic()
    pending = []
    for i in range(n):
        if pace:
            wait = start + i / pace - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        text = "n=%d t=%d" % (i, clock(mono)) if stamp else "n=%d" % i
        rec = delta_event(sid, text) if kind == "delta" else text_message(sid, model, text)
        pending.append(json.dumps(rec))
        if len(pending) >= every:
            sys.stdout.write("\n".join(pending) + "\n")
            sys.stdout.flush()
            pending = []
    if pending:
        sys.stdout.write("\n".join(pending) + "\n")
        sys.stdout.flush()


def main_claude(scn, argv, log):
    if argv[:1] == ["--version"] or argv[:1] == ["-v"]:
        print(scn.get("version", "2.1.3 (Claude Code)"))
        return 0
    if argv[:2] == ["auth", "status"]:
        print(json.dumps({"loggedIn": bool(scn.get("logged_in", True)),
                          "authMethod": "claude.ai"}))
        return 0
    if argv[:2] == ["auth", "login"]:
        print("Visit https://claude.invalid/oauth/authorize?code=true to sign in")
        sys.stdout.flush()
        sys.stdin.readline()
        print("Login successful.")
        return 0

    opts = parse_args(argv)
    if "-p" not in opts["flags"]:
        raise Fail(1, "fake agent: only print mode (-p) is scripted")
    fmt = opts.get("--output-format", "text")
    if fmt not in ("text", "json", "stream-json"):
        raise Fail(1, "error: option '--output-format <format>' argument '%s' is invalid" % fmt)
    if fmt == "stream-json" and "--verbose" not in opts["flags"]:
        raise Fail(1, "Error: When using --print, --output-format=stream-json requires --verbose")
    prompt, source, stdin_raw, images = read_prompt(opts)
    if not prompt.strip():
        raise Fail(1, "Error: Input must be provided either through stdin or as a prompt argument when using --print")

    servers_cfg = read_mcp_config(opts.get("--mcp-config"))
    sdir = sessions_dir(scn, log.path)
    start = {
        "argv": argv, "cwd": os.getcwd(),
        "env": interesting_env(set(scn.get("log_env") or [])),
        "prompt": prompt, "prompt_source": source, "system": system_text(opts),
        "mcp_config": servers_cfg, "mcp_config_path": None, "run": scn.get("_run", 0),
    }
    if stdin_raw is not None:
        start["stdin"] = stdin_raw
    paths = [v for v in opts.get("--mcp-config") or [] if not v.lstrip().startswith("{")]
    if paths:
        start["mcp_config_path"] = paths[0]
    log.write("start", **start)

    resume = opts.get("--resume")
    if resume:
        if not session_kept(scn, sdir, resume):
            raise Fail(1, "No conversation found with session ID: %s" % resume)
        sid = resume
    else:
        sid = opts.get("--session-id") or str(uuid.uuid4())
        if sdir and os.path.exists(os.path.join(sdir, sid + ".json")):
            raise Fail(1, "Error: Session ID %s is already in use." % sid)

    model = opts.get("--model", "claude-sonnet-4-5")
    out = Out(fmt, float(scn.get("line_delay", 0) or 0))
    oneshot = not servers_cfg
    steps = scn.get("steps")
    if oneshot and ("oneshot" in scn or steps is None):
        o = scn.get("oneshot") or {}
        text = o.get("text", "ok").replace("{prompt}", prompt).replace("{images}", str(images))
        steps = [{"text": text}]
        if o.get("is_error"):
            scn = dict(scn, result=dict(scn.get("result") or {}, is_error=True, result=text))
    if steps is None:
        steps = [{"text": "ok"}]

    clients = {}
    statuses = []
    tools = []
    for name, spec in servers_cfg.items():
        if scn.get("mcp_status"):
            statuses.append({"name": name, "status": scn["mcp_status"]})
            continue
        status = "failed"
        try:
            client = MCPClient(name, spec, scn.get("protocol_version", "2025-06-18"), log)
            init, listed = client.start(float(scn.get("mcp_timeout", 30)))
            clients[name] = client
            status = "connected"
            for t in (listed or {}).get("tools") or []:
                tools.append(MCP_PREFIX % name + t.get("name", ""))
            log.write("mcp", server=name, status=status, init=init, tools=listed)
        except (Fail, OSError) as e:
            log.write("mcp", server=name, status=status, error=str(e))
            if name in clients:
                clients.pop(name).close()
        statuses.append({"name": name, "status": status})

    builtin = []
    for v in opts.get("--tools") or []:
        builtin += [t for t in v.split(",") if t]
    out.record({
        "type": "system", "subtype": "init", "cwd": os.getcwd(),
        "session_id": sid, "tools": builtin + tools, "mcp_servers": statuses,
        "model": model, "permissionMode": opts.get("--permission-mode", "default"),
        "slash_commands": [], "apiKeySource": "none",
        "claude_code_version": "2.1.3", "output_style": "default",
        "agents": [], "skills": [], "plugins": [], "uuid": str(uuid.uuid4()),
    })

    partial = "--include-partial-messages" in opts["flags"]
    max_turns = int(opts.get("--max-turns", "0") or 0)
    turns = 1
    last_text = ""
    said = False
    exit_code = int(scn.get("exit_code", 0) or 0)
    stopped = None
    tool_n = 0

    if resume and scn.get("resume_fails"):
        steps = []
        scn = dict(scn, result=dict(scn.get("result") or {}, is_error=True,
                                    result="No conversation found with session ID: %s" % resume))
    for step in steps:
        if "text" in step:
            text = step["text"]
            if partial and step.get("deltas", scn.get("deltas", True)):
                for c in chunks(text):
                    out.record(delta_event(sid, c))
            out.record(text_message(sid, model, text))
            last_text, said = text, True
        elif "delta" in step:
            out.record(delta_event(sid, step["delta"]))
        elif "tool" in step:
            if max_turns and turns >= max_turns:
                stopped = "error_max_turns"
                break
            tool_n += 1
            turns += 1
            server = step.get("server", "corvane")
            full = MCP_PREFIX % server + step["tool"]
            tid = "toolu_%02d%s" % (tool_n, uuid.uuid4().hex[:20])
            args = step.get("input") or {}
            msg = text_message(sid, model, "")
            msg["message"]["content"] = [{"type": "tool_use", "id": tid, "name": full, "input": args}]
            out.record(msg)
            said = True
            result, err = None, None
            client = clients.get(server)
            if client is None or full not in tools:
                err = "<tool_use_error>Error: No such tool available: %s</tool_use_error>" % full
            else:
                try:
                    result = client.request("tools/call", {"name": step["tool"], "arguments": args},
                                            float(scn.get("tool_timeout", 150)))
                except Fail as e:
                    err = e.message
            log.write("tool", name=step["tool"], arguments=args, result=result, error=err)
            block = {"tool_use_id": tid, "type": "tool_result"}
            if err is not None:
                block["content"] = err
                block["is_error"] = True
            else:
                block["content"] = tool_result_content(result)
                if (result or {}).get("isError"):
                    block["is_error"] = True
            out.record({"type": "user", "message": {"role": "user", "content": [block]},
                        "parent_tool_use_id": None, "session_id": sid,
                        "uuid": str(uuid.uuid4())})
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "wait_file" in step:
            deadline = time.monotonic() + float(step.get("timeout", 60))
            while not os.path.exists(step["wait_file"]) and time.monotonic() < deadline:
                time.sleep(0.02)
        elif "raw" in step:
            out.raw(step["raw"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "exit" in step:
            exit_code = int(step["exit"])
            stopped = "exit"
            break
        elif "burst" in step:
            burst(out, sid, model, step)
            said = True

    mcp_exit = {name: c.close() for name, c in clients.items()}
    keep_session(sdir, sid, prompt)

    if stopped != "exit" and scn.get("result", {}) is not False:
        rec = {
            "type": "result", "subtype": stopped or "success", "is_error": False,
            "duration_ms": 1234, "duration_api_ms": 1000, "num_turns": turns,
            "result": last_text, "session_id": sid, "total_cost_usd": 0.0123,
            "usage": {"input_tokens": 10, "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0, "output_tokens": 5},
            "permission_denials": [], "uuid": str(uuid.uuid4()),
        }
        if stopped:
            del rec["result"]
        rec.update(scn.get("result") or {})
        out.final(rec)
    if scn.get("stderr"):
        sys.stderr.write(scn["stderr"])
        sys.stderr.flush()
    log.write("end", exit_code=exit_code, session_id=sid, mcp_exit=mcp_exit, said=said)
    return exit_code


def main():
    argv = sys.argv[1:]
    try:
        scn = load_scenario()
    except (OSError, ValueError) as e:
        sys.stderr.write("fake agent: bad scenario: %s\n" % e)
        return 2
    log_path = os.environ.get("FAKE_AGENT_LOG") or scn.get("log") or ""
    runs = scn.get("runs")
    if runs:
        n = run_counter(scn, log_path)
        merged = {k: v for k, v in scn.items() if k != "runs"}
        merged.update(runs[min(n, len(runs) - 1)])
        merged["_run"] = n
        scn = merged
    dialect = os.environ.get("FAKE_AGENT_DIALECT") or scn.get("dialect", "claude")
    log = Log(log_path)
    if dialect != "claude":
        sys.stderr.write("fake agent: dialect %s is not scripted yet\n" % dialect)
        return 2
    try:
        return main_claude(scn, argv, log)
    except Fail as e:
        sys.stderr.write(e.message + "\n")
        sys.stderr.flush()
        log.write("end", exit_code=e.code, error=e.message)
        return e.code


if __name__ == "__main__":
    sys.exit(main())
