#!/usr/bin/env bash
# Embeddings per second of our sentence encoder beside onnxruntime-node on
# the same ONNX file and token ids: a seeded random model of the real shape
# (12 layers, 384/1536, 512 positions), texts of 32 and 256 tokens, one
# thread each (affinity for ours, one intra-op thread for the peer), then
# all processors; our load time beside the peer's session creation. Both
# one-thread runs use the same processor. Ours
# and the peer take turns, case by case, for several rounds (ours first in
# odd rounds, the peer in even ones), so that other work on the machine
# weighs on both alike; each figure is printed with the
# load average of its moment, and the summary gives each case's median.
# The peer's package is bench/'s own (ONNXRUNTIME_NODE_INSTALL=skip npm ci).
# Not a test.   bench/bert_embed.sh [seconds per case [rounds]]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
rounds=${2:-3}
build=${BUILD_DIR:-build}
cmake --build "$build" --target bert_bench >/dev/null
if [ ! -d bench/node_modules/onnxruntime-node ]; then
  (cd bench && ONNXRUNTIME_NODE_INSTALL=skip npm ci --no-audit --no-fund >/dev/null)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 tests/hub/memory/bert_model.py "$work/model" --hidden 384 --inter 1536 --layers 12 --positions 512
load() { cut -d' ' -f1 /proc/loadavg; }
# bert_bench's one-thread runs take the first processor it may use.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
ours() {
  "$build/tests/bert_bench" "$work/model" "$secs" "$2" > "$work/ours.$1.$2.json"
}
# The peer runs on ours' token ids (the same in every round): its one
# thread on the processor ours ran on, as a floating thread would find the
# least busy one.
peer() {
  local ids=$work/ours.$1.$2.json
  [ -e "$ids" ] || ids=$work/ours.$(($1 - 1)).$2.json
  taskset -c "$cpu" node bench/bert_peer.mjs "$work/model/onnx/model.onnx" "$ids" "$secs" one > "$work/peer.$1.$2.one.json"
  node bench/bert_peer.mjs "$work/model/onnx/model.onnx" "$ids" "$secs" all > "$work/peer.$1.$2.all.json"
}
# Ours first in odd rounds, the peer in even ones, so that neither always
# meets the machine as the run before left it. Each side's load is the
# one at its start.
for r in $(seq "$rounds"); do
  for tokens in 32 256; do
    if ((r % 2)); then
      lo=$(load); ours "$r" "$tokens"
      lp=$(load); peer "$r" "$tokens"
    else
      lp=$(load); peer "$r" "$tokens"
      lo=$(load); ours "$r" "$tokens"
    fi
    echo "$r $tokens $lo $lp $(load)" >> "$work/loads"
  done
done
/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
loads = {}
for line in open(work + "/loads"):
    r, t, *l = line.split()
    loads[(int(r), int(t))] = [float(x) for x in l]
ratios, diffs, first = {}, {}, None
for r in range(1, rounds + 1):
    for t in (32, 256):
        ours = json.load(open("%s/ours.%d.%d.json" % (work, r, t)))
        one, every = (json.load(open("%s/peer.%d.%d.%s.json" % (work, r, t, l))) for l in ("one", "all"))
        peer = dict(every, session_ms_one=one["session_ms_one"], cases=[dict(every["cases"][0], **one["cases"][0])])
        peer["cases"][0]["max_diff"] = max(one["cases"][0]["max_diff"], every["cases"][0]["max_diff"])
        if first is None:
            first = (ours, peer)
        o = ours["cases"][0]
        p = peer["cases"][0]
        l = loads[(r, t)]
        for label in ("one", "all"):
            ratio = o[label] / p[label]
            ratios.setdefault((t, label), []).append(ratio)
            print("round %d, %3d tokens, %-11s: ours %7.1f/s (load %.1f), peer %7.1f/s (load %.1f), ratio %.2f" % (
                r, t, "one thread" if label == "one" else "%d threads" % o["processors"],
                o[label], l[0], p[label], l[1], ratio))
        diffs[t] = max(diffs.get(t, 0), p["max_diff"])
        print("round %d, %3d tokens: difference of the vectors %.2e (peer's one thread), %.2e (all)" % (
            r, t, p["max_diff_one"], p["max_diff_all"]))
ours, peer = first
print("load: ours %.0f ms, peer's session %.0f ms (one thread), %.0f ms (all)" % (
    ours["load_ms"], peer["session_ms_one"], peer["session_ms_all"]))
# The goals: every median ratio at least 1.00, each round of 256 tokens on
# all processors at least 0.95, the largest difference at most 2.8e-07 at
# 32 tokens and 3.06e-07 at 256 (the differences compared as printed, to
# three figures).
def verdict(ok):
    return "met" if ok else "short"
for (t, label), rs in sorted(ratios.items()):
    median = statistics.median(rs)
    ok = median >= 1.0
    if t == 256 and label == "all":
        ok = ok and min(rs) >= 0.95
    print("%3d tokens, %s: median ratio %.2f (rounds %s)  %s" % (
        t, "one thread" if label == "one" else "all processors", median,
        " ".join("%.2f" % x for x in rs), verdict(ok)))
most = {32: 2.8e-07, 256: 3.06e-07}
for t, d in sorted(diffs.items()):
    print("%3d tokens: largest difference of the vectors %.2e  %s" % (t, d, verdict(float("%.2e" % d) <= most.get(t, 2.8e-07))))
print("goals: every median ratio at least 1.00, each round of 256 tokens on all processors at least 0.95;"
      " differences at most 2.80e-07 at 32 tokens, 3.06e-07 at 256")
PY
