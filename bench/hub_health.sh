#!/usr/bin/env bash
# Measures GET /health of the hub over TLS (as it serves by default)
# against nginx serving a small static JSON file over TLS with a
# self-signed certificate, both on this machine in the same run, nginx with
# as many worker processes as the hub has I/O threads. The two take turns
# round after round; the summary is the median of the rounds' ratios.
# Not a test.
#   bench/hub_health.sh [seconds] [rounds] [connection counts]
# TESSARY_BIN names a program to run instead of the built one.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-5}
conn_counts=${3:-1 64 256}
for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk nginx-light >/dev/null
    break
  fi
done
[ -n "${TESSARY_BIN:-}" ] || scripts/build >/dev/null
program=${TESSARY_BIN:-build/vellumark-tessary}

work=$(mktemp -d)
hub_pid=""; nginx_pid=""
# nginx's workers run as another user when started as root: they must read it.
chmod 755 "$work"
trap 'kill $hub_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
threads=$(nproc); [ "$threads" -gt 8 ] && threads=8
hub_port=18899
nginx_port=18898

mkdir -p "$work/home" "$work/data" "$work/www"
echo '{"desk_port":0,"library_port":0,"relay":"","tls":true,"auto_apps":false,"check_updates":false,"bind":"127.0.0.1"}' > "$work/home/config.json"
HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data CORVANE_PORT=$hub_port \
  "$program" --headless > "$work/hub.log" 2>&1 &
hub_pid=$!

# The same kind of key as the hub's own certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem" "$work/cert.pem"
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
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location / { }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for i in $(seq 100); do
  curl -sk "https://127.0.0.1:$hub_port/health" >/dev/null 2>&1 &&
    curl -sk "https://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sfk "https://127.0.0.1:$hub_port/health" >/dev/null || { echo "the hub does not answer over TLS" >&2; exit 1; }
curl -sfk "https://127.0.0.1:$nginx_port/health" >/dev/null || { echo "nginx does not answer over TLS" >&2; exit 1; }

# One wrk run: "<req/s> <p99>", with answers that are not 2xx called out.
run() {
  local c=$1 url=$2
  local t=$((c < threads ? c : threads))
  wrk -t "$t" -c "$c" -d "${secs}s" --latency "$url" | awk '
    /Requests\/sec/ {rps=$2} / 99%/ {p99=$2} /Non-2xx/ {bad=$NF} /Socket errors/ {sock=$0}
    END {printf "%s %s%s%s\n", rps, p99, bad ? "  non-2xx " bad : "", sock ? "  (" sock ")" : ""}'
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "TLS; I/O threads and nginx workers: $threads; ${secs}s a run, $rounds rounds; load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) CPUs"
declare -A ratios
for round in $(seq "$rounds"); do
  for c in $conn_counts; do
    read -r h_rps h_p99 h_note < <(run "$c" "https://127.0.0.1:$hub_port/health")
    read -r n_rps n_p99 n_note < <(run "$c" "https://127.0.0.1:$nginx_port/health")
    ratios[$c]+="$(awk -v h="$h_rps" -v n="$n_rps" 'BEGIN {printf "%.3f", (n > 0) ? h / n : 0}') "
    printf "round %d %3d conns   hub %10s req/s p99 %8s   nginx %10s req/s p99 %8s %s %s\n" \
      "$round" "$c" "$h_rps" "$h_p99" "$n_rps" "$n_p99" "$h_note" "$n_note"
  done
done
echo
echo "hub/nginx req/s, median of the rounds' ratios (goal: at least 1):"
for c in $conn_counts; do
  printf "%4d conns  %s\n" "$c" "$(tr ' ' '\n' <<<"${ratios[$c]}" | grep . | median)"
done
