#!/usr/bin/env bash
# What the program adds to each build event, from the stand-in agent's line
# to the phone's NDJSON line: events per second, the program's CPU per event
# and the median added latency, over 100,000 events. Not a test.
#   bench/build_events.sh [events] [pace per second] [--plain]
# TESSARY_BUILD names a build folder to use instead of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${TESSARY_BUILD:-build}
if [ "$out" = build ]; then scripts/build >/dev/null; fi
ninja -C "$out" vellumark-tessary tests/build_events_bench >/dev/null
extra=()
[ "${3:-}" = --plain ] && extra=(--plain)
"$out/tests/build_events_bench" --bin "$out/vellumark-tessary" --agent tests/fakes/fake_agent.py \
  --events "${1:-100000}" --pace "${2:-10000}" "${extra[@]}"
