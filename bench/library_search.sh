#!/usr/bin/env bash
# Measures a two-word search through the library's JSON API over a
# generated collection of 2,000 pages (about 20 MB) against
# `grep -r -i -F -c -e w1 -e w2` over the same folder, both warm, in the
# same run, taking turns for a few rounds. Not a test.
#   bench/library_search.sh [rounds]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
. bench/lib.sh
bench_build vellumark-tessary

work=$(mktemp -d)
pid=""
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
lib_port=18897
mkdir -p "$work/home" "$work/data/library/bench"
cat > "$work/home/config.json" <<CONF
{"desk_port":0,"library_port":$lib_port,"port":18895,"relay":"","tls":false,
 "bind":"127.0.0.1","check_updates":false}
CONF
dir=$work/data/library/bench
echo '{"title": "Bench"}' > "$dir/collection.json"
# 2,000 pages of about 10 KB in 20 folders; the two words are rare.
awk -v dir="$dir" 'BEGIN {
  srand(7)
  split("alpha beta gamma delta notes plan review budget meeting draft summary", w, " ")
  for (p = 0; p < 2000; p++) {
    f = sprintf("%s/s%02d/page%04d.md", dir, p % 20, p)
    if (p < 20) system("mkdir -p " dir sprintf("/s%02d", p))
    text = sprintf("# Page %d — bench\n\n", p)
    while (length(text) < 10200) {
      line = ""
      for (i = 0; i < 12; i++) line = line w[int(rand() * 11) + 1] " "
      if (rand() < 0.002) line = line "Zephyr "
      if (rand() < 0.004) line = line "quokka "
      text = text line "\n"
    }
    printf "%s", text > f
    close(f)
  }
}'
du -sh "$dir" | awk '{print "collection: 2000 pages, " $1}'

HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data \
  "$build/vellumark-tessary" --headless > "$work/hub.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$lib_port/api/c/bench/search?q=zephyr+quokka"
for i in $(seq 100); do
  curl -sf "$url" >/dev/null 2>&1 && break
  sleep 0.1
done
hits=$(curl -sf "$url" | grep -o '"path"' | wc -l)
files=$(grep -r -i -F -c -e zephyr -e quokka "$dir" | grep -vc ':0$' || true)
echo "hits: API $hits pages, grep $files files"

# Milliseconds of one run of the command.
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
printf "%-6s %10s %10s   %s\n" round "API ms" "grep ms" ratio
ratios=()
for round in $(seq "$rounds"); do
  a=$(ms curl -sf "$url")
  g=$(ms grep -r -i -F -c -e zephyr -e quokka "$dir")
  ratio=$(awk -v a="$a" -v g="$g" 'BEGIN {printf "%.2f", (g > 0) ? a / g : 0}')
  ratios+=("$ratio")
  printf "%-6s %10s %10s   %s\n" "$round" "$a" "$g" "$ratio"
done
median=$(printf "%s\n" "${ratios[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
echo "API/grep, median of $rounds rounds: $median (goal: at most 2.00)"
