#!/usr/bin/env bash
# The sealed envelope's Seal and Open of 256 KiB pieces under a 32-byte key
# against `openssl speed -evp aes-256-gcm` on the same piece size (and with
# -decrypt), in the same run. Prints MB/s of each and the ratios; the goal
# is at least 0.9 of openssl's rate. Not a test.
#   bench/gcm.sh [seconds per openssl run]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
. bench/lib.sh
bench_build gcm_bench
out=$("$build/tests/gcm_bench" --benchmark_format=json 2>/dev/null)
ours() {
  python3 -c 'import json,sys
d=json.load(sys.stdin)
for b in d["benchmarks"]:
    if b["name"].split("/")[0]==sys.argv[1]: print("%.1f" % (b["bytes_per_second"]/1e6))' "$1" <<<"$out"
}
# openssl speed's result line: "AES-256-GCM  <rate>k" in 1000s of bytes per second.
theirs() {
  openssl speed -evp aes-256-gcm -bytes 262144 -seconds "$secs" "$@" 2>/dev/null |
    awk 'tolower($1) == "aes-256-gcm" {v=$NF; sub(/k$/, "", v); printf "%.1f\n", v/1000}'
}
seal=$(ours Seal); open=$(ours Open)
enc=$(theirs); dec=$(theirs -decrypt)
printf 'Seal %s MB/s, openssl encrypt %s MB/s: %s\n' "$seal" "$enc" "$(python3 -c "print(round($seal/$enc,3))")"
printf 'Open %s MB/s, openssl decrypt %s MB/s: %s\n' "$open" "$dec" "$(python3 -c "print(round($open/$dec,3))")"
