#!/usr/bin/env bash
# A 1 GiB video for the TVs fetched by curl, whole and as 64 byte ranges on
# one connection, from the program's TV file server and from nginx serving
# the same folder on the same home address, taking turns round after round
# (a network namespace of its own holds the address). Prints MB/s per round
# and the medians of the per-round ratios. Not a test.
#   bench/tv_video.sh [rounds]
# BUILD_DIR names the build folder to measure (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nginx-light >/dev/null
fi
. bench/lib.sh
bench_build vellumark-tessary relay_standin
exec unshare -rn python3 bench/tv_video.py "$build/vellumark-tessary" "$build/tests/relay_standin" "${1:-5}"
