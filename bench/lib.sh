# Shared by the bench scripts; sourced from the repository's root.
# bench_build TARGET...: sets `build` to BUILD_DIR (default: build, made by
# scripts/build first) and brings the targets up to date there.
bench_build() {
  build=${BUILD_DIR:-build}
  if [ -z "${BUILD_DIR:-}" ]; then
    scripts/build >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}

# bench_best CALLS COMMAND...: the best wall time of CALLS runs of the
# command, in milliseconds.
bench_best() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(n):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    d = (time.perf_counter() - t) * 1000
    best = d if best is None or d < best else best
print("%.1f" % best)
PY
}

# bench_desk_config WORK HUB_PORT DESK_PORT: the home, data and apps folders
# under WORK, and a config.json for a headless desk on those ports.
bench_desk_config() {
  mkdir -p "$1/home" "$1/data" "$1/apps"
  cat > "$1/home/config.json" <<CONF
{"desk_port":$3,"library_port":0,"port":$2,"relay":"","tls":false,"auto_apps":false,
 "bind":"127.0.0.1","apps_dir":"$1/apps","check_updates":false}
CONF
}

# bench_desk_start WORK: the program, headless, on WORK's folders (as
# bench_desk_config made them), its log in WORK/desk.log; sets desk_pid.
bench_desk_start() {
  HOME=$1 CORVANE_HOME=$1/home CORVANE_DATA=$1/data VELLUMARK_AGENT_FEED=none: \
    "$build/vellumark-tessary" --headless > "$1/desk.log" 2>&1 &
  desk_pid=$!
}

# bench_rounds NAME: `rounds` rounds of the best of `calls` runs each of
# list_cmd, curl_cmd (what starting curl costs) and find_cmd (the baseline,
# called NAME), a line per round with the list's time net of curl's, then
# the median of the list/NAME ratios (the goal: at most 2).
bench_rounds() {
  echo "best of $calls calls per round, in ms; list is net of one plain curl request"
  printf "%-6s %10s %10s %12s   %s\n" round "list" "curl" "$1" "list/$1"
  local ratios=() round l c f net ratio median
  for round in $(seq "$rounds"); do
    l=$(bench_best "$calls" "${list_cmd[@]}")
    c=$(bench_best "$calls" "${curl_cmd[@]}")
    f=$(bench_best "$calls" "${find_cmd[@]}")
    net=$(awk -v l="$l" -v c="$c" 'BEGIN {printf "%.1f", l - c}')
    ratio=$(awk -v l="$net" -v f="$f" 'BEGIN {printf "%.2f", (f > 0) ? l / f : 0}')
    ratios+=("$ratio")
    printf "%-6s %10s %10s %12s   %s\n" "$round" "$net" "$c" "$f" "$ratio"
  done
  median=$(printf "%s\n" "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "list/$1, median of $rounds rounds: $median (goal: at most 2)"
}

# bench_split: on 4 processors or more, the servers measured and the load
# maker (wrk) get processors of their own, half each (the servers at most
# 8): a load maker that shares processors with the servers waits on their
# run queues, and its closed loop counts those waits in the p99 of
# whichever server answers more. Sets `threads` (the servers' I/O threads
# and workers) and the command prefixes `serve` and `load` (empty on a
# smaller machine, where all share).
bench_split() {
  local cpus
  read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  serve=(); load=()
  threads=${#cpus[@]}
  if [ "$threads" -ge 4 ]; then
    threads=$((threads / 2)); [ "$threads" -gt 8 ] && threads=8
    local mine=("${cpus[@]:0:threads}") theirs=("${cpus[@]:threads}")
    serve=(taskset -c "$(IFS=,; echo "${mine[*]}")")
    load=(taskset -c "$(IFS=,; echo "${theirs[*]}")")
  else
    [ "$threads" -gt 8 ] && threads=8
  fi
}
