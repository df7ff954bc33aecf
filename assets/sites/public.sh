#!/bin/sh
# Vellumark Tessary's tunnel service: keeps one connection from this machine
# to Vellumark, which passes the visitors of the public address through to
# the ports listed in .tessary/routes. The service runner drives it
# (sh .tessary/svc.sh up|down|restart tessary-tunnel); its settings are in
# .tessary/public.env and the sums of the tunnel program in .tessary/public.sums.
cd "$(dirname "$0")/.." || exit 1
. ./.tessary/public.env || exit 1
N="${SVC:-tessary-public}"
mkdir -p status .tessary/bin .tessary/pids

clean() { printf '%s' "$1" | tr -d '"\\\r\n\t' | cut -c1-300; }
beat() {
  printf '{"t": %s, "ok": %s, "note": "%s", "error": "%s"}\n' "$(date +%s)" "$1" "$(clean "$2")" "$(clean "$3")" \
    > "status/$N.json.tmp" && mv "status/$N.json.tmp" "status/$N.json"
}

PROG=".tessary/bin/tessary-tunnel-$TUNVER"
why=""
fetch() {
  os=$(uname -s); cpu=$(uname -m)
  case "$os/$cpu" in
    Linux/x86_64|Linux/amd64) build=tessary-tunnel-linux-amd64 ;;
    Linux/aarch64|Linux/arm64) build=tessary-tunnel-linux-arm64 ;;
    Linux/armv7l|Linux/armv6l) build=tessary-tunnel-linux-arm ;;
    Darwin/x86_64) build=tessary-tunnel-darwin-amd64 ;;
    Darwin/arm64) build=tessary-tunnel-darwin-arm64 ;;
    *) why="no tessary-tunnel for $os $cpu"; return 1 ;;
  esac
  want=$(awk -v b="$build" '$1 == b { print $2 }' .tessary/public.sums)
  [ -n "$want" ] || { why="no checksum for $build"; return 1; }
  beat true "downloading tessary-tunnel" ""
  url="$TUNDL/$TUNVER/$build"
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --max-time 300 -o "$PROG.part" "$url"
  else
    wget -q -T 300 -O "$PROG.part" "$url"
  fi || { rm -f "$PROG.part"; why="tessary-tunnel could not be downloaded"; return 1; }
  got=$( (sha256sum "$PROG.part" 2>/dev/null || shasum -a 256 "$PROG.part") | cut -d' ' -f1)
  [ "$got" = "$want" ] || { rm -f "$PROG.part"; why="the tessary-tunnel download did not match its checksum"; return 1; }
  chmod 755 "$PROG.part" && mv "$PROG.part" "$PROG"
}

[ -x "$PROG" ] || fetch
if [ -f .tessary/pids/public.cf ]; then
  kill "$(cat .tessary/pids/public.cf)" 2>/dev/null
  rm -f .tessary/pids/public.cf
fi
if [ ! -x "$PROG" ]; then
  beat false "" "${why:-tessary-tunnel is not on this machine}"
  sleep 20
  exit 1
fi

: > .tessary/public.out
if [ -n "$ROUTES" ]; then
  "$PROG" connect -name "$NAME" -routes ".tessary/$ROUTES" -key-file .tessary/public.env \
    -server "${TUNSERVER:-$RELAY/tunnel/connect}" >> .tessary/public.out 2>&1 &
else
  "$PROG" connect -name "$NAME" -prefix "${PREFIX:-/}" -port "$PORT" -key-file .tessary/public.env \
    -server "${TUNSERVER:-$RELAY/tunnel/connect}" >> .tessary/public.out 2>&1 &
fi
CF=$!
echo "$CF" > .tessary/pids/public.cf

stop() {
  kill "$CF" 2>/dev/null
  rm -f .tessary/pids/public.cf
  beat false "stopped" ""
  exit 0
}
trap stop TERM INT HUP

while kill -0 "$CF" 2>/dev/null; do
  state=$(grep ' state ' .tessary/public.out | tail -n 1 | awk '{ for (i = 3; i <= NF; i++) printf "%s%s", $i, (i < NF ? " " : "") }')
  case "$state" in
    on*)
      miss=""
      if command -v curl >/dev/null 2>&1; then
        if [ -n "$ROUTES" ]; then
          while read -r path port rest; do
            case "$path" in ''|'#'*) continue ;; esac
            [ -n "$port" ] || continue
            curl -s -o /dev/null --max-time 3 "http://127.0.0.1:$port/" ||
              miss="${miss:+$miss; }nothing answers on port $port for $path"
          done < ".tessary/$ROUTES"
        else
          curl -s -o /dev/null --max-time 3 "http://127.0.0.1:$PORT/" ||
            miss="nothing answers on port $PORT of this machine, so visitors see an error"
        fi
      fi
      if [ -n "$miss" ]; then beat false "$URL" "$miss"; else beat true "$URL" ""; fi ;;
    idle*) beat true "nothing published from this machine" "" ;;
    refused*) beat false "" "Vellumark did not take the connection (${state#refused }); trying again in a few minutes" ;;
    off*) beat false "" "the connection dropped; reconnecting" ;;
    *) beat true "connecting" "" ;;
  esac
  sleep 3 &
  wait $!
done
rm -f .tessary/pids/public.cf
beat false "" "the tunnel closed; opening it again"
exit 1
