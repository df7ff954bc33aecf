#!/usr/bin/python3
"""A stand-in for the `claude`, `qwen`, `codex`, `gemini`, `agy` and `opencode`
agent command lines, for tests.

It takes the same arguments as the real command line, prints the same kind of
JSON lines, and acts as the MCP client of the build's server: it starts the
server named in the --mcp-config file, initializes it, lists its tools and
calls the tools the scenario names, putting the real answers into its output.

Point the program at it with the `claude` setting (or put it on PATH as
`claude`) and name a scenario in FAKE_AGENT_SCENARIO: the path of a JSON file,
or the JSON text itself when it begins with "{". Without a scenario the agent
says "ok" and ends.

Scenario keys (all optional):
  "dialect"       "claude", "qwen", "codex", "gemini", "antigravity" or
                  "opencode" (FAKE_AGENT_DIALECT overrides;
                  without either, the name the script runs under when it is
                  one of them, else "claude"). See the dialects below.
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
                  TESSARY_*, CLAUDE*, FAKE_AGENT_*, OPENCODE_*, XDG_*, HOME
                  and PATH always are.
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
                    {"shell": "command"}     a bash command run in the working
                                             folder (edit a file, commit); its
                                             output goes to standard error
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
  "start_wait_file"  Gemini CLI only: a file to wait for before its settings
                  file is read, as a slow start would.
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
  "version"       what --version prints ("2.1.3 (Claude Code)", "0.6.1",
                  "codex-cli 0.71.0"); asking it is not logged and does not
                  count among "runs".
  "logged_in"     what "auth status --json" (Codex: "login status") reports
                  (true); "logged_in_file" a file that, once it exists, says
                  "true" or "false" instead, and that a login sets to "true";
                  "auth_raw" a text printed in place of the status JSON
                  (Codex: in place of its status line, then the exit
                  status "auth_exit", 0).
                  Status checks log "auth" ("argv") and, like --version,
                  do not count among "runs". "auth_hold" a folder: the first
                  check reads its answer, makes "taken" in it and prints the
                  answer only once "go" is there (later ones answer at once).
  "login_lines"   the lines "auth login" (Codex: "login") prints first (one
                  address line by default); Claude Code then reads a code
                  from standard input, Codex waits for "login_wait_file"
                  when given; both log "login" ("argv", "code") and exit
                  with "login_exit" (0).

Qwen Code ("qwen"): the prompt is the first argument, "--system-prompt" the
system text, "--mcp-config" the same file as Claude Code's (filtered by
"--allowed-mcp-server-names"), "--max-session-turns" the turn limit, "-m" the
model, "--resume" / "--session-id" the session, "--exclude-tools" a list
(logged as "excluded_tools"). The records are Claude Code's; "json" output is
one JSON array of all of them. A lost session prints "Error: Session not
found: <id>" and exits 1. "oneshot" also takes "plain": true (the answer as
bare text, no JSON) and "error_object": true (with "is_error": a result whose
"result" is empty and whose "error" is {"message": text}).

Codex ("codex"): "exec" and "exec resume <id>", "--json", "-c key=value"
overrides in TOML (the MCP servers under "mcp_servers.<name>.command",
".args", ".env"; the start event logs "overrides", "config", "disabled",
"sandbox", "images", "images_found", "model" and "ps", the command line as
ps shows it), "--image=<file>", "-m", "--" and the text last ("-" or none:
standard input). An MCP server gets only a few of the agent's variables
(HOME, PATH, ...) besides its "env"; its "mcp" event logs
"token_file_mode" when the env names CORVANE_HUB_TOKEN_FILE. Records:
"thread.started", "turn.started", "item.completed" (agent_message and
mcp_tool_call items), "error", "turn.failed", "turn.completed" with
"usage" (the scenario's "usage" replaces it; null leaves it out). Extra
steps: {"text": ..., "updates": n} (n "item.updated" records first),
{"error": msg} (an "error" record), {"item_error": msg} (an error item),
{"fail": msg} (a "turn.failed" record; the run ends there). "refuse_model":
a model id, or true for any "-m", that Codex refuses for a ChatGPT account
(an "error" and a "turn.failed" record whose message is JSON around the
refusal). A thread that is not kept prints "Error: thread/resume failed: no
rollout found for thread id <id>" and exits 1.

Gemini CLI ("gemini"): "-p" the text, "-o" the format ("stream-json" or
"json"), "--approval-mode", "--skip-trust", "-m", "--allowed-mcp-server-names"
(a list). The MCP servers come from ".gemini/settings.json" in the working
folder (the start event logs it as "settings", its mode as "settings_mode";
"excluded_tools" is its "excludeTools"). Records: "init" with a new
"session_id" every run, "message" (role "assistant", "content"), "tool_use"
and "tool_result" around each real tools/call, {"error": msg} steps as
"error" records, then "result" with "status" "success" (the scenario's
"result" object replaces its fields). "json" prints {"response": ...};
"oneshot" also takes "plain": true (bare text) and "error_only": true
({"error": {"message": ...}} and no answer), and "killed": true (the agent
is killed by a signal right after it printed the text, as one that dies
part-way through its answer).

Antigravity ("antigravity", `agy`): "mcp add [--env NAME=value]... <name>
<command> <args...>" and "mcp remove <name>" keep the registrations in
".fake-agy/mcp.json" under FAKE_AGENT_HOME (else HOME) and log "mcp_add"
("argv", "name", "env", "command", "args") and "mcp_remove"; "mcp_add_fails":
a text that "mcp add" prints before it exits 1. "--print" the text,
"--output-format", "--mode", "--model", "--conversation", "--sandbox". The
start event logs "registrations" as the file holds them; like the real agent
in print mode it calls no MCP tools. Records: {"event": "init",
"conversation_id"}, each text step as "step_update" pieces of an
"agent_response" step (its own "step_index", "DONE" with the last piece),
then {"event": "result", "result": {...}} ("status" "SUCCESS"; the
scenario's "result" object replaces fields). "json" prints one line of
another kind, then the result line.

OpenCode ("opencode"): "run", "--format json", "--pure", "--agent",
"--title", "-m", "--session", and "--" with the text, else the text on
standard input. The configuration is OPENCODE_CONFIG_CONTENT (logged as
"config"; "system" is the agent's "{file:...}" prompt as read); the MCP
servers are its "mcp" entries of type "local", and a tool is called only
when the agent's "permission" allows "<server>_<tool>". Records carry
"sessionID" ("--session", else a new one): "text" parts, "tool_use" parts,
"step_finish" with "reason" "tool-calls" after each tool and "stop" (with
"tokens") at the end; {"error": msg} or {"error_record": {...}} steps end
the run with an "error" record. "oneshot" also takes "texts": a list of
text records.
"""

import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time
import uuid

MCP_PREFIX = "mcp__%s__"
ENV_PREFIXES = ("CORVANE_", "VELLUMARK_", "TESSARY_", "CLAUDE", "FAKE_AGENT_", "OPENCODE_",
                "XDG_")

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


class ArrayOut(Out):
    """Qwen Code's "json" format: every record, as one JSON array at the end."""

    def __init__(self, line_delay):
        super().__init__("json", line_delay)
        self.records = []

    def record(self, rec):
        self.records.append(rec)

    def final(self, rec):
        self.records.append(rec)
        self.raw(json.dumps(self.records))


class MCPClient:
    """One MCP server over stdio, as the agent runs it."""

    def __init__(self, name, server, protocol_version, log, base_env=None):
        self.name = name
        self.log = log
        self.next_id = 0
        self.buf = b""
        env = dict(os.environ if base_env is None else base_env)
        env.update({k: str(v) for k, v in (server.get("env") or {}).items()})
        self.proc = subprocess.Popen(
            [server["command"]] + list(server.get("args") or []),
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
    # Locked: two runs that start together must not both take the same turn.
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            n = int(os.read(fd, 64).decode("utf-8").strip() or "0")
        except ValueError:
            n = 0
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, str(n + 1).encode("utf-8"))
    finally:
        os.close(fd)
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


def plain_step(out, step):
    """The steps every dialect shares: pauses, raw lines, standard error."""
    if "sleep" in step:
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
    elif "shell" in step:
        done = subprocess.run(["bash", "-c", step["shell"]], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sys.stderr.write(done.stdout.decode("utf-8", "replace"))
        sys.stderr.flush()
    else:
        return False
    return True


def logged_in(scn):
    """The sign-in state: the file named by "logged_in_file" when it exists
    (its text "true" or "false"), else "logged_in"."""
    path = scn.get("logged_in_file")
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return f.read().strip() == "true"
    return bool(scn.get("logged_in", True))


def login(scn, log, argv, needs_code):
    """A login command: prints the "login_lines" (the first address line
    by default), waits for a code when `needs_code`, logs it, and marks the
    agent signed in ("logged_in_file"); "login_exit" ends it otherwise."""
    lines = scn.get("login_lines") or [
        "Visit https://claude.invalid/oauth/authorize?code=true to sign in"]
    for line in lines:
        print(line)
    sys.stdout.flush()
    code = None
    if needs_code:
        code = sys.stdin.readline().strip()
    elif scn.get("login_wait_file"):
        wait_for_file(scn["login_wait_file"], 60)
    log.write("login", argv=argv, code=code)
    if "login_exit" in scn:
        return int(scn["login_exit"])
    if scn.get("logged_in_file"):
        with open(scn["logged_in_file"], "w", encoding="utf-8") as f:
            f.write("true")
    print("Login successful.")
    return 0


def hold_auth(scn):
    """The first status check waits, its answer read, for "go" in the
    "auth_hold" folder: a check that began before something changed."""
    hold = scn.get("auth_hold")
    if not hold:
        return
    try:
        os.mkdir(os.path.join(hold, "taken"))
    except FileExistsError:
        return
    wait_for_file(os.path.join(hold, "go"), 60)


def wait_for_file(path, timeout):
    deadline = time.time() + timeout
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)


def main_claude(scn, argv, log):
    if argv[:2] == ["auth", "status"]:
        log.write("auth", argv=argv)
        if scn.get("auth_raw") is not None:
            print(scn["auth_raw"])
            return 0
        answer = logged_in(scn)
        hold_auth(scn)
        print(json.dumps({"loggedIn": answer, "authMethod": "claude.ai"}))
        return 0
    if argv[:2] == ["auth", "login"]:
        return login(scn, log, argv, True)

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

    paths = [v for v in opts.get("--mcp-config") or [] if not v.lstrip().startswith("{")]
    builtin = []
    for v in opts.get("--tools") or []:
        builtin += [t for t in v.split(",") if t]
    sess = {
        "argv": argv, "prompt": prompt, "prompt_source": source, "stdin": stdin_raw,
        "images": images, "system": system_text(opts),
        "servers": read_mcp_config(opts.get("--mcp-config")),
        "mcp_config_path": paths[0] if paths else None,
        "resume": opts.get("--resume"), "session_id": opts.get("--session-id"),
        "model": opts.get("--model", "claude-sonnet-4-5"), "format": fmt,
        "partial": "--include-partial-messages" in opts["flags"],
        "max_turns": int(opts.get("--max-turns", "0") or 0), "builtin": builtin,
        "permission_mode": opts.get("--permission-mode", "default"),
        "lost_session": "No conversation found with session ID: %s",
    }
    return run_claude_like(scn, log, sess)


def run_claude_like(scn, log, sess):
    """One run that prints Claude Code's records (also Qwen Code's)."""
    prompt, images = sess["prompt"], sess["images"]
    servers_cfg = sess["servers"]
    sdir = sessions_dir(scn, log.path)
    start = {
        "argv": sess["argv"], "cwd": os.getcwd(),
        "env": interesting_env(set(scn.get("log_env") or [])),
        "prompt": prompt, "prompt_source": sess["prompt_source"], "system": sess["system"],
        "mcp_config": servers_cfg, "mcp_config_path": sess["mcp_config_path"],
        "run": scn.get("_run", 0),
    }
    start.update(sess.get("log") or {})
    if sess["stdin"] is not None:
        start["stdin"] = sess["stdin"]
    log.write("start", **start)

    resume = sess["resume"]
    if resume:
        if not session_kept(scn, sdir, resume):
            raise Fail(1, sess["lost_session"] % resume)
        sid = resume
    else:
        sid = sess["session_id"] or str(uuid.uuid4())
        if sdir and os.path.exists(os.path.join(sdir, sid + ".json")):
            raise Fail(1, "Error: Session ID %s is already in use." % sid)

    model = sess["model"]
    fmt = sess["format"]
    out = Out(fmt, float(scn.get("line_delay", 0) or 0))
    if fmt == "json" and sess.get("json_array"):
        out = ArrayOut(float(scn.get("line_delay", 0) or 0))
    oneshot = not servers_cfg
    steps = scn.get("steps")
    if oneshot and ("oneshot" in scn or steps is None):
        o = scn.get("oneshot") or {}
        text = o.get("text", "ok").replace("{prompt}", prompt).replace("{images}", str(images))
        if o.get("plain"):
            # An answer that is no JSON at all.
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
            log.write("end", exit_code=0, session_id=sid, mcp_exit={}, said=True)
            return 0
        steps = [{"text": text}]
        if o.get("is_error"):
            fields = {"is_error": True, "result": text}
            if o.get("error_object"):
                fields = {"is_error": True, "result": "", "error": {"message": text}}
            scn = dict(scn, result=dict(scn.get("result") or {}, **fields))
    if steps is None:
        steps = [{"text": "ok"}]

    clients = {}
    statuses = []
    tools = []
    for name, server in servers_cfg.items():
        if scn.get("mcp_status"):
            statuses.append({"name": name, "status": scn["mcp_status"]})
            continue
        status = "failed"
        try:
            client = MCPClient(name, server, scn.get("protocol_version", "2025-06-18"), log)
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

    builtin = sess["builtin"]
    out.record({
        "type": "system", "subtype": "init", "cwd": os.getcwd(),
        "session_id": sid, "tools": builtin + tools, "mcp_servers": statuses,
        "model": model, "permissionMode": sess["permission_mode"],
        "slash_commands": [], "apiKeySource": "none",
        "claude_code_version": "2.1.3", "output_style": "default",
        "agents": [], "skills": [], "plugins": [], "uuid": str(uuid.uuid4()),
    })

    partial = sess["partial"]
    max_turns = sess["max_turns"]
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
        elif plain_step(out, step):
            pass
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


# ---- Qwen Code ----

QWEN_VALUE_OPTIONS = {
    "--system-prompt", "--mcp-config", "--approval-mode", "--max-session-turns",
    "--output-format", "-m", "--model", "--resume", "--session-id", "-p", "--prompt",
}
QWEN_VARIADIC_OPTIONS = {"--exclude-tools", "--allowed-mcp-server-names", "--allowed-tools"}
QWEN_FLAG_OPTIONS = {"--yolo", "-y", "--debug", "-d", "--include-partial-messages"}


def parse_qwen_args(argv):
    opts = {"positional": [], "flags": set()}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a.startswith("--") and "=" in a:
            name, value = a.split("=", 1)
            if name in QWEN_VALUE_OPTIONS:
                opts[name] = value
            elif name in QWEN_VARIADIC_OPTIONS:
                opts.setdefault(name, []).extend(v for v in value.split(",") if v)
            else:
                raise Fail(1, "Unknown argument: %s" % name[2:])
            i += 1
        elif a in QWEN_FLAG_OPTIONS:
            opts["flags"].add(a)
            i += 1
        elif a in QWEN_VALUE_OPTIONS:
            if i + 1 >= len(argv):
                raise Fail(1, "Not enough arguments following: %s" % a.lstrip("-"))
            opts[a] = argv[i + 1]
            i += 2
        elif a in QWEN_VARIADIC_OPTIONS:
            values = []
            i += 1
            while i < len(argv) and not argv[i].startswith("-"):
                values.append(argv[i])
                i += 1
            opts.setdefault(a, []).extend(values)
        elif a.startswith("-") and a != "-":
            raise Fail(1, "Unknown argument: %s" % a.lstrip("-"))
        else:
            opts["positional"].append(a)
            i += 1
    for short, full in (("-m", "--model"), ("-p", "--prompt")):
        if short in opts:
            opts[full] = opts.pop(short)
    return opts


def main_qwen(scn, argv, log):
    opts = parse_qwen_args(argv)
    fmt = opts.get("--output-format", "text")
    if fmt not in ("text", "json", "stream-json"):
        raise Fail(1, "Invalid values: Argument: output-format, Given: %s" % fmt)
    if opts["positional"]:
        prompt, source, stdin_raw = " ".join(opts["positional"]), "argv", None
    elif "--prompt" in opts:
        prompt, source, stdin_raw = opts["--prompt"], "argv", None
    else:
        stdin_raw = sys.stdin.buffer.read().decode("utf-8", "replace")
        prompt, source = stdin_raw, "stdin"
    if not prompt.strip():
        raise Fail(1, "No input provided via stdin.")
    servers = read_mcp_config([opts["--mcp-config"]] if "--mcp-config" in opts else [])
    allowed = opts.get("--allowed-mcp-server-names")
    if allowed is not None:
        servers = {k: v for k, v in servers.items() if k in allowed}
    path = opts.get("--mcp-config")
    sess = {
        "argv": argv, "prompt": prompt, "prompt_source": source, "stdin": stdin_raw,
        "images": 0, "system": opts.get("--system-prompt"), "servers": servers,
        "mcp_config_path": path if path and not path.lstrip().startswith("{") else None,
        "resume": opts.get("--resume"), "session_id": opts.get("--session-id"),
        "model": opts.get("--model", "qwen3-coder-plus"), "format": fmt,
        "partial": "--include-partial-messages" in opts["flags"],
        "max_turns": int(opts.get("--max-session-turns", "0") or 0),
        "builtin": [], "permission_mode": opts.get("--approval-mode", "default"),
        "lost_session": "Error: Session not found: %s", "json_array": True,
        "log": {"excluded_tools": opts.get("--exclude-tools") or [],
                "allowed_servers": allowed, "approval_mode": opts.get("--approval-mode")},
    }
    return run_claude_like(scn, log, sess)


# ---- shared by Codex and the dialects after it ----

def parse_simple(argv, values, flags, lists=(), short=None):
    """Options with one value, flags, and lists (values up to the next option);
    "--" ends them. Unknown options fail as the real ones do."""
    short = short or {}
    opts = {"positional": [], "flags": set()}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--":
            opts["positional"].extend(argv[i + 1:])
            break
        name, value = a, None
        if a.startswith("--") and "=" in a:
            name, value = a.split("=", 1)
        name = short.get(name, name)
        if name in flags and value is None:
            opts["flags"].add(name)
            i += 1
        elif name in values:
            if value is None:
                # As the agents' own parsers do, a next word that reads as an
                # option is not taken as the value.
                if i + 1 >= len(argv) or (argv[i + 1].startswith("-") and argv[i + 1] != "-"):
                    raise Fail(1, "error: option '%s' needs a value" % name)
                value = argv[i + 1]
                i += 1
            opts[name] = value
            i += 1
        elif name in lists:
            got = [] if value is None else [value]
            i += 1
            while value is None and i < len(argv) and not argv[i].startswith("-"):
                got.append(argv[i])
                i += 1
            opts.setdefault(name, []).extend(got)
        elif a.startswith("-") and a != "-":
            raise Fail(1, "error: unknown option '%s'" % a)
        else:
            opts["positional"].append(a)
            i += 1
    return opts


def connect(scn, log, servers, base_env=None, note=None):
    """Starts and lists each server; {name: (client, tool names)}. `note` gives
    more fields for a server's "mcp" event."""
    clients = {}
    for name, server in servers.items():
        fields = {"server": name, "status": "failed"}
        if note:
            fields.update(note(server))
        try:
            client = MCPClient(name, server, scn.get("protocol_version", "2025-06-18"), log,
                               base_env=base_env)
            init, listed = client.start(float(scn.get("mcp_timeout", 30)))
            clients[name] = (client, [t.get("name", "") for t in (listed or {}).get("tools") or []])
            fields.update(status="connected", init=init, tools=listed)
        except (Fail, OSError) as e:
            fields["error"] = str(e)
        log.write("mcp", **fields)
    return clients


def call_tool(scn, log, clients, server, tool, args):
    """One real tools/call, logged; (result, error)."""
    result, err = None, None
    entry = clients.get(server)
    if entry is None or tool not in entry[1]:
        err = "unknown MCP tool %s/%s" % (server, tool)
    else:
        try:
            result = entry[0].request("tools/call", {"name": tool, "arguments": args},
                                      float(scn.get("tool_timeout", 150)))
        except Fail as e:
            err = e.message
    log.write("tool", name=tool, arguments=args, result=result, error=err)
    return result, err


def close_all(clients):
    return {name: c.close() for name, (c, _) in clients.items()}


def result_text(result):
    return "".join(c.get("text", "") for c in (result or {}).get("content") or []
                   if c.get("type") == "text")


def oneshot_of(scn, prompt):
    o = scn.get("oneshot") or {}
    return o, o.get("text", "ok").replace("{prompt}", prompt).replace("{images}", "0")


def file_mode(path):
    try:
        return "%o" % (os.stat(path).st_mode & 0o777)
    except OSError:
        return None


def start_fields(scn, argv, prompt, source, stdin_raw, **more):
    start = {"argv": argv, "cwd": os.getcwd(),
             "env": interesting_env(set(scn.get("log_env") or [])),
             "prompt": prompt, "prompt_source": source, "run": scn.get("_run", 0)}
    if stdin_raw is not None:
        start["stdin"] = stdin_raw
    start.update(more)
    return start


# ---- Codex ----

CODEX_VALUE_OPTIONS = {
    "-c", "--config", "--disable", "--enable", "-s", "--sandbox", "-m", "--model",
    "-i", "--image", "-C", "--cd", "-p", "--profile", "-o", "--output-last-message",
    "--color",
}
CODEX_REPEATED = {"-c", "--config", "--disable", "--enable", "-i", "--image"}
CODEX_FLAG_OPTIONS = {"--json", "--skip-git-repo-check", "--ephemeral", "--full-auto",
                      "--dangerously-bypass-approvals-and-sandbox", "--oss", "--last"}
CODEX_SHORT = {"-c": "--config", "-s": "--sandbox", "-m": "--model", "-i": "--image",
               "-C": "--cd", "-p": "--profile", "-o": "--output-last-message"}
# What Codex hands an MCP server of its own environment; the rest comes
# from the server's "env" table.
CODEX_SERVER_ENV = ("HOME", "LOGNAME", "PATH", "SHELL", "USER", "LANG", "LC_ALL", "TERM",
                    "TMPDIR", "TZ")
CODEX_REFUSAL = "The '%s' model is not supported when using Codex with a ChatGPT account."


def parse_codex_args(argv):
    opts = {"positional": [], "flags": set()}
    i = 0
    only_positional = False
    while i < len(argv):
        a = argv[i]
        if only_positional:
            opts["positional"].append(a)
            i += 1
            continue
        if a == "--":
            only_positional = True
            i += 1
            continue
        name, value = a, None
        if a.startswith("--") and "=" in a:
            name, value = a.split("=", 1)
        if name in CODEX_FLAG_OPTIONS and value is None:
            opts["flags"].add(name)
            i += 1
            continue
        if name in CODEX_VALUE_OPTIONS:
            if value is None:
                if i + 1 >= len(argv):
                    raise Fail(2, "error: a value is required for '%s <VALUE>' but none was supplied" % name)
                value = argv[i + 1]
                i += 2
            else:
                i += 1
            full = CODEX_SHORT.get(name, name)
            if full in CODEX_REPEATED or name in CODEX_REPEATED:
                opts.setdefault(full, []).append(value)
            else:
                opts[full] = value
            continue
        if a.startswith("-") and a != "-":
            raise Fail(2, "error: unexpected argument '%s' found" % a)
        opts["positional"].append(a)
        i += 1
    return opts


def split_outside_quotes(text, sep):
    parts, cur, quote, esc = [], "", None, False
    for ch in text:
        if esc:
            cur += ch
            esc = False
        elif quote:
            cur += ch
            if ch == "\\" and quote == '"':
                esc = True
            elif ch == quote:
                quote = None
        elif ch in "\"'":
            cur += ch
            quote = ch
        elif ch == sep:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return parts


def toml_value(raw):
    """The TOML values that overrides use: strings, arrays, inline tables."""
    raw = raw.strip()
    if raw.startswith('"') or raw.startswith("["):
        return json.loads(raw)
    if raw.startswith("'") and raw.endswith("'") and len(raw) >= 2:
        return raw[1:-1]
    if raw.startswith("{") and raw.endswith("}"):
        inner = raw[1:-1].strip()
        table = {}
        if not inner:
            return table
        for part in split_outside_quotes(inner, ","):
            key, _, value = part.partition("=")
            if not _:
                raise ValueError("bad inline table entry %r" % part)
            table[key.strip()] = toml_value(value)
        return table
    if raw in ("true", "false"):
        return raw == "true"
    try:
        return int(raw)
    except ValueError:
        return raw  # Codex takes what is no TOML as a plain string


def codex_config(overrides):
    cfg = {}
    for o in overrides:
        key, eq, raw = o.partition("=")
        if not eq:
            raise Fail(1, "Error: Invalid override (missing '='): %s" % o)
        try:
            value = toml_value(raw)
        except ValueError as e:
            raise Fail(1, "Error: Invalid override value for %s: %s" % (key, e))
        node = cfg
        path = key.split(".")
        for part in path[:-1]:
            node = node.setdefault(part, {})
        node[path[-1]] = value
    return cfg


def ps_args():
    try:
        r = subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(os.getpid())],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None


def codex_item(n, kind, **fields):
    item = {"id": "item_%d" % n, "type": kind}
    item.update(fields)
    return item


def main_codex(scn, argv, log):
    if argv[:2] == ["login", "status"]:
        log.write("auth", argv=argv)
        if scn.get("auth_raw") is not None:
            print(scn["auth_raw"])
            return int(scn.get("auth_exit", 0))
        if logged_in(scn):
            print("Logged in using ChatGPT")
            return 0
        print("Not logged in")
        return 1
    if argv[:1] == ["login"]:
        return login(scn, log, argv, False)
    if argv[:1] != ["exec"]:
        raise Fail(2, "fake agent: only exec mode is scripted")
    rest = argv[1:]
    resume = None
    if rest[:1] == ["resume"]:
        if len(rest) < 2 or rest[1].startswith("-"):
            raise Fail(2, "error: exec resume needs a session id here")
        resume = rest[1]
        rest = rest[2:]
    opts = parse_codex_args(rest)
    if len(opts["positional"]) > 1:
        raise Fail(2, "error: unexpected argument '%s' found" % opts["positional"][1])
    if "--json" not in opts["flags"]:
        raise Fail(1, "fake agent: only --json output is scripted")
    stdin_raw = None
    if not opts["positional"] or opts["positional"][0] == "-":
        stdin_raw = sys.stdin.buffer.read().decode("utf-8", "replace")
        prompt, source = stdin_raw, "stdin"
    else:
        prompt, source = opts["positional"][0], "argv"
    if not prompt.strip():
        raise Fail(1, "No prompt provided. Either specify one as an argument or pipe the prompt into stdin.")

    overrides = opts.get("--config") or []
    cfg = codex_config(overrides)
    servers = cfg.get("mcp_servers") or {}
    images = opts.get("--image") or []
    model = opts.get("--model")
    sdir = sessions_dir(scn, log.path)
    start = {
        "argv": argv, "cwd": os.getcwd(),
        "env": interesting_env(set(scn.get("log_env") or [])),
        "prompt": prompt, "prompt_source": source, "system": None,
        "mcp_config": servers, "overrides": overrides, "config": cfg,
        "disabled": opts.get("--disable") or [], "sandbox": opts.get("--sandbox"),
        "images": images, "images_found": [os.path.isfile(f) for f in images],
        "model": model, "resume": resume, "ephemeral": "--ephemeral" in opts["flags"],
        "run": scn.get("_run", 0), "ps": ps_args(),
    }
    if stdin_raw is not None:
        start["stdin"] = stdin_raw
    log.write("start", **start)

    if resume:
        if not session_kept(scn, sdir, resume):
            raise Fail(1, "Error: thread/resume failed: no rollout found for thread id %s" % resume)
        tid = resume
    else:
        tid = str(uuid.uuid4())

    delay = float(scn.get("line_delay", 0) or 0)
    out = Out("stream-json", delay)
    out.record({"type": "thread.started", "thread_id": tid})
    out.record({"type": "turn.started"})

    refuse = scn.get("refuse_model")
    if refuse and model and (refuse is True or refuse == model):
        text = json.dumps({"error": {"message": CODEX_REFUSAL % model}})
        out.record({"type": "error", "message": text})
        out.record({"type": "turn.failed", "error": {"message": text}})
        log.write("end", exit_code=1, session_id=tid, mcp_exit={}, said=False)
        return 1

    steps = scn.get("steps")
    failed = None
    if not servers and ("oneshot" in scn or steps is None):
        o = scn.get("oneshot") or {}
        text = o.get("text", "ok").replace("{prompt}", prompt).replace("{images}", str(len(images)))
        steps = [{"fail": text}] if o.get("is_error") else [{"text": text}]
    if steps is None:
        steps = [{"text": "ok"}]

    def token_file(server):
        path = (server.get("env") or {}).get("CORVANE_HUB_TOKEN_FILE")
        if not path:
            return {}
        try:
            return {"token_file_mode": "%o" % (os.stat(path).st_mode & 0o777)}
        except OSError as e:
            return {"token_file_error": str(e)}

    base_env = {k: os.environ[k] for k in CODEX_SERVER_ENV if k in os.environ}
    clients = connect(scn, log, servers, base_env=base_env, note=token_file)

    n = 0
    said = False
    exit_code = int(scn.get("exit_code", 0) or 0)
    stopped = None
    for step in steps:
        n += 1
        if "text" in step:
            text = step["text"]
            for k in range(int(step.get("updates", 0) or 0)):
                part = text[:max(1, len(text) * (k + 1) // (int(step["updates"]) + 1))]
                out.record({"type": "item.updated",
                            "item": codex_item(n, "agent_message", text=part)})
            out.record({"type": "item.completed", "item": codex_item(n, "agent_message", text=text)})
            said = True
        elif "tool" in step:
            server = step.get("server", "corvane")
            args = step.get("input") or {}
            out.record({"type": "item.started", "item": codex_item(
                n, "mcp_tool_call", server=server, tool=step["tool"], arguments=args,
                status="in_progress")})
            said = True
            result, err = call_tool(scn, log, clients, server, step["tool"], args)
            item = codex_item(n, "mcp_tool_call", server=server, tool=step["tool"],
                              arguments=args, status="failed" if err else "completed")
            if err:
                item["error"] = {"message": err}
            else:
                item["result"] = result
            out.record({"type": "item.completed", "item": item})
        elif "error" in step:
            out.record({"type": "error", "message": step["error"]})
        elif "item_error" in step:
            out.record({"type": "item.completed", "item": codex_item(n, "error", message=step["item_error"])})
        elif "fail" in step:
            out.record({"type": "turn.failed", "error": {"message": step["fail"]}})
            failed = step["fail"]
            exit_code = exit_code or 1
            break
        elif plain_step(out, step):
            pass
        elif "exit" in step:
            exit_code = int(step["exit"])
            stopped = "exit"
            break

    mcp_exit = close_all(clients)
    if "--ephemeral" not in opts["flags"]:
        keep_session(sdir, tid, prompt)
    if stopped != "exit" and failed is None and scn.get("result", {}) is not False:
        rec = {"type": "turn.completed"}
        usage = scn.get("usage", {"input_tokens": 10, "cached_input_tokens": 4, "output_tokens": 5})
        if usage is not None:
            rec["usage"] = usage
        out.record(rec)
    if scn.get("stderr"):
        sys.stderr.write(scn["stderr"])
        sys.stderr.flush()
    log.write("end", exit_code=exit_code, session_id=tid, mcp_exit=mcp_exit, said=said)
    return exit_code


# ---- Gemini CLI ----

def main_gemini(scn, argv, log):
    opts = parse_simple(argv, {"-p", "-o", "--approval-mode", "-m"}, {"--skip-trust", "-y"},
                        lists={"--allowed-mcp-server-names"},
                        short={"--prompt": "-p", "--output-format": "-o", "--model": "-m"})
    if "-p" not in opts:
        raise Fail(1, "fake agent: only -p is scripted")
    prompt = opts["-p"]
    fmt = opts.get("-o", "text")
    if scn.get("start_wait_file"):
        # A slow start: the settings are read only after it.
        wait_for_file(scn["start_wait_file"], 30)
    path = os.path.join(os.getcwd(), ".gemini", "settings.json")
    settings = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    servers = dict((settings or {}).get("mcpServers") or {})
    allowed = opts.get("--allowed-mcp-server-names")
    if allowed is not None:
        servers = {k: v for k, v in servers.items() if k in allowed}
    log.write("start", **start_fields(
        scn, argv, prompt, "argv", None, settings=settings,
        settings_mode=file_mode(path) if settings is not None else None,
        excluded_tools=(settings or {}).get("excludeTools"), model=opts.get("-m"),
        approval_mode=opts.get("--approval-mode"), allowed_servers=allowed))
    sid = str(uuid.uuid4())
    out = Out("stream-json", float(scn.get("line_delay", 0) or 0))
    if fmt == "json":
        o, text = oneshot_of(scn, prompt)
        if o.get("plain"):
            out.raw(text)
            if o.get("killed"):
                sys.stdout.flush()
                os.kill(os.getpid(), signal.SIGKILL)
        elif o.get("error_only"):
            out.raw(json.dumps({"error": {"type": "Error", "message": text, "code": 1}}))
        else:
            out.raw(json.dumps({"session_id": sid, "response": text, "stats": {}}, indent=2))
        log.write("end", exit_code=0, session_id=sid, mcp_exit={})
        return 0
    if fmt != "stream-json":
        raise Fail(1, "fake agent: only json and stream-json are scripted")

    out.record({"type": "init", "timestamp": "2026-01-01T00:00:00Z", "session_id": sid,
                "model": opts.get("-m") or "gemini-3-pro"})
    clients = connect(scn, log, servers)
    exit_code = int(scn.get("exit_code", 0) or 0)
    stopped = None
    n = 0
    for step in scn.get("steps") or [{"text": "ok"}]:
        n += 1
        if "text" in step:
            out.record({"type": "message", "timestamp": "2026-01-01T00:00:01Z",
                        "role": "assistant", "content": step["text"], "delta": True})
        elif "tool" in step:
            args = step.get("input") or {}
            tid = "%s-%d" % (step["tool"], n)
            out.record({"type": "tool_use", "tool_name": step["tool"], "tool_id": tid,
                        "parameters": args})
            result, err = call_tool(scn, log, clients, step.get("server", "corvane"),
                                    step["tool"], args)
            rec = {"type": "tool_result", "tool_id": tid, "status": "error" if err else "success"}
            if err:
                rec["error"] = {"message": err}
            else:
                rec["output"] = result_text(result)
            out.record(rec)
        elif "error" in step:
            out.record({"type": "error", "severity": "error", "message": step["error"]})
        elif plain_step(out, step):
            pass
        elif "exit" in step:
            exit_code, stopped = int(step["exit"]), "exit"
            break
    mcp_exit = close_all(clients)
    if stopped != "exit" and scn.get("result", {}) is not False:
        rec = {"type": "result", "status": "success",
               "stats": {"total_tokens": 15, "input_tokens": 10, "output_tokens": 5}}
        rec.update(scn.get("result") or {})
        out.record(rec)
    log.write("end", exit_code=exit_code, session_id=sid, mcp_exit=mcp_exit)
    return exit_code


# ---- Antigravity ----

def agy_file():
    home = os.environ.get("FAKE_AGENT_HOME") or os.environ.get("HOME") or "."
    return os.path.join(home, ".fake-agy", "mcp.json")


def agy_registrations():
    try:
        with open(agy_file(), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def agy_keep(regs):
    path = agy_file()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(regs, f)


def agy_mcp(scn, argv, log):
    if argv[1:2] == ["add"]:
        env, rest, i = {}, [], 2
        while i < len(argv):
            if argv[i] == "--env" and i + 1 < len(argv):
                name, eq, value = argv[i + 1].partition("=")
                if not eq:
                    raise Fail(1, "error: --env takes NAME=value")
                env[name] = value
                i += 2
            else:
                rest.append(argv[i])
                i += 1
        if len(rest) < 2:
            raise Fail(1, "error: mcp add needs a name and a command")
        log.write("mcp_add", argv=argv, name=rest[0], env=env, command=rest[1], args=rest[2:],
                  cwd=os.getcwd(), ps=ps_args())
        if scn.get("mcp_add_fails"):
            raise Fail(1, scn["mcp_add_fails"])
        regs = agy_registrations()
        regs[rest[0]] = {"command": rest[1], "args": rest[2:], "env": env}
        agy_keep(regs)
        print("Added MCP server %s" % rest[0])
        return 0
    if argv[1:2] == ["remove"] and len(argv) == 3:
        regs = agy_registrations()
        known = argv[2] in regs
        log.write("mcp_remove", argv=argv, name=argv[2], known=known)
        if not known:
            raise Fail(1, "error: no MCP server named %s" % argv[2])
        del regs[argv[2]]
        agy_keep(regs)
        print("Removed MCP server %s" % argv[2])
        return 0
    raise Fail(1, "fake agent: only mcp add and mcp remove are scripted")


def main_antigravity(scn, argv, log):
    if argv[:1] == ["mcp"]:
        return agy_mcp(scn, argv, log)
    opts = parse_simple(argv, {"--print", "--output-format", "--mode", "--model",
                               "--conversation"}, {"--sandbox"})
    if "--print" not in opts:
        raise Fail(1, "fake agent: only --print is scripted")
    prompt = opts["--print"]
    fmt = opts.get("--output-format", "text")
    cid = opts.get("--conversation") or "conv-" + uuid.uuid4().hex[:12]
    log.write("start", **start_fields(
        scn, argv, prompt, "argv", None, registrations=agy_registrations(),
        mode=opts.get("--mode"), sandbox="--sandbox" in opts["flags"],
        model=opts.get("--model"), conversation=opts.get("--conversation")))
    out = Out("stream-json", float(scn.get("line_delay", 0) or 0))
    if fmt == "json":
        o, text = oneshot_of(scn, prompt)
        out.raw(json.dumps({"event": "init", "conversation_id": cid}))
        result = {"status": "SUCCESS", "response": text, "conversation_id": cid}
        if o.get("is_error"):
            result = {"status": "FAILED", "error": text}
        out.raw(json.dumps({"event": "result", "result": result}))
        log.write("end", exit_code=0, session_id=cid)
        return 0
    out.record({"event": "init", "conversation_id": cid})
    exit_code = int(scn.get("exit_code", 0) or 0)
    stopped = None
    index = 0
    said = []
    for step in scn.get("steps") or [{"text": "ok"}]:
        if "text" in step:
            pieces = chunks(step["text"])
            for k, piece in enumerate(pieces):
                out.record({"event": "step_update", "step_update": {
                    "step_index": step.get("step", index), "step_type": "agent_response",
                    "text_delta": piece,
                    "state": "DONE" if k == len(pieces) - 1 else "IN_PROGRESS"}})
            said.append(step["text"])
            index += 1
        elif "tool" in step:
            raise Fail(1, "fake agent: print mode reaches no MCP server")
        elif plain_step(out, step):
            pass
        elif "exit" in step:
            exit_code, stopped = int(step["exit"]), "exit"
            break
    if stopped != "exit" and scn.get("result", {}) is not False:
        result = {"status": "SUCCESS", "conversation_id": cid, "num_turns": max(1, index),
                  "response": "\n\n".join(said),
                  "usage": {"input_tokens": 10, "output_tokens": 5, "cache_read_tokens": 4}}
        result.update(scn.get("result") or {})
        out.record({"event": "result", "result": result})
    log.write("end", exit_code=exit_code, session_id=cid)
    return exit_code


# ---- OpenCode ----

def opencode_system(agent):
    prompt = (agent or {}).get("prompt")
    if not isinstance(prompt, str) or not (prompt.startswith("{file:") and prompt.endswith("}")):
        return prompt
    try:
        with open(prompt[len("{file:"):-1], encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        return "unreadable: %s" % e


def opencode_allows(permission, name):
    decision = None
    for pattern, value in (permission or {}).items():
        if pattern == "*" or (pattern.endswith("*") and name.startswith(pattern[:-1])) \
                or pattern == name:
            decision = value
    return decision == "allow"


def main_opencode(scn, argv, log):
    if argv[:1] != ["run"]:
        raise Fail(1, "fake agent: only run is scripted")
    opts = parse_simple(argv[1:], {"--format", "--agent", "--title", "-m", "--session"},
                        {"--pure"}, short={"--model": "-m", "-s": "--session"})
    stdin_raw = None
    if opts["positional"]:
        prompt, source = " ".join(opts["positional"]), "argv"
    else:
        stdin_raw = sys.stdin.buffer.read().decode("utf-8", "replace")
        prompt, source = stdin_raw, "stdin"
    if not prompt.strip():
        raise Fail(1, "Error: You must provide a message or a command")
    raw = os.environ.get("OPENCODE_CONFIG_CONTENT")
    config = json.loads(raw) if raw else None
    agent = ((config or {}).get("agent") or {}).get(opts.get("--agent", "build"))
    servers = {}
    for name, entry in ((config or {}).get("mcp") or {}).items():
        if entry.get("type") == "local" and entry.get("enabled", True):
            cmd = list(entry.get("command") or [])
            servers[name] = {"command": cmd[0], "args": cmd[1:],
                             "env": entry.get("environment") or {}}
    log.write("start", **start_fields(
        scn, argv, prompt, source, stdin_raw, config=config, system=opencode_system(agent),
        model=opts.get("-m"), session=opts.get("--session"), agent=opts.get("--agent")))
    if opts.get("--format") != "json":
        raise Fail(1, "fake agent: only --format json is scripted")
    sid = opts.get("--session") or "ses_" + uuid.uuid4().hex[:20]
    out = Out("stream-json", float(scn.get("line_delay", 0) or 0))

    def record(kind, **fields):
        rec = {"type": kind, "timestamp": int(time.time() * 1000), "sessionID": sid}
        rec.update(fields)
        out.record(rec)

    steps = scn.get("steps")
    if not servers and ("oneshot" in scn or steps is None):
        o, text = oneshot_of(scn, prompt)
        steps = [{"text": t} for t in o.get("texts") or [text]]
        if o.get("is_error"):
            steps = [{"error": text}]
    clients = connect(scn, log, servers)
    permission = (agent or {}).get("permission") or (config or {}).get("permission")
    exit_code = int(scn.get("exit_code", 0) or 0)
    stopped = None
    for step in steps or [{"text": "ok"}]:
        if "text" in step:
            record("text", part={"type": "text", "text": step["text"]})
        elif "tool" in step:
            server = step.get("server", "corvane")
            name = "%s_%s" % (server, step["tool"])
            args = step.get("input") or {}
            if opencode_allows(permission, name):
                result, err = call_tool(scn, log, clients, server, step["tool"], args)
            else:
                result, err = None, "permission denied: %s" % name
                log.write("tool", name=step["tool"], arguments=args, result=None, error=err)
            state = {"status": "error", "error": err} if err else \
                {"status": "completed", "output": result_text(result)}
            record("tool_use", part={"type": "tool", "tool": name, "state": state})
            record("step_finish", part={"type": "step-finish", "reason": "tool-calls"})
        elif "error" in step or "error_record" in step:
            fields = step.get("error_record") or {
                "error": {"name": "APIError", "data": {"message": step["error"]}}}
            record("error", **fields)
            stopped, exit_code = "error", exit_code or 1
            break
        elif plain_step(out, step):
            pass
        elif "exit" in step:
            exit_code, stopped = int(step["exit"]), "exit"
            break
    mcp_exit = close_all(clients)
    if stopped is None and scn.get("result", {}) is not False:
        record("step_finish", part={"type": "step-finish", "reason": "stop", "tokens": {
            "input": 10, "output": 5, "reasoning": 0, "cache": {"read": 4, "write": 0}}})
    log.write("end", exit_code=exit_code, session_id=sid, mcp_exit=mcp_exit)
    return exit_code



DIALECTS = ("claude", "qwen", "codex", "gemini", "antigravity", "opencode")
# The names the real command lines have.
COMMANDS = {"agy": "antigravity"}
VERSIONS = {"claude": "2.1.3 (Claude Code)", "qwen": "0.6.1", "codex": "codex-cli 0.71.0",
            "gemini": "0.21.0", "antigravity": "1.2.0", "opencode": "1.0.150"}
VERSION_FLAGS = {"claude": ("--version", "-v"), "qwen": ("--version", "-v"),
                 "codex": ("--version", "-V"), "gemini": ("--version", "-v"),
                 "antigravity": ("--version",), "opencode": ("--version", "-v")}


def main():
    argv = sys.argv[1:]
    try:
        scn = load_scenario()
    except (OSError, ValueError) as e:
        sys.stderr.write("fake agent: bad scenario: %s\n" % e)
        return 2
    log_path = os.environ.get("FAKE_AGENT_LOG") or scn.get("log") or ""
    name = os.path.basename(sys.argv[0])
    name = COMMANDS.get(name, name)
    dialect = (os.environ.get("FAKE_AGENT_DIALECT") or scn.get("dialect")
               or (name if name in DIALECTS else "claude"))
    log = Log(log_path)
    if dialect not in DIALECTS:
        sys.stderr.write("fake agent: dialect %s is not scripted yet\n" % dialect)
        return 2
    # Asking the version is no run: it does not count among "runs".
    if len(argv) == 1 and argv[0] in VERSION_FLAGS[dialect]:
        print(scn.get("version", VERSIONS[dialect]))
        return 0
    # Nor is a sign-in status check.
    if dialect == "claude" and argv[:2] == ["auth", "status"] or \
            dialect == "codex" and argv[:2] == ["login", "status"]:
        return (main_claude if dialect == "claude" else main_codex)(scn, argv, log)
    runs = scn.get("runs")
    if runs:
        n = run_counter(scn, log_path)
        merged = {k: v for k, v in scn.items() if k != "runs"}
        merged.update(runs[min(n, len(runs) - 1)])
        merged["_run"] = n
        scn = merged
    run = {"claude": main_claude, "qwen": main_qwen, "codex": main_codex,
           "gemini": main_gemini, "antigravity": main_antigravity,
           "opencode": main_opencode}[dialect]
    try:
        return run(scn, argv, log)
    except Fail as e:
        sys.stderr.write(e.message + "\n")
        sys.stderr.flush()
        log.write("end", exit_code=e.code, error=e.message)
        return e.code


if __name__ == "__main__":
    sys.exit(main())
