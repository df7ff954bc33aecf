#!/usr/bin/env bash
# What the program adds to a streamed model call, for a chat completions
# and a Messages stream: first-token time and tokens per second against
# curl reading the stand-in straight, and the added latency per token at
# 100 tokens/s. Not a test.
#   bench/own_stream.sh [tokens]
# TESSARY_BUILD names a build folder to use instead of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${TESSARY_BUILD:-build}
if [ "$out" = build ]; then scripts/build >/dev/null; fi
ninja -C "$out" vellumark-tessary tests/own_stream_bench >/dev/null
TESSARY_BIN="$PWD/$out/vellumark-tessary" TESSARY_SOURCE="$PWD" \
  "$out/tests/own_stream_bench" "${1:-20000}"
