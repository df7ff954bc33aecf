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
