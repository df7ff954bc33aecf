#!/usr/bin/env bash
# Times the desk op components {"op":"list"} over 20 libraries of 50
# components with 50 files each against `find <libraries> -type f` plus a
# `cat` of every component.json over the same folders, in the same run on
# this machine, both with a warm file cache. The two take turns for a few
# rounds and each round takes the best of several calls, since a busy
# machine moves both numbers. Not a test.
#   bench/components_list.sh [rounds] [calls per round]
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
hub_port=18869
desk_port=18868

bench_desk_config "$work" "$hub_port" "$desk_port"
mkdir -p "$work/data/components"
# 20 own libraries, 50 components each, 50 files per component: the
# package, a few modules in folders, tests, a README.
python3 - "$work/data/components" <<'PY'
import json, os, sys
root = sys.argv[1]
for l in range(20):
    lib = os.path.join(root, "lib%02d" % l)
    os.makedirs(lib)
    with open(os.path.join(lib, "tessary-library.json"), "w") as f:
        json.dump({"name": "Library %d" % l, "icon": "", "language": "python"}, f)
    for c in range(50):
        comp = os.path.join(lib, "comp%02d" % c)
        os.makedirs(os.path.join(comp, "tests"))
        with open(os.path.join(comp, "component.json"), "w") as f:
            json.dump({"name": "Component %d" % c, "version": "1.%d.0" % c, "about": "does things",
                       "offers": ["run(x) -> int"]}, f)
        files = ["__init__.py", "README.md", "tests/__init__.py", "tests/test_it.py"]
        files += ["pkg%d/mod%02d.py" % (i % 4, i) for i in range(50 - len(files) - 1)]
        for rel in files:
            path = os.path.join(comp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("x = 1\n")
PY

bench_desk_start "$work"
list() {
  curl -sf -X POST -H "Content-Type: application/json" --data '{"op":"list"}' \
    "http://127.0.0.1:$desk_port/api/apps/components"
}
for i in $(seq 100); do
  list >/dev/null 2>&1 && break
  sleep 0.1
done
counted=$(list | python3 -c '
import json, sys
v = json.load(sys.stdin)
print(sum(len(l["components"]) for l in v["libraries"]), sum(c["files"] for l in v["libraries"] for c in l["components"]))')
files=$(find "$work/data/components" -type f | wc -l)
if [ "$counted" != "1000 50000" ]; then
  echo "the list did not answer as expected ($counted):" >&2
  tail -5 "$work/desk.log" >&2
  exit 1
fi

list_cmd=(curl -sf -o /dev/null -X POST -H "Content-Type: application/json" --data '{"op":"list"}'
          "http://127.0.0.1:$desk_port/api/apps/components")
find_cmd=(sh -c 'find "$1" -type f >/dev/null && cat "$1"/*/*/component.json >/dev/null' sh
          "$work/data/components")
# What starting curl costs, so the op's time is the desk's.
curl_cmd=(curl -sf -o /dev/null "http://127.0.0.1:$desk_port/desk/theme.js")
echo "20 libraries x 50 components x 50 files; list counts $counted (components, files), find sees $files files"
bench_rounds find+cat
