#!/usr/bin/env bash
# Measures GET of an app's 20 KB index.html on the app's own origin through
# the desk server (the file read afresh and the bridge script put in at each
# request) against nginx serving the same file, both on this machine in the
# same run, with nginx given as many worker processes as the desk has I/O
# threads, 64 connections. The two take turns for a few rounds, since a busy
# machine moves both numbers. Not a test.
#   bench/desk_index.sh [seconds] [connections] [rounds]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}
rounds=${3:-3}
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk nginx-light >/dev/null
    break
  fi
done
build=${BUILD_DIR:-build}
if [ -z "${BUILD_DIR:-}" ]; then
  scripts/build >/dev/null
else
  cmake --build "$build" --target vellumark-tessary >/dev/null
fi

work=$(mktemp -d)
desk_pid=""; nginx_pid=""
trap 'kill $desk_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
threads=$(nproc); [ "$threads" -gt 8 ] && threads=8
hub_port=18899
desk_port=18896
nginx_port=18898

mkdir -p "$work/home" "$work/data" "$work/apps/bench"
# nginx's workers run as another user when started by root.
chmod 755 "$work" "$work/apps" "$work/apps/bench"
cat > "$work/home/config.json" <<CONF
{"desk_port":$desk_port,"library_port":0,"port":$hub_port,"relay":"","tls":false,"auto_apps":false,
 "bind":"127.0.0.1","apps_dir":"$work/apps","check_updates":false}
CONF
echo '{"name":"Bench"}' > "$work/apps/bench/plugin.json"
# A 20 KB page: a head, rows of text, the end.
awk 'BEGIN {
  page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bench</title></head><body>\n"
  for (i = 0; length(page) < 20460 - 15; i++)
    page = page sprintf("<p class=\"row\" id=\"r%d\">Row %d of the bench page, some words to fill it.</p>\n", i, i)
  printf "%s</body></html>\n", page
}' > "$work/apps/bench/index.html"
chmod 644 "$work/apps/bench/index.html" "$work/apps/bench/plugin.json"

HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data \
  "$build/vellumark-tessary" --headless > "$work/desk.log" 2>&1 &
desk_pid=$!

cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port;
    location /app/ { alias $work/apps/; index index.html; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

host="bench.localhost:$desk_port"
for i in $(seq 100); do
  curl -sf -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/" >/dev/null 2>&1 && break
  sleep 0.1
done
desk_bytes=$(curl -s -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/" | wc -c)
nginx_bytes=$(curl -s "http://127.0.0.1:$nginx_port/app/bench/" | wc -c)
if [ "$desk_bytes" -lt 20000 ] || [ "$nginx_bytes" -lt 20000 ]; then
  echo "the page was not served (desk $desk_bytes bytes, nginx $nginx_bytes bytes):" >&2
  tail -5 "$work/desk.log" "$work/nginx.err" >&2 2>/dev/null || true
  exit 1
fi

# One wrk run: "<req/s> <p99>", with socket errors and non-2xx answers
# called out (a keep-alive that fails shows as connect errors).
run() {
  wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$@" | awk '
    /Requests\/sec/ {rps=$2} / 99%/ {p99=$2} /Non-2xx/ {bad=$NF} /Socket errors/ {sock=$0}
    END {printf "%s %s%s%s\n", rps, p99, bad ? "  non-2xx " bad : "", sock ? "  (" sock ")" : ""}'
}
echo "I/O threads and nginx workers: $threads; $conns connections, ${secs}s each, $rounds rounds"
echo "page: desk $desk_bytes bytes (with the bridge script), nginx $nginx_bytes bytes"
printf "%-6s %12s %10s   %12s %10s   %s\n" round "desk req/s" "p99" "nginx req/s" "p99" ratio
ratios=()
for round in $(seq "$rounds"); do
  read -r d_rps d_p99 d_note < <(run -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/")
  read -r n_rps n_p99 n_note < <(run "http://127.0.0.1:$nginx_port/app/bench/")
  ratio=$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN {printf "%.2f", (n > 0) ? d / n : 0}')
  ratios+=("$ratio")
  printf "%-6s %12s %10s   %12s %10s   %s  %s %s\n" "$round" "$d_rps" "$d_p99" "$n_rps" "$n_p99" \
    "$ratio" "$d_note" "$n_note"
done
median=$(printf "%s\n" "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
echo "desk/nginx, median of $rounds rounds: $median (goal: at least 0.80)"
