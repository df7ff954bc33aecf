#!/usr/bin/env bash
# Memory search per query, ours beside numpy on the same float16 .vlmem of
# random unit vectors (10,000 and 100,000 records, 384 values each):
#   - scoring and top-25 on vectors already in memory: our searchIndex, and
#     numpy's M @ q with argpartition on the region widened to float32;
#   - the whole search: our SearchMemory (file read, decode, scoring) beside
#     numpy reading the file, widening and searching.
# Not a test.   bench/memory_search.sh [queries]
set -euo pipefail
cd "$(dirname "$0")/.."
queries=${1:-200}
build=${BUILD_DIR:-build}
cmake --build "$build" --target memory_search_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 10000 100000; do
  mkdir -p "$work/$n"
  ours=$("$build/tests/memory_search_bench" "$n" "$work/$n" "$queries")
  echo "$ours"
  /usr/bin/python3 - "$work/$n/memory.vlmem" "$queries" "$ours" <<'PY'
import re, struct, sys, time
import numpy as np
path, queries, ours = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def load():
    with open(path, "rb") as f:
        data = f.read()
    n, d = struct.unpack_from("<II", data, 8)
    off = struct.unpack_from("<q", data, 24)[0]
    return np.frombuffer(data, dtype=np.float16, count=n * d, offset=off).reshape(n, d).astype(np.float32)
M = load()
rng = np.random.default_rng(1)
Q = rng.standard_normal((queries, M.shape[1])).astype(np.float32)
Q /= np.linalg.norm(Q, axis=1, keepdims=True)
def search(M, q):
    s = M @ q
    best = np.argpartition(-s, 25)[:25]
    return best[np.argsort(-s[best])]
for q in Q[:3]:
    search(M, q)
t = time.perf_counter()
for q in Q:
    search(M, q)
score = (time.perf_counter() - t) / queries * 1000
runs = 10 if M.shape[0] > 50000 else 30
t = time.perf_counter()
for i in range(runs):
    search(load(), Q[i])
whole = (time.perf_counter() - t) / runs * 1000
print(f"numpy n={M.shape[0]} score+top25 {score:.3f} ms/query; load+search {whole:.2f} ms/query")
ours_score, ours_whole = map(float, re.findall(r"([0-9.]+) ms/query", ours))
print(f"ratio numpy/ours: scoring {score / ours_score:.2f}, whole search {whole / ours_whole:.2f}")
PY
done
