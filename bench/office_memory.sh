#!/usr/bin/env bash
# What reading a large PowerPoint deck costs the program: the two decks of
# bench/office_decks.py (each 240 MiB of slide XML, under the budget of one
# document) read through the Documents API ({"op":"read"}), each by a
# program started afresh, so that its peak resident size (VmHWM) is the
# read's. Prints per deck the time of the answer, the peak, what the
# program still holds after it, and the answer's size and SHA-256 (the same
# text before and after a change has the same digest). Not a test.
#   bench/office_memory.sh [rounds]
# BUILD_DIR names the build folder (default: build); TESSARY_BIN a program
# to run instead of the built one.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1}
. bench/lib.sh
bench_build vellumark-tessary
program=${TESSARY_BIN:-$build/vellumark-tessary}

work=$(mktemp -d)
desk_pid=""
trap 'kill $desk_pid 2>/dev/null || true; rm -rf "$work"' EXIT
hub_port=18869
desk_port=18868
bench_desk_config "$work" "$hub_port" "$desk_port"
mkdir -p "$work/apps/bench/data"
echo '{"name":"Bench"}' > "$work/apps/bench/plugin.json"
echo '<p>bench</p>' > "$work/apps/bench/index.html"
python3 bench/office_decks.py "$work/apps/bench/data" >/dev/null

kib() { awk '/^'"$2"':/ {print $2}' "/proc/$1/status"; }
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; $program"
printf "%-13s %9s %8s %10s %10s %10s %12s  %s\n" deck "file KB" "time s" "start MB" "peak MB" "after MB" "answer bytes" sha256
for round in $(seq "$rounds"); do
  for deck in four.pptx sixteen.pptx; do
    HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data VELLUMARK_AGENT_FEED=none: \
      "$program" --headless > "$work/desk.log" 2>&1 &
    desk_pid=$!
    for i in $(seq 200); do
      curl -sf -o /dev/null "http://127.0.0.1:$desk_port/desk/theme.js" && break
      sleep 0.1
    done
    start=$(kib "$desk_pid" VmRSS)
    t0=$(date +%s.%N)
    curl -sf -X POST -H "Content-Type: application/json" -o "$work/answer.json" \
      --data "{\"op\":\"read\",\"src\":\"data\",\"app\":\"bench\",\"path\":\"data/$deck\"}" \
      "http://127.0.0.1:$desk_port/api/apps/documents"
    t1=$(date +%s.%N)
    peak=$(kib "$desk_pid" VmHWM)
    after=$(kib "$desk_pid" VmRSS)
    size=$(stat -c %s "$work/answer.json")
    sum=$(sha256sum "$work/answer.json" | cut -c1-16)
    if ! head -c 40 "$work/answer.json" | grep -q '"ok":true'; then
      echo "the deck was not read: $(head -c 300 "$work/answer.json")" >&2
      exit 1
    fi
    printf "%-13s %9d %8.1f %10.0f %10.0f %10.0f %12d  %s\n" "$deck" \
      "$(( $(stat -c %s "$work/apps/bench/data/$deck") / 1024 ))" "$(echo "$t1 - $t0" | bc)" \
      "$(echo "$start / 1024" | bc)" "$(echo "$peak / 1024" | bc)" "$(echo "$after / 1024" | bc)" "$size" "$sum"
    kill "$desk_pid"
    wait "$desk_pid" 2>/dev/null || true
    desk_pid=""
  done
done
