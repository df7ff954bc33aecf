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
