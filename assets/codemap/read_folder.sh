# Reads a code folder for its map, in one go, in sections that each open
# with a line beginning "@@". Runs in the folder; every list is capped here
# so the output stays bounded. Byte order and byte matching throughout.
# Starting a process is the dear part on a busy machine, so there are few:
# git's status and the includes run in the background, one awk reads the
# file list, the build file and every Python and shell file once, and the
# sections are printed from the temporary folder in their order.
export LC_ALL=C
T=$(mktemp -d)
git --no-optional-locks status --porcelain 2>/dev/null | head -n 2000 > "$T/status" &
grep -rHoE --exclude-dir=.git --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
  --include='*.cxx' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' . 2>/dev/null \
  | awk '
    match($0, /:[[:space:]]*#[[:space:]]*include[[:space:]]*"/) {
      file = substr($0, 1, RSTART - 1); name = substr($0, RSTART + RLENGTH)
      sub(/^\.\//, "", file); sub(/\/$/, "", name); sub(/\/[^\/]*$/, "", file)
      print file " " name
    }' 2>/dev/null \
  | sort -u | head -n 20000 > "$T/includes" &
G=1
git -c core.quotepath=off ls-files > "$T/files" 2>/dev/null
if [ ! -s "$T/files" ]; then
  G=
  find . -type f -not -path './.git/*' | sed 's|^\./||' > "$T/files"
fi
f=
for b in premake5.lua code/premake5.lua; do
  if [ -e "$b" ]; then f=$b; break; fi
done
awk -v T="$T" -v f="$f" -v G="$G" -v q="'" '
  BEGIN {
    printf "" > (T "/list"); printf "" > (T "/comps")
    printf "" > (T "/imports"); printf "" > (T "/mains"); printf "" > (T "/heads"); printf "" > (T "/mentions")
    while (n < 20000 && (getline line < (T "/files")) > 0) {
      n++
      print line > (T "/list")
      if (np < 4000 && line ~ /\.(py|sh|bash)$/) py[++np] = line
      if (G != "" && line ~ /\.(cpp|cc|cxx)$/) { k = split(line, s, "/"); if (k > 1) cand[s[k - 1]] = 1 }
      if (nc < 300 && line ~ /(^|\/)(component|tessary-library)\.json$/) { nc++; print line > (T "/comps") }
    }
    if (f != "")
      while ((getline line < f) > 0)
        if (match(line, /^[[:space:]]*[A-Za-z_]+\("[A-Za-z0-9_]+"/)) {
          w = substr(line, RSTART, RLENGTH); sub(/^.*\("/, "", w); sub(/"$/, "", w); cand[w] = 1
        }
    for (w in cand) if (length(w) >= 4 && w ~ /^[A-Za-z][A-Za-z0-9_]*$/) { words[w] = 1; nw = 1 }
    importRE = "^[[:space:]]*(import|from)[[:space:]]+[A-Za-z_.]"
    mainRE = "__name__[[:space:]]*==[[:space:]]*(\"__main__\"|" q "__main__" q ")"
    for (i = 1; i <= np; i++) {
      file = py[i]; isPy = file ~ /\.py$/; main = 0; ln = 0
      while ((getline line < file) > 0) {
        if (++ln <= 8 && nh < 40000) { nh++; print file "\t" line > (T "/heads") }
        if (isPy && ni < 30000 && line ~ importRE) { ni++; print file ":" line > (T "/imports") }
        if (!main && line ~ mainRE) { main = 1; print file > (T "/mains") }
        if (nw) {
          k = split(line, t, /[^A-Za-z0-9_]+/)
          for (j = 1; j <= k; j++) if ((t[j] in words) && !((file ":" t[j]) in seen)) {
            seen[file ":" t[j]] = 1; print file ":" t[j] > (T "/mentions")
            if (++nm == 30001) printf "" > (T "/many")
          }
        }
      }
      close(file)
    }
    printf "@@status\n" > (T "/m1"); printf "@@premake\n%s\n", f > (T "/m2"); printf "@@includes\n" > (T "/m3")
    printf "@@pyfiles\n@@imports\n" > (T "/m4"); printf "@@mains\n" > (T "/m5"); printf "@@heads\n" > (T "/m6")
    printf "@@mentions\n" > (T "/m7")
  }' 2>/dev/null
wait
cat "$T/list" "$T/m1" "$T/status" "$T/m2" $f "$T/m3" "$T/includes" "$T/m4" "$T/imports" "$T/m5" "$T/mains" \
  "$T/m6" "$T/heads" "$T/m7"
if [ -e "$T/many" ]; then
  sort "$T/mentions" | head -n 30000
elif [ -s "$T/mentions" ]; then
  sort "$T/mentions"
fi
echo '@@components'
while IFS= read -r c; do
  echo "#> $c"
  head -c 4000 "$c"
  echo
done < "$T/comps"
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
