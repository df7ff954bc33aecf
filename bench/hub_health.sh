#!/usr/bin/env bash
# Measures GET /health of the hub over TLS (as it serves by default)
# against nginx serving a small static JSON file over TLS with a
# self-signed certificate, both on this machine in the same run, nginx with
# as many worker processes as the hub has I/O threads. The two take turns
# round after round (the hub first in odd rounds, nginx in even ones);
# each line gives requests per second, p99 and the server's CPU time per
# request, the summary the medians of the rounds' ratios. Each run opens
# its connections at its start: their handshakes (both servers take the
# machine's OpenSSL settings, the groups and their order too) fall in its
# first moments, and at 256 connections they move the p99 most. On 4
# processors or more the servers and wrk run on processors of their own
# (bench_split in lib.sh). Not a test.
#   bench/hub_health.sh [seconds] [rounds] [connection counts]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build); TESSARY_BIN a program to run instead of the built one.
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
. bench/lib.sh
[ -n "${TESSARY_BIN:-}" ] || bench_build vellumark-tessary
program=${TESSARY_BIN:-${build:-build}/vellumark-tessary}

work=$(mktemp -d)
hub_pid=""; nginx_pid=""
# nginx's workers run as another user when started as root: they must read it.
chmod 755 "$work"
# The hub is stopped as a person's TERM stops it: anything but a clean end
# is told with the end of its log.
stop_all() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  if [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null; then
    local rc=0
    wait "$hub_pid" 2>/dev/null || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "the hub ended with status $rc on TERM; the end of its log:" >&2
      tail -n 30 "$work/hub.log" | grep -v '[▀▄█]' >&2
    fi
  fi
  rm -rf "$work"
}
trap stop_all EXIT
bench_split
hub_port=18899
nginx_port=18898

mkdir -p "$work/home" "$work/data" "$work/www"
echo '{"desk_port":0,"library_port":0,"relay":"","tls":true,"auto_apps":false,"check_updates":false,"bind":"127.0.0.1"}' > "$work/home/config.json"
HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data CORVANE_PORT=$hub_port \
  "${serve[@]}" "$program" --headless > "$work/hub.log" 2>&1 &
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
"${serve[@]}" /usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for i in $(seq 100); do
  curl -sk "https://127.0.0.1:$hub_port/health" >/dev/null 2>&1 &&
    curl -sk "https://127.0.0.1:$nginx_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sfk "https://127.0.0.1:$hub_port/health" >/dev/null || { echo "the hub does not answer over TLS" >&2; exit 1; }
curl -sfk "https://127.0.0.1:$nginx_port/health" >/dev/null || { echo "nginx does not answer over TLS" >&2; exit 1; }

# CPU ticks (user + system) of a process and its children that are
# running now: nginx's workers are the master's children.
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One wrk run against `$2` with `$1` connections, the CPU of process `$3`
# counted around it: "<req/s> <p99> <CPU µs per request>", with answers
# that are not 2xx and socket errors called out.
run() {
  local c=$1 url=$2 pid=$3
  local t=$((c < threads ? c : threads))
  local before after out
  before=$(ticks "$pid")
  out=$("${load[@]}" wrk -t "$t" -c "$c" -d "${secs}s" --latency "$url")
  after=$(ticks "$pid")
  awk -v used=$((after - before)) -v hz="$hz" '
    /Requests\/sec/ {rps=$2} / 99%/ {p99=$2} /Non-2xx/ {bad=$NF} /requests in/ {n=$1}
    /Socket errors/ {sock=$0}
    END {printf "%s %s %.1f%s%s\n", rps, p99, (n > 0) ? used * 1e6 / hz / n : 0,
         bad ? "  non-2xx " bad : "", sock ? "  (" sock ")" : ""}' <<<"$out"
}

# wrk's p99 in microseconds.
micros() {
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "ms") v *= 1000; else if (u == "s") v *= 1e6; else if (u == "m") v *= 6e7
    printf "%.0f", v }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "TLS; I/O threads and nginx workers: $threads; ${secs}s a run, $rounds rounds; load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) CPUs${serve[*]:+; the servers on processors ${serve[2]}, wrk on ${load[2]}}"
declare -A rps_ratio cpu_ratio p99_ratio
for round in $(seq "$rounds"); do
  for c in $conn_counts; do
    # The hub first in odd rounds, nginx in even ones.
    if ((round % 2)); then
      read -r h_rps h_p99 h_cpu h_note < <(run "$c" "https://127.0.0.1:$hub_port/health" "$hub_pid")
      read -r n_rps n_p99 n_cpu n_note < <(run "$c" "https://127.0.0.1:$nginx_port/health" "$nginx_pid")
    else
      read -r n_rps n_p99 n_cpu n_note < <(run "$c" "https://127.0.0.1:$nginx_port/health" "$nginx_pid")
      read -r h_rps h_p99 h_cpu h_note < <(run "$c" "https://127.0.0.1:$hub_port/health" "$hub_pid")
    fi
    rps_ratio[$c]+="$(ratio "$h_rps" "$n_rps") "
    cpu_ratio[$c]+="$(ratio "$h_cpu" "$n_cpu") "
    p99_ratio[$c]+="$(ratio "$(micros "$h_p99")" "$(micros "$n_p99")") "
    printf "round %d %3d conns   hub %10s req/s p99 %8s cpu %6sus   nginx %10s req/s p99 %8s cpu %6sus %s %s\n" \
      "$round" "$c" "$h_rps" "$h_p99" "$h_cpu" "$n_rps" "$n_p99" "$n_cpu" "$h_note" "$n_note"
  done
done
echo
echo "medians of the rounds' hub/nginx ratios (goals: req/s at least 0.9, CPU per request and p99 at most 1.5)"
printf "%6s %8s %8s %8s  %s\n" conns "req/s" "cpu/req" p99 goals
for c in $conn_counts; do
  r=$(tr ' ' '\n' <<<"${rps_ratio[$c]}" | grep . | median)
  u=$(tr ' ' '\n' <<<"${cpu_ratio[$c]}" | grep . | median)
  l=$(tr ' ' '\n' <<<"${p99_ratio[$c]}" | grep . | median)
  met=$(awk -v r="$r" -v u="$u" -v l="$l" 'BEGIN {
    s = ""; if (r < 0.9) s = s " req/s"; if (u > 1.5) s = s " cpu"; if (l > 1.5) s = s " p99"
    print (s == "") ? "met" : "short:" s }')
  printf "%6s %8s %8s %8s  %s\n" "$c" "$r" "$u" "$l" "$met"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
