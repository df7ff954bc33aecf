#!/usr/bin/env bash
# Times the desk op documents {"op":"list"} over 100 apps of 300 data files
# each against `find <apps> -type f -printf '%s %T@ %p\n'` over the same
# folders, in the same run on this machine, both with a warm file cache. The
# two take turns for a few rounds and each round takes the best of several
# calls, since a busy machine moves both numbers. Not a test.
#   bench/docs_list.sh [rounds] [calls per round]
# BUILD_DIR names the build folder to measure (default: build, made by
# scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
calls=${2:-10}
. bench/lib.sh
bench_build vellumark-tessary

work=$(mktemp -d)
desk_pid=""
trap 'kill $desk_pid 2>/dev/null || true; rm -rf "$work"' EXIT
hub_port=18879
desk_port=18878

bench_desk_config "$work" "$hub_port" "$desk_port"
# 100 apps, each with 300 files in data/ over a few folders (csv, md,
# txt and json, the last of no known kind, so the walk passes over some).
python3 - "$work/apps" <<'PY'
import json, os, sys
root = sys.argv[1]
exts = [".csv", ".md", ".txt", ".json"]
for a in range(100):
    app = os.path.join(root, "app%03d" % a)
    os.makedirs(app)
    with open(os.path.join(app, "plugin.json"), "w") as f:
        json.dump({"name": "App %d" % a}, f)
    with open(os.path.join(app, "index.html"), "w") as f:
        f.write("<p>app</p>")
    for i in range(300):
        sub = os.path.join(app, "data", "part%d" % (i % 6), "day%02d" % (i % 10))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "file%03d%s" % (i, exts[i % 4])), "w") as f:
            f.write("x" * (50 + i))
PY

bench_desk_start "$work"
list() {
  curl -sf -X POST -H "Content-Type: application/json" --data '{"op":"list"}' \
    "http://127.0.0.1:$desk_port/api/apps/documents"
}
for i in $(seq 100); do
  list >/dev/null 2>&1 && break
  sleep 0.1
done
items=$(list | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["docs"]))')
lines=$(find "$work/apps" -type f -printf '%s %T@ %p\n' | wc -l)
if [ "$items" -ne 2000 ]; then
  echo "the list did not answer as expected ($items items):" >&2
  tail -5 "$work/desk.log" >&2
  exit 1
fi

list_cmd=(curl -sf -o /dev/null -X POST -H "Content-Type: application/json" --data '{"op":"list"}'
          "http://127.0.0.1:$desk_port/api/apps/documents")
find_cmd=(find "$work/apps" -type f -printf '%s %T@ %p\n')
# What starting curl costs, so the op's time is the desk's.
curl_cmd=(curl -sf -o /dev/null "http://127.0.0.1:$desk_port/desk/theme.js")
echo "100 apps x 300 data files; list answers $items items (the cap), find prints $lines lines"
bench_rounds find
