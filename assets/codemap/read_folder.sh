# Reads a code folder for its map, in one go, in sections that each open
# with a line beginning "@@". Runs in the folder; every list is capped here
# so the output stays bounded. Byte order and byte matching throughout. The
# slow readers (git's status, the includes, one pass over the Python and
# shell files) run side by side into a temporary folder, and the sections
# are printed from it in their order.
export LC_ALL=C
T=$(mktemp -d)
git --no-optional-locks status --porcelain 2>/dev/null | head -n 2000 > "$T/status" &
grep -rHoE --exclude-dir=.git --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
  --include='*.cxx' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' . 2>/dev/null \
  | sed -E 's|^\./||; s|:[[:space:]]*#[[:space:]]*include[[:space:]]*"| |; s|/$||' \
  | awk '{ d = $1; sub(/\/[^\/]*$/, "", d); print d " " $2 }' 2>/dev/null \
  | sort -u | head -n 20000 > "$T/includes" &
G=1
F="$T/files"
git -c core.quotepath=off ls-files 2>/dev/null | head -n 20000 > "$F"
if [ ! -s "$F" ]; then
  G=
  find . -type f -not -path './.git/*' | sed 's|^\./||' | head -n 20000 > "$F"
fi
f=$(ls premake5.lua code/premake5.lua 2>/dev/null | head -n 1)
# The Python and shell files of the file list (tracked, else found), the
# words of the C++ folders and of the build file's calls, then one pass over
# those files for the four sections that read them.
grep -E '\.(py|sh|bash)$' "$F" 2>/dev/null | head -n 4000 > "$T/pyfiles"
{
  if [ -n "$G" ]; then
    grep -E '\.(cpp|cc|cxx)$' "$F" 2>/dev/null | awk -F/ 'NF > 1 { print $(NF-1) }' 2>/dev/null
  fi
  if [ -n "$f" ]; then
    grep -oE '^[[:space:]]*[A-Za-z_]+\("[A-Za-z0-9_]+"' "$f" 2>/dev/null | sed -E 's/^.*\("//; s/"$//'
  fi
} | sort -u | grep -E '^[A-Za-z][A-Za-z0-9_]{3,}$' > "$T/words" 2>/dev/null
tr '\n' '\0' < "$T/pyfiles" | xargs -0 -r awk -v T="$T" -v q="'" '
  BEGIN {
    while ((getline w < (T "/words")) > 0) { words[w] = 1; nw = 1 }
    mainRE = "__name__[[:space:]]*==[[:space:]]*(\"__main__\"|" q "__main__" q ")"
  }
  FNR == 1 { py = FILENAME ~ /\.py$/; main = 0 }
  FNR <= 8 { print FILENAME "\t" $0 >> (T "/heads") }
  py && /^[[:space:]]*(import|from)[[:space:]]+[A-Za-z_.]/ { print FILENAME ":" $0 >> (T "/imports") }
  !main && $0 ~ mainRE { main = 1; print FILENAME >> (T "/mains") }
  nw {
    n = split($0, t, /[^A-Za-z0-9_]+/)
    for (i = 1; i <= n; i++) if (t[i] in words) print FILENAME ":" t[i] >> (T "/mentions")
  }' 2>/dev/null
wait
cat "$F"
echo '@@status'
cat "$T/status"
echo '@@premake'
echo "$f"
if [ -n "$f" ]; then cat "$f"; fi
echo '@@includes'
cat "$T/includes"
echo '@@pyfiles'
echo '@@imports'
head -n 30000 "$T/imports" 2>/dev/null
echo '@@mains'
cat "$T/mains" 2>/dev/null
echo '@@heads'
head -n 40000 "$T/heads" 2>/dev/null
echo '@@mentions'
sort -u "$T/mentions" 2>/dev/null | head -n 30000
echo '@@components'
grep -E '(^|/)(component|tessary-library)\.json$' "$F" 2>/dev/null | head -n 300 \
  | while IFS= read -r c; do
      echo "#> $c"
      head -c 4000 "$c"
      echo
    done
rm -rf "$T"
echo '@@remote'
git remote get-url origin 2>/dev/null
echo '@@deps'
for d in requirements*.txt pyproject.toml setup.cfg setup.py package.json go.mod CMakeLists.txt \
  .gitmodules conanfile.txt vcpkg.json; do
  if [ -f "$d" ]; then
    echo "#> $d"
    head -c 6000 "$d"
    echo
  fi
done 2>/dev/null
true
