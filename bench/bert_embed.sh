#!/usr/bin/env bash
# Embeddings per second of our sentence encoder beside onnxruntime-node on
# the same ONNX file and token ids: a seeded random model of the real shape
# (12 layers, 384/1536, 512 positions), texts of 32 and 256 tokens, one
# thread each (affinity for ours, one intra-op thread for the peer), then
# all processors; our load time beside the peer's session creation. The
# peer's package is bench/'s own (ONNXRUNTIME_NODE_INSTALL=skip npm ci).
# Not a test.   bench/bert_embed.sh [seconds per case]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-3}
build=${BUILD_DIR:-build}
cmake --build "$build" --target bert_bench >/dev/null
if [ ! -d bench/node_modules/onnxruntime-node ]; then
  (cd bench && ONNXRUNTIME_NODE_INSTALL=skip npm ci --no-audit --no-fund >/dev/null)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 tests/hub/memory/bert_model.py "$work/model" --hidden 384 --inter 1536 --layers 12 --positions 512
"$build/tests/bert_bench" "$work/model" "$secs" > "$work/ours.json"
node bench/bert_peer.mjs "$work/model/onnx/model.onnx" "$work/ours.json" "$secs" > "$work/peer.json"
/usr/bin/python3 - "$work/ours.json" "$work/peer.json" <<'PY'
import json, sys
ours, peer = (json.load(open(p)) for p in sys.argv[1:3])
print("load: ours %.0f ms, peer's session %.0f ms (one thread), %.0f ms (all)" % (
    ours["load_ms"], peer["session_ms_one"], peer["session_ms_all"]))
for o in ours["cases"]:
    p = next(c for c in peer["cases"] if c["tokens"] == o["tokens"])
    for label in ("one", "all"):
        print("%3d tokens, %s: ours %7.1f/s, peer %7.1f/s, ratio %.2f" % (
            o["tokens"], "one thread " if label == "one" else "%d threads" % o["processors"],
            o[label], p[label], o[label] / p[label]))
    print("%3d tokens: largest difference of the vectors %.2e" % (o["tokens"], p["max_diff"]))
PY
