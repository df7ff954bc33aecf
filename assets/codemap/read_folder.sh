# Reads a code folder for its map, in one go, in sections that each open
# with a line beginning "@@". Runs in the folder; every list is capped here
# so the output stays bounded.
F=$(git -c core.quotepath=off ls-files 2>/dev/null | head -n 20000)
if [ -z "$F" ]; then
  F=$(find . -type f -not -path './.git/*' | sed 's|^\./||' | head -n 20000)
fi
printf '%s\n' "$F"
echo '@@status'
git status --porcelain 2>/dev/null | head -n 2000
echo '@@premake'
f=$(ls premake5.lua code/premake5.lua 2>/dev/null | head -n 1)
echo "$f"
if [ -n "$f" ]; then cat "$f"; fi
echo '@@includes'
grep -rHoE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.cxx' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' . 2>/dev/null \
  | sed -E 's|^\./||; s|:[[:space:]]*#[[:space:]]*include[[:space:]]*"| |; s|/$||' \
  | awk '{ d = $1; sub(/\/[^\/]*$/, "", d); print d " " $2 }' 2>/dev/null \
  | sort -u | head -n 20000
echo '@@pyfiles'
L=$(mktemp)
N=$(mktemp)
git -c core.quotepath=off ls-files '*.py' '*.sh' '*.bash' 2>/dev/null | head -n 4000 > "$L"
if [ ! -s "$L" ]; then
  find . -type f \( -name '*.py' -o -name '*.sh' -o -name '*.bash' \) -not -path './.git/*' \
    | sed 's|^\./||' | head -n 4000 > "$L"
fi
echo '@@imports'
grep '\.py$' "$L" 2>/dev/null | tr '\n' '\0' \
  | xargs -0 -r grep -HE '^[[:space:]]*(import|from)[[:space:]]+[A-Za-z_.]' 2>/dev/null \
  | head -n 30000
echo '@@mains'
tr '\n' '\0' < "$L" \
  | xargs -0 -r grep -lE "__name__[[:space:]]*==[[:space:]]*(\"__main__\"|'__main__')" 2>/dev/null
echo '@@heads'
tr '\n' '\0' < "$L" \
  | xargs -0 -r awk 'FNR > 8 { nextfile } { print FILENAME "\t" $0 }' 2>/dev/null \
  | head -n 40000
echo '@@mentions'
{
  git -c core.quotepath=off ls-files '*.cpp' '*.cc' '*.cxx' 2>/dev/null | awk -F/ 'NF > 1 { print $(NF-1) }' 2>/dev/null
  if [ -n "$f" ]; then
    grep -oE '^[[:space:]]*[A-Za-z_]+\("[A-Za-z0-9_]+"' "$f" 2>/dev/null | sed -E 's/^.*\("//; s/"$//'
  fi
} | sort -u | grep -E '^[A-Za-z][A-Za-z0-9_]{3,}$' > "$N" 2>/dev/null
if [ -s "$N" ]; then
  tr '\n' '\0' < "$L" | xargs -0 -r grep -HowFf "$N" 2>/dev/null | sort -u | head -n 30000
fi
rm -f "$L" "$N"
echo '@@components'
printf '%s\n' "$F" | grep -E '(^|/)(component|tessary-library)\.json$' 2>/dev/null | head -n 300 \
  | while IFS= read -r c; do
      echo "#> $c"
      head -c 4000 "$c"
      echo
    done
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
