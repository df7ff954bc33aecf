#!/usr/bin/env bash
# Measures the library page view on generated text. Not a test.
#  1. The page view's render step (cmark-gfm in-process, heading ids, link
#     rewriting, the contents list) on a generated 2 MB page of headings,
#     tables, lists and links between pages, against
#     `cmark-gfm -e table -e strikethrough -e autolink -e tasklist` on the
#     same text, best of a few rounds each, in the same run.
#  2. The page view's latency over HTTP in a generated 2,000-page
#     collection in git (every view lists all pages and asks git for the
#     page's last change).
#   bench/library_render.sh [rounds]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
. bench/lib.sh
bench_build vellumark-tessary library_render_bench

work=$(mktemp -d)
pid=""
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

# A 2 MB page: sections of headings, paragraphs with links to other pages
# (some missing), tables, task and bullet lists, and code.
python3 - "$work/big.md" <<'PY'
import random, sys
random.seed(11)
words = "alpha beta gamma delta notes plan review budget meeting draft summary team week".split()
out, n, size = [], 0, 0
out.append("# A big page\n\n")
while size < 2 * 1024 * 1024:
    n += 1
    part = [f"## Section {n}: {random.choice(words)} {random.choice(words)}\n\n"]
    for _ in range(3):
        line = []
        for i in range(40):
            w = random.choice(words)
            r = random.random()
            if r < 0.04:
                p = random.randrange(2400)  # beyond 1999: no such page
                w = f"[{w}](page{p:04d}.md#part)"
            elif r < 0.06:
                w = f"[{w}](https://example.com/{w})"
            elif r < 0.08:
                w = f"**{w}**"
            elif r < 0.09:
                w = f"~~{w}~~"
            elif r < 0.10:
                w = f"`{w}`"
            line.append(w)
        part.append(" ".join(line) + "\n\n")
    part.append(f"### Table {n}\n\n| Name | Owner | Count | Note |\n|---|---|---:|---|\n")
    for r in range(8):
        part.append(f"| {random.choice(words)} | {random.choice(words)} | {random.randrange(1000)} | see [{r}](../s01/page{random.randrange(2000):04d}.md) |\n")
    part.append("\n")
    for t in range(5):
        part.append(f"- [{'x' if t % 2 else ' '}] {random.choice(words)} {random.choice(words)} www.example.com/{t}\n")
    part.append("\n1. first\n2. second\n   - nested " + random.choice(words) + "\n\n")
    part.append("```\ncode " + random.choice(words) + "\n```\n\n")
    text = "".join(part)
    out.append(text)
    size += len(text.encode())
open(sys.argv[1], "w").write("".join(out))
PY
echo "page: $(wc -c < "$work/big.md") bytes, $(grep -c '^## ' "$work/big.md") sections"

best_cli() {
  local best=999999 t0 t1 ms
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    cmark-gfm -e table -e strikethrough -e autolink -e tasklist "$work/big.md" > /dev/null
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000 ))
    [ "$ms" -lt "$best" ] && best=$ms
  done
  awk -v us="$best" 'BEGIN {printf "%.2f", us / 1000}'
}
cli_ms=$(best_cli)
ours=$("$build/tests/library_render_bench" "$work/big.md" "$rounds")
echo "$ours" | head -1
ours_ms=$(echo "$ours" | sed -n 's/^best_ms=//p')
cli_ms2=$(best_cli)
# The CLI is timed before and after; its better time is the one compared.
cli_best=$(awk -v a="$cli_ms" -v b="$cli_ms2" 'BEGIN {print (a < b) ? a : b}')
echo "cmark-gfm command line: best $cli_best ms (process start and output included)"
awk -v a="$ours_ms" -v c="$cli_best" 'BEGIN {printf "render/cmark-gfm: %.2f (goal: at most 1.50)\n", a / c}'

# The page view in a 2,000-page collection of about 10 KB pages.
lib_port=18797
mkdir -p "$work/home" "$work/data/library/bench"
cat > "$work/home/config.json" <<CONF
{"desk_port":0,"library_port":$lib_port,"port":18795,"relay":"","tls":false,
 "bind":"127.0.0.1","check_updates":false,"auto_apps":false}
CONF
dir=$work/data/library/bench
echo '{"title": "Bench"}' > "$dir/collection.json"
awk -v dir="$dir" 'BEGIN {
  srand(7)
  split("alpha beta gamma delta notes plan review budget meeting draft summary", w, " ")
  for (p = 0; p < 2000; p++) {
    f = sprintf("%s/s%02d/page%04d.md", dir, p % 20, p)
    if (p < 20) system("mkdir -p " dir sprintf("/s%02d", p))
    text = sprintf("# Page %d\n\n", p)
    k = 0
    while (length(text) < 10200) {
      if (k++ % 12 == 0) text = text sprintf("\n## Part %d\n\n", k)
      line = ""
      for (i = 0; i < 12; i++) line = line w[int(rand() * 11) + 1] " "
      if (rand() < 0.1) line = line sprintf("[next](page%04d.md) ", (p + 1) % 2000)
      text = text line "\n"
    }
    printf "%s", text > f
    close(f)
  }
}'
git -C "$dir" init --quiet
git -C "$dir" add -A
git -C "$dir" -c user.name=bench -c user.email=bench@localhost commit --quiet -m "the pages"
echo "collection: 2000 pages, $(du -sh --exclude=.git "$dir" | cut -f1) in git"

HOME=$work CORVANE_HOME=$work/home CORVANE_DATA=$work/data VELLUMARK_AGENT_FEED=none: \
  "$build/vellumark-tessary" --headless > "$work/hub.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$lib_port/library/bench/s07/page0007.md"
for _ in $(seq 100); do
  curl -sf "$url" > /dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "$url" | grep -c '<a href="/library/bench/' | awk '{print "page view: " $1 " page links"}'
times=()
for _ in $(seq $((rounds * 3))); do
  t0=$(date +%s%N)
  curl -sf "$url" > /dev/null
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
done
printf "%s\n" "${times[@]}" | sort -n | awk '{v[NR]=$1} END {
  printf "page view latency over %d views: median %.1f ms, best %.1f ms, worst %.1f ms\n", NR, v[int((NR+1)/2)]/1000, v[1]/1000, v[NR]/1000 }'
