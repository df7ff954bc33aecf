#!/usr/bin/env bash
# The document readers against the usual command-line converters, same
# run, same machine: our doctext against `pdftotext -l N` (N the pages our
# reader read) on the PDFs of Debian's documentation packages, and against
# docx2txt, `pandoc -t plain` and xlsx2csv on large generated Office files
# (a pptx is timed alone). Prints time per file and in total, and for PDFs
# the share of pdftotext's words found in ours in order. Installs what it
# needs; nothing it reads is committed. Not a test.
#   bench/docs_read.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
pkgs=(poppler-utils gnuplot-doc r-doc-pdf auto-multiple-choice-doc-pdf docx2txt pandoc xlsx2csv
      python3-docx python3-openpyxl)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
build=${BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || scripts/build >/dev/null
cmake --build "$build" --target doctext >/dev/null

pdfs=()
while IFS= read -r f; do pdfs+=("$f"); done < <(
  { dpkg -L gnuplot-doc r-doc-pdf auto-multiple-choice-doc-pdf 2>/dev/null || true; } |
    grep -E '\.pdf$' | while read -r f; do [ -f "$f" ] && readlink -f "$f"; done | sort -u)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's python3, which has python3-docx and python3-openpyxl.
exec /usr/bin/python3 bench/docs_compare.py "$build/tests/doctext" "$work" "$rounds" "${pdfs[@]}"
