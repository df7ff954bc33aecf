#!/usr/bin/env bash
# Measures what the desk costs to serve an app's files on the app's own
# origin against nginx serving the same bytes, both on this machine in the
# same run, nginx with as many worker processes as the desk has I/O threads
# (the processors this process may use, at most 8; on 4 or more, half of
# them: the servers and wrk then run on processors of their own, as
# bench_split in lib.sh says):
#   page     the app's 20 KB index.html (the desk puts the bridge script in;
#            nginx serves the page as the desk sends it, script and all,
#            with the desk's cache and policy headers)
#   missing  a file that is not there (404)
#   big      a 2 MiB file
# at 1, 64 and 256 connections. Desk and nginx take turns, round after
# round (the desk first in odd rounds, nginx in even ones), since a busy
# machine moves both numbers; each line gives requests
# per second, p99 and the server's CPU time per request, and the summary
# the medians of the per-round ratios against the goals. Then each server's
# system calls per answer, counted by strace over short runs at 1 and 64
# connections (SYSCALLS=0 leaves that out). Not a test.
# nginx is set up as Debian's package sets it up for the http block's file
# sending (`sendfile on; tcp_nopush on;`: the kernel copies a file, and
# the head goes out in one segment with the file's first bytes), with
# nginx's defaults otherwise (`sendfile_max_chunk 2m`, `tcp_nodelay on`,
# `keepalive_timeout 75s`), no access log, and `keepalive_requests 100000`
# so wrk's connections stay open for the whole run as the desk's do.
#   bench/desk_serving.sh [seconds] [rounds] [kinds] [connection counts]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build); TESSARY_BIN a program to run instead of the built one.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-3}
kinds=${3:-page missing big}
conn_counts=${4:-1 64 256}
syscalls=${SYSCALLS:-1}
for tool in wrk nginx strace; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk nginx-light strace >/dev/null
    break
  fi
done
. bench/lib.sh
bench_build vellumark-tessary

work=$(mktemp -d)
desk_pid=""; nginx_pid=""
trap 'kill $desk_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
bench_split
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
head -c $((2 << 20)) /dev/urandom > "$work/apps/bench/big.bin"
chmod 644 "$work/apps/bench/index.html" "$work/apps/bench/plugin.json" "$work/apps/bench/big.bin"
program=${TESSARY_BIN:-$build/vellumark-tessary}

HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data \
  "${serve[@]}" "$program" --headless > "$work/desk.log" 2>&1 &
desk_pid=$!

cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nginx_port;
    location /app/ {
      alias $work/nginx/;
      index index.html;
      add_header Cache-Control no-store;
      add_header Content-Security-Policy "frame-ancestors 'self' http://127.0.0.1:$desk_port http://localhost:$desk_port tessary: chrome-extension:";
    }
  }
}
CONF
"${serve[@]}" /usr/sbin/nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

host="bench.localhost:$desk_port"
for i in $(seq 100); do
  curl -sf -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/" >/dev/null 2>&1 && break
  sleep 0.1
done
# nginx's copy: the page as the desk sends it, the other files as they are.
mkdir -p "$work/nginx/bench"
chmod 755 "$work/nginx" "$work/nginx/bench"
curl -s -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/" > "$work/nginx/bench/index.html"
ln "$work/apps/bench/big.bin" "$work/nginx/bench/big.bin"
chmod 644 "$work/nginx/bench/index.html"
desk_bytes=$(curl -s -H "Host: $host" "http://127.0.0.1:$desk_port/app/bench/" | wc -c)
nginx_bytes=$(curl -s "http://127.0.0.1:$nginx_port/app/bench/" | wc -c)
if [ "$desk_bytes" -lt 20000 ] || [ "$nginx_bytes" -lt 20000 ]; then
  echo "the page was not served (desk $desk_bytes bytes, nginx $nginx_bytes bytes):" >&2
  tail -5 "$work/desk.log" "$work/nginx.err" >&2 2>/dev/null || true
  exit 1
fi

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
# counted around it: "<req/s> <p99> <CPU µs per request>", with socket
# errors and non-2xx answers called out.
run() {
  local c=$1 url=$2 pid=$3; shift 3
  local t=$((c < threads ? c : threads))
  local before after out
  before=$(ticks "$pid")
  out=$("${load[@]}" wrk -t "$t" -c "$c" -d "${secs}s" --latency "$@" "$url")
  after=$(ticks "$pid")
  awk -v used=$((after - before)) -v hz="$hz" -v want_bad="$want_bad" '
    /Requests\/sec/ {rps=$2} / 99%/ {p99=$2} /Non-2xx/ {bad=$NF} /requests in/ {n=$1}
    /Socket errors/ {sock=$0}
    END {printf "%s %s %.1f%s%s\n", rps, p99, (n > 0) ? used * 1e6 / hz / n : 0,
         (bad && !want_bad) ? "  non-2xx " bad : "", sock ? "  (" sock ")" : ""}' <<<"$out"
}

# wrk's p99 in microseconds.
micros() {
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "ms") v *= 1000; else if (u == "s") v *= 1e6; else if (u == "m") v *= 6e7
    printf "%.0f", v }'
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "I/O threads and nginx workers: $threads; ${secs}s a run, $rounds rounds; load average $(cut -d' ' -f1 /proc/loadavg) on $(nproc) CPUs${serve[*]:+; the servers on processors ${serve[2]}, wrk on ${load[2]}}"
echo "page: desk $desk_bytes bytes, nginx $nginx_bytes bytes (both with the bridge script)"
declare -A rps_ratio cpu_ratio p99_ratio
for round in $(seq "$rounds"); do
  for kind in $kinds; do
    case $kind in
      page) path=/app/bench/; want_bad= ;;
      missing) path=/app/bench/nothing-here.js; want_bad=1 ;;
      big) path=/app/bench/big.bin; want_bad= ;;
    esac
    for c in $conn_counts; do
      # The one that goes first changes from round to round, so that
      # neither always meets the machine as the run before left it.
      if ((round % 2)); then
        read -r d_rps d_p99 d_cpu d_note < <(run "$c" "http://127.0.0.1:$desk_port$path" "$desk_pid" -H "Host: $host")
        read -r n_rps n_p99 n_cpu n_note < <(run "$c" "http://127.0.0.1:$nginx_port$path" "$nginx_pid")
      else
        read -r n_rps n_p99 n_cpu n_note < <(run "$c" "http://127.0.0.1:$nginx_port$path" "$nginx_pid")
        read -r d_rps d_p99 d_cpu d_note < <(run "$c" "http://127.0.0.1:$desk_port$path" "$desk_pid" -H "Host: $host")
      fi
      key="$kind $c"
      rps_ratio[$key]+="$(awk -v d="$d_rps" -v n="$n_rps" 'BEGIN {printf "%.3f", (n > 0) ? d / n : 0}') "
      cpu_ratio[$key]+="$(awk -v d="$d_cpu" -v n="$n_cpu" 'BEGIN {printf "%.3f", (n > 0) ? d / n : 0}') "
      p99_ratio[$key]+="$(awk -v d="$(micros "$d_p99")" -v n="$(micros "$n_p99")" 'BEGIN {printf "%.3f", (n > 0) ? d / n : 0}') "
      printf "round %d %-8s %3d conns   desk %10s req/s p99 %8s cpu %6sus   nginx %10s req/s p99 %8s cpu %6sus   load %s %s %s\n" \
        "$round" "$kind" "$c" "$d_rps" "$d_p99" "$d_cpu" "$n_rps" "$n_p99" "$n_cpu" \
        "$(cut -d' ' -f1 /proc/loadavg)" "$d_note" "$n_note"
    done
  done
done
echo
echo "medians of the rounds' desk/nginx ratios (goals: req/s at least 0.95, for the big file 1.0; CPU per request at most 1.3, p99 at most 1.5)"
printf "%-8s %6s %8s %8s %8s  %s\n" kind conns "req/s" "cpu/req" p99 "goals"
for kind in $kinds; do
  for c in $conn_counts; do
    key="$kind $c"
    r=$(tr ' ' '\n' <<<"${rps_ratio[$key]}" | grep . | median)
    u=$(tr ' ' '\n' <<<"${cpu_ratio[$key]}" | grep . | median)
    l=$(tr ' ' '\n' <<<"${p99_ratio[$key]}" | grep . | median)
    least=0.95; [ "$kind" = big ] && least=1.0
    met=$(awk -v r="$r" -v u="$u" -v l="$l" -v least="$least" 'BEGIN {
      s = ""; if (r < least) s = s " req/s"; if (u > 1.3) s = s " cpu"; if (l > 1.5) s = s " p99"
      print (s == "") ? "met" : "short:" s }')
    printf "%-8s %6s %8s %8s %8s  %s\n" "$kind" "$c" "$r" "$u" "$l" "$met"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# System calls per answer: strace on every thread of a server while wrk
# runs `$2` seconds at `$3` connections against `$4`; "<syscall> <calls per
# answer>" lines, the most frequent first.
traced() {
  local pid=$1 secs_traced=$2 c=$3 url=$4 out=$work/strace.$1 args=() p t n
  shift 4
  for p in "$pid" $(pgrep -P "$pid" || true); do
    for t in /proc/"$p"/task/*; do args+=(-p "${t##*/}"); done
  done
  strace -c -q -o "$out" "${args[@]}" 2>/dev/null &
  local tracer=$!
  sleep 1
  n=$("${load[@]}" wrk -t "$((c < threads ? c : threads))" -c "$c" -d "${secs_traced}s" "$@" "$url" | awk '/requests in/ {print $1}')
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  awk -v n="$n" 'NF >= 5 && $4 ~ /^[0-9]+$/ && $NF != "total" && n > 0 {
      printf "%s %.2f\n", $NF, $4 / n }' "$out" | sort -k2 -nr
}
if [ "$syscalls" != 0 ]; then
  echo
  echo "system calls per answer (strace -c on every thread; the traced run is slow, the counts hold)"
  for kind in $kinds; do
    case $kind in
      page) path=/app/bench/ ;;
      missing) path=/app/bench/nothing-here.js ;;
      big) path=/app/bench/big.bin ;;
    esac
    for c in 1 64; do
      traced "$desk_pid" 2 "$c" "http://127.0.0.1:$desk_port$path" -H "Host: $host" > "$work/sc.desk"
      traced "$nginx_pid" 2 "$c" "http://127.0.0.1:$nginx_port$path" > "$work/sc.nginx"
      echo "$kind, $c connections:"
      printf "  %-18s %8s   %-18s %8s\n" desk "calls" nginx "calls"
      paste -d' ' <(head -10 "$work/sc.desk") <(head -10 "$work/sc.nginx") |
        awk '{printf "  %-18s %8s   %-18s %8s\n", $1, $2, $3, $4}'
    done
  done
fi
