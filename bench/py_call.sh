#!/usr/bin/env bash
# Round-trip time of an app's `py` call to a trivial function through the
# running program's desk route POST /bridge/<app>/py (one kept-alive
# connection, one call at a time), beside two floors measured in the same
# run on this machine: a Python client writing the same JSON line to a
# Python echo loop over a pipe, and the same client driving the app's own
# runner.py over a pipe; then PyPool::call alone from C++ (py_pool_bench).
# Not a test.
#   bench/py_call.sh [calls]
# On a virtual machine a wake-up of a thread on another, idle CPU costs tens
# of microseconds; `taskset -c 3 bench/py_call.sh` runs everything on one
# CPU and so compares the code rather than the machine's wake-ups.
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-1000}
. bench/lib.sh
bench_build vellumark-tessary py_pool_bench

work=$(mktemp -d)
desk_pid=""
trap 'kill $desk_pid 2>/dev/null || true; rm -rf "$work"' EXIT
hub_port=18889
desk_port=18886

mkdir -p "$work/home" "$work/data" "$work/apps/bench"
cat > "$work/home/config.json" <<CONF
{"desk_port":$desk_port,"library_port":0,"port":$hub_port,"relay":"","tls":false,"auto_apps":false,
 "bind":"127.0.0.1","apps_dir":"$work/apps","check_updates":false}
CONF
echo '{"name":"Bench","permissions":["python"]}' > "$work/apps/bench/plugin.json"
echo '<!doctype html><title>Bench</title>' > "$work/apps/bench/index.html"
cat > "$work/apps/bench/main.py" <<'PY'
def noop(a):
    return a
PY

HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data \
  "$build/vellumark-tessary" --headless > "$work/desk.log" 2>&1 &
desk_pid=$!

python3 - "$calls" "$desk_port" "$work" <<'PY'
import io, json, os, socket, statistics, subprocess, sys, time

calls, port, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rounds = 10  # interleaved, so a busy machine weighs on every row alike
args = {"n": 1, "text": "hello"}


def report(name, times):
    times = sorted(times)
    med = statistics.median(times)
    p99 = times[max(0, int(len(times) * 0.99) - 1)]
    print("%-42s median %7.1f us   p99 %7.1f us" % (name, med / 1e3, p99 / 1e3))
    return med


# Through the desk: a bare HTTP/1.1 client on one kept-alive connection, so
# the client's own cost stays as small as the pipe client's.
host = "bench.localhost:%d" % port


def bridge_request(op, body):
    body = json.dumps(body).encode()
    return ("POST /bridge/bench/%s HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (op, host, host, len(body))).encode() + body


deadline = time.time() + 20
while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("the desk did not come up; see the log")
        time.sleep(0.05)
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = [b""]


def desk_client(request, want):
    def one():
        buf = pending[0]
        sock.sendall(request)
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            rest += sock.recv(65536)
        answer, pending[0] = rest[:length], rest[length:]
        if not head.startswith(b"HTTP/1.1 200") or want not in answer:
            sys.exit("unexpected answer: %r %r" % (head[:80], answer[:200]))
    return one


line = (json.dumps({"args": args, "function": "noop"}) + "\n").encode()


def pipe_client(argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, **kw)
    # A buffered reader: readline on the raw pipe reads one byte per call.
    out = io.BufferedReader(p.stdout, 65536)

    def one():
        p.stdin.write(line)
        ans = out.readline()
        if b'"ok": true' not in ans:
            sys.exit("unexpected pipe answer: %r" % ans[:200])
    return p, one


py_call = desk_client(bridge_request("py", {"function": "noop", "args": args}), b'"ok": true')
first = time.perf_counter_ns()
py_call()
print("first call (starts the process): %.1f ms" % ((time.perf_counter_ns() - first) / 1e6))
kv_call = desk_client(bridge_request("kvGet", {"key": "k"}), b'"ok":true')

ECHO = """
import json, sys
for l in sys.stdin:
    req = json.loads(l)
    sys.stdout.write(json.dumps({"ok": True, "result": req["args"]}) + "\\n")
    sys.stdout.flush()
"""
echo_proc, echo_call = pipe_client([sys.executable, "-u", "-c", ECHO])
env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8")
appdir = os.path.join(work, "apps", "bench")
runner_proc, runner_call = pipe_client(
    [sys.executable, "-u", os.path.join(work, "data", "pyrt", "runner.py"), "bench", appdir, "main.py"],
    env=env, cwd=appdir, stderr=subprocess.DEVNULL)

PY, ECHO_ROW, RUNNER_ROW, KV = ("desk POST /bridge/bench/py", "floor: pipe to a Python echo loop",
                                "floor: pipe to the app's runner.py",
                                "desk POST /bridge/bench/kvGet (no Python)")
rows = [(PY, py_call), (ECHO_ROW, echo_call), (RUNNER_ROW, runner_call), (KV, kv_call)]
times = {name: [] for name, _ in rows}
for _, one in rows:
    for _ in range(100):
        one()
per = max(1, calls // rounds)
for _ in range(rounds):
    for name, one in rows:
        for _ in range(per):
            t = time.perf_counter_ns()
            one()
            times[name].append(time.perf_counter_ns() - t)
print("%d calls each, in %d interleaved rounds; load average %.1f on %d CPUs"
      % (per * rounds, rounds, os.getloadavg()[0], os.cpu_count()))
med = {name: report(name, times[name]) for name, _ in rows}
echo_proc.kill()
runner_proc.kill()
print("py / echo floor:   %.2fx (goal: at most 2)" % (med[PY] / med[ECHO_ROW]))
print("py / runner floor: %.2fx" % (med[PY] / med[RUNNER_ROW]))
print("py - kvGet (what Python adds to a bridge call): %.1f us" % ((med[PY] - med[KV]) / 1e3))
PY
if [ -x "$build/tests/py_pool_bench" ]; then
  "$build/tests/py_pool_bench" "$calls"
fi
