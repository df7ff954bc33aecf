#!/usr/bin/env bash
# Measures GET /health of the hub over plain HTTP against nginx serving a
# small static JSON file, both on this machine in the same run, with nginx
# given as many worker processes as the hub has I/O threads. Not a test.
#   bench/hub_health.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-64}
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk nginx-light >/dev/null
    break
  fi
done
scripts/build >/dev/null

work=$(mktemp -d)
# nginx's workers run as another user when started as root: they must read it.
chmod 755 "$work"
trap 'kill $hub_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
threads=$(nproc); [ "$threads" -gt 8 ] && threads=8
hub_port=18899
nginx_port=18898

mkdir -p "$work/home" "$work/data" "$work/www"
echo '{"desk_port":0,"library_port":0,"relay":"","tls":false,"auto_apps":false,"check_updates":false,"bind":"127.0.0.1"}' > "$work/home/config.json"
HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data CORVANE_PORT=$hub_port \
  build/vellumark-tessary --headless > "$work/hub.log" 2>&1 &
hub_pid=$!

echo -n '{"corvane":true,"ok":true}' > "$work/www/health"
cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; location / { } }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for i in $(seq 100); do
  curl -s "http://127.0.0.1:$hub_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

run() {
  wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$1" | awk -v name="$2" '
    /Requests\/sec/ {rps=$2} / 99%/ {p99=$2} /Non-2xx/ {bad=$NF}
    END {printf "%-6s %12s req/s  p99 %s%s\n", name, rps, p99, bad ? "  (" bad " answers not 2xx!)" : ""}'
}
echo "I/O threads and nginx workers: $threads; $conns connections, ${secs}s each"
run "http://127.0.0.1:$hub_port/health" hub
run "http://127.0.0.1:$nginx_port/health" nginx
