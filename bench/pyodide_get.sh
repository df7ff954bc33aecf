#!/usr/bin/env bash
# Measures a cached GET of pyodide.asm.wasm from the desk (read and checked
# against its digest at every request) against what that costs by other
# means: sha256sum of the file plus nginx serving it, same machine, same
# run. Medians of 50 sequential requests each. Not a test.
#   bench/pyodide_get.sh <folder with npm's pyodide@0.28.3 files>
# BUILD_DIR names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-node_modules/pyodide}
files=$(cd "$files" && pwd)
build=${BUILD_DIR:-build}
work=$(mktemp -d)
desk_pid=""; nginx_pid=""
trap 'kill $desk_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
desk_port=18876
nginx_port=18878
mkdir -p "$work/home" "$work/data" "$work/www/pyodide/v0.28.3"
cp "$files/pyodide.asm.wasm" "$work/www/pyodide/v0.28.3/"
chmod -R a+rX "$work"
cat > "$work/home/config.json" <<CONF
{"desk_port":$desk_port,"library_port":0,"port":18879,"relay":"","tls":false,"auto_apps":false,
 "check_updates":false,"bind":"127.0.0.1"}
CONF
HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data CORVANE_PYODIDE_DIR=$files \
  "$build/vellumark-tessary" --headless > "$work/desk.log" 2>&1 &
desk_pid=$!
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  types { application/wasm wasm; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$desk_port/pyodide/v0.28.3/full/pyodide.asm.wasm" -o /dev/null && break
  sleep 0.1
done
python3 - "$desk_port" "$nginx_port" "$files/pyodide.asm.wasm" <<'PY'
import statistics, subprocess, sys, time, http.client
desk, nginx, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def get(port, target):
    c = http.client.HTTPConnection("127.0.0.1", port)
    t = time.perf_counter()
    c.request("GET", target)
    r = c.getresponse()
    body = r.read()
    t = time.perf_counter() - t
    c.close()
    assert r.status == 200 and len(body) > 8_000_000, r.status
    return t
def sha():
    t = time.perf_counter()
    subprocess.run(["sha256sum", path], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t
d, n, s = [], [], []
for _ in range(50):
    d.append(get(desk, "/pyodide/v0.28.3/full/pyodide.asm.wasm"))
    n.append(get(nginx, "/pyodide/v0.28.3/pyodide.asm.wasm"))
    s.append(sha())
md, mn, ms = (statistics.median(x) * 1000 for x in (d, n, s))
print(f"desk {md:.2f} ms; sha256sum {ms:.2f} ms + nginx {mn:.2f} ms = {ms + mn:.2f} ms; ratio {md / (ms + mn):.2f}")
PY
