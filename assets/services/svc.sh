#!/bin/sh
# Keeps the services of this deployment folder running: under its own
# keeper loops, systemd user units or Docker containers, as .tessary/runner
# says. Tessary writes this file on every install; cron runs "ensure" and
# "watch". Every decision is read again from the marker, pid and counter
# files, and each command is idempotent. Where the machine has flock, a
# keeper holds its service's lock, so that starts at the same moment leave
# one keeper, and each command takes a service's turn (below) for what it
# decides and does about it.

case $0 in
*/*) cd "${0%/*}/.." || exit 1 ;;
*) cd .. || exit 1 ;;
esac
DIR=$(pwd -P)
FOLDER=${DIR##*/}
mkdir -p .tessary/pids .tessary/restarts logs status 2>/dev/null

RUNNER=$(head -n 1 .tessary/runner 2>/dev/null)
[ -n "$RUNNER" ] || RUNNER=tessary
KEY=$(head -n 1 .tessary/id 2>/dev/null)
[ -n "$KEY" ] || KEY=$FOLDER
KEY=$(printf '%s' "$KEY" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9-' '-' | cut -c 1-60)
TITLE=$(head -n 1 .tessary/title 2>/dev/null)
IMAGE="tessary-$KEY"
# Where flock is (Linux), a keeper holds its service's lock while it lives.
FLOCK=
command -v flock >/dev/null 2>&1 && FLOCK=1
UNITS="$HOME/.config/systemd/user"
if [ "$RUNNER" = systemd ] && [ -z "$XDG_RUNTIME_DIR" ]; then
  XDG_RUNTIME_DIR="/run/user/$(id -u)"
  export XDG_RUNTIME_DIR
fi

# A service's turn: what one command reads of a service's marker and does
# about it (a person's stop, the reload's stop and start) ends before
# another's begins, so a stop landing inside a reload is not undone by the
# reload's start. Held on fd 8, which start and stop close for what they
# run; one service at a time, so two commands never wait on each other.
turn() {
  [ -n "$FLOCK" ] && goodname "$1" || return 0
  command exec 8>>".tessary/pids/$1.turn" 2>/dev/null || return 0
  flock -w 300 8 2>/dev/null || true
}
turn_done() { [ -z "$FLOCK" ] || exec 8>&-; }

usage() {
  echo "usage: sh .tessary/svc.sh up|down|restart [name] | ensure | watch | status | halt | purge"
  exit 2
}

stamp() { date -u +%Y-%m-%dT%H:%M:%SZ; }

# A whole number from a file's first line; 0 when empty or not digits.
count() {
  c=$(head -n 1 "$1" 2>/dev/null)
  case $c in '' | *[!0-9]*) c=0 ;; esac
  echo "$c"
}

# Names are checked before they reach a file name, a unit or a container.
goodname() {
  case $1 in '' | -* | *[!a-z0-9-]*) return 1 ;; esac
  return 0
}

names() { [ -f .tessary/services ] && cut -f 1 .tessary/services; }

listed() {
  goodname "$1" || return 1
  awk -F '\t' -v n="$1" '$1 == n { f = 1 } END { exit !f }' .tessary/services 2>/dev/null
}

runline() {
  awk -F '\t' -v n="$1" '$1 == n { print substr($0, length($1) + 2); exit }' .tessary/services 2>/dev/null
}

pidof_() {
  p=$(head -n 1 ".tessary/pids/$1.$2" 2>/dev/null)
  case $p in '' | *[!0-9]*) p= ;; esac
  echo "$p"
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  # Where nothing reaps orphans, a zombie answers kill -0 too.
  [ -r "/proc/$1/stat" ] || return 0
  [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 1)" != Z ]
}

unit() { echo "tessary-$KEY-$1.service"; }
container() { echo "tessary-$KEY-$1"; }

# --- the question table: running, present, restarts ---

running() {
  case $RUNNER in
  systemd) systemctl --user is-active --quiet "$(unit "$1")" 2>/dev/null ;;
  docker) [ "$(docker inspect -f '{{.State.Running}}' "$(container "$1")" 2>/dev/null)" = true ] ;;
  *) command_is "$(pidof_ "$1" proc)" "$(pidof_ "$1" keep)" "$1" ;;
  esac
}

present() {
  case $RUNNER in
  systemd) systemctl --user is-enabled --quiet "$(unit "$1")" 2>/dev/null ;;
  docker) docker inspect "$(container "$1")" >/dev/null 2>&1 ;;
  *) keeper_alive "$1" ;;
  esac
}

restarts() {
  case $RUNNER in
  systemd) r=$(systemctl --user show -p NRestarts --value "$(unit "$1")" 2>/dev/null) ;;
  docker) r=$(docker inspect -f '{{.RestartCount}}' "$(container "$1")" 2>/dev/null) ;;
  *) r=$(head -n 1 ".tessary/restarts/$1" 2>/dev/null) ;;
  esac
  case $r in '' | *[!0-9]*) r=0 ;; esac
  echo "$r"
}

# --- starting ---

build_image() {
  f=.tessary/Dockerfile
  [ -f Dockerfile ] && f=Dockerfile
  echo "$(stamp) tessary: building $IMAGE from $f" >>logs/tessary-build.log
  DOCKER_BUILDKIT=1 docker build -t "$IMAGE" -f "$f" . >>logs/tessary-build.log 2>&1
}

start_systemd() {
  running "$1" && return 0
  mkdir -p "$UNITS" || return 1
  t=$(printf '%s' "$TITLE" | sed 's/%/%%/g')
  {
    echo "[Unit]"
    echo "Description=Vellumark Tessary: $t ($1)"
    echo "After=network-online.target"
    echo
    echo "[Service]"
    echo "WorkingDirectory=$DIR"
    echo "ExecStart=/bin/sh $DIR/.tessary/svc.sh exec $1"
    echo "Restart=always"
    echo "RestartSec=2"
    echo
    echo "[Install]"
    echo "WantedBy=default.target"
  } >"$UNITS/$(unit "$1")" || return 1
  # A user manager that cannot be reached is the RUNNER line's news, not
  # an error of this command.
  systemctl --user daemon-reload >/dev/null 2>&1
  systemctl --user enable --now "$(unit "$1")" >/dev/null 2>&1
  return 0
}

start_docker() {
  running "$1" && return 0
  if ! docker image inspect "$IMAGE" >/dev/null 2>&1; then
    build_image || return 1
  fi
  docker rm -f "$(container "$1")" >/dev/null 2>&1
  mkdir -p data
  [ -f config.json ] || echo '{}' >config.json
  net="--network host"
  pub=
  if [ "$(uname -s)" = Darwin ]; then
    net=
    port=$(head -n 1 .tessary/port 2>/dev/null)
    case $port in '' | *[!0-9]*) ;; *) pub="-p 127.0.0.1:$port:$port" ;; esac
  fi
  # $net and $pub are fixed words or digits: split on purpose.
  docker run -d --name "$(container "$1")" --restart unless-stopped $net $pub \
    --user "$(id -u):$(id -g)" -e HOME=/tmp -w /app \
    -v "$DIR/data:/app/data" -v "$DIR/status:/app/status" -v "$DIR/logs:/app/logs" \
    -v "$DIR/config.json:/app/config.json:ro" \
    -v "$DIR/.tessary/services:/app/.tessary/services:ro" \
    "$IMAGE" sh .tessary/svc.sh exec "$1" >/dev/null 2>&1
  return 0
}

# Whether a keeper holds the service: its lock where there is flock (let go
# by the kernel however the keeper ends), else its process id.
keeper_alive() {
  if [ -n "$FLOCK" ]; then
    ! flock -n ".tessary/pids/$1.lock" true 2>/dev/null
  else
    alive "$(pidof_ "$1" keep)"
  fi
}

start_own() {
  keeper_alive "$1" && return 0
  if command -v setsid >/dev/null 2>&1; then
    setsid sh .tessary/svc.sh keep "$1" </dev/null >/dev/null 2>&1 &
  else
    nohup sh .tessary/svc.sh keep "$1" </dev/null >/dev/null 2>&1 &
  fi
  # With flock the keeper that takes the lock writes it: one started
  # beside it at the same moment leaves.
  [ -n "$FLOCK" ] || echo $! >".tessary/pids/$1.keep"
}

# Without the turn's fd: what a start or stop leaves running (a keeper, a
# tool's own helper) must not hold it.
start() {
  if ! listed "$1"; then
    echo "no service $1"
    return 1
  fi
  case $RUNNER in
  systemd) start_systemd "$1" ;;
  docker) start_docker "$1" ;;
  *) start_own "$1" ;;
  esac
} 8>&-

# --- stopping: the marker first, so a keeper that sees its command end
# does not run it again ---

stop_unit() {
  systemctl --user disable --now "$(unit "$1")" >/dev/null 2>&1
  rm -f "$UNITS/$(unit "$1")"
  systemctl --user daemon-reload >/dev/null 2>&1
}

# A process's group, from /proc where there is one, else from ps.
pgroup() {
  [ -n "$1" ] || return 0
  if [ -r "/proc/$1/stat" ]; then
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 3
  else
    ps -o pgid= -p "$1" 2>/dev/null | tr -d ' '
  fi
}

pparent() {
  if [ -r "/proc/$1/stat" ]; then
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 2
  else
    ps -o ppid= -p "$1" 2>/dev/null | tr -d ' '
  fi
}

# Whether pid $1 is still service $2's keeper. A number in a pid file
# outlives its process (a keeper killed, the machine started again) and may
# be another program's by now, which nothing here may signal.
keeper_is() {
  alive "$1" || return 1
  if [ -r "/proc/$1/cmdline" ]; then
    [ "$(readlink "/proc/$1/cwd" 2>/dev/null)" = "$DIR" ] || return 1
    kargs=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)
  else
    kargs="$(ps -o args= -p "$1" 2>/dev/null) "
  fi
  case $kargs in *"svc.sh keep $2 "*) return 0 ;; esac
  return 1
}

# Whether pid $1 is still the command of service $3, whose keep file names
# $2: it runs in its keeper's group (or as its child, where setsid was
# missing); its keeper killed, it runs on in that group, which keeps the
# number from any other process meanwhile.
command_is() {
  [ -n "$2" ] && alive "$1" || return 1
  if keeper_is "$2" "$3"; then
    [ "$(pgroup "$1")" = "$2" ] || [ "$(pparent "$1")" = "$2" ]
  else
    ! alive "$2" && [ "$(pgroup "$1")" = "$2" ]
  fi
}

stop_own() {
  kf=$(pidof_ "$1" keep)
  k=
  p=
  keeper_is "$kf" "$1" && k=$kf
  x=$(pidof_ "$1" proc)
  command_is "$x" "$kf" "$1" && p=$x
  # A keeper started by setsid leads a process group that holds its
  # command and whatever that started (a pipeline's other end, helpers, a
  # command forked just before its pid was written): the stop is sent to
  # the whole group, so nothing of the service outlives it.
  g=
  for x in $k $p; do
    [ "$(pgroup "$x")" = "$kf" ] && g=$kf
  done
  # A service that restarts itself through this script is in that group.
  [ "$(pgroup $$)" != "$g" ] || g=
  [ -z "$g" ] || kill -TERM "-$g" 2>/dev/null
  for x in $k $p; do kill -TERM "$x" 2>/dev/null; done
  i=0
  while [ $i -lt 10 ] && { alive "$k" || alive "$p"; }; do
    sleep 0.3
    i=$((i + 1))
  done
  # What else of the group got the TERM has a moment more to end, then
  # ends by force with the rest.
  if [ -n "$g" ] && kill -0 "-$g" 2>/dev/null; then
    sleep 0.3
    kill -KILL "-$g" 2>/dev/null
  fi
  for x in $k $p; do alive "$x" && kill -KILL "$x" 2>/dev/null; done
  rm -f ".tessary/pids/$1.keep" ".tessary/pids/$1.proc"
  # A command the keeper was running (a date, an awk) may hold its lock a
  # moment longer: the start of a restart would take it for the keeper.
  [ -z "$FLOCK" ] || flock -w 3 ".tessary/pids/$1.lock" true 2>/dev/null || true
}

# A stop on its way to a start (a restart, reload or halt) writes "pass"
# and its process id in the marker; a person's stop and purge leave it empty.
stop() {
  goodname "$1" || return 0
  if [ "$2" = pass ]; then echo "pass $$" >".tessary/stop.$1"; else : >".tessary/stop.$1"; fi
  case $RUNNER in
  systemd) stop_unit "$1" ;;
  docker) docker rm -f "$(container "$1")" >/dev/null 2>&1 ;;
  *) stop_own "$1" ;;
  esac
  return 0
} 8>&-

# Whether the service is stopped by command. A restart, reload or halt
# killed between its stop and its start (this computer's shell ends with the
# page that asked) left a marker that is no one's stop: the next ensure
# takes it away and starts the service, instead of it staying down as if
# stopped.
held_stop() {
  [ -e ".tessary/stop.$1" ] || return 1
  _h=$(head -n 1 ".tessary/stop.$1" 2>/dev/null)
  case $_h in "pass "*) _h=${_h#pass } ;; *) return 0 ;; esac
  case $_h in '' | *[!0-9]*) return 0 ;; esac
  [ "$_h" = "$$" ] || alive "$_h"
}

# Whether the runner $2 keeps the service $1: it is listed, purge is not
# under way, and $2 is this folder's runner.
kept() { [ -z "$NONE" ] && [ "$RUNNER" = "$2" ] && listed "$1"; }

# Units and containers of this folder whose service is no longer listed
# would run on for ever: stop and remove them. A unit is this folder's when
# it runs this folder's script; a container when it mounts this folder's data.
drop_unlisted() {
  if [ -d "$UNITS" ] && command -v systemctl >/dev/null 2>&1; then
    for f in "$UNITS"/tessary-"$KEY"-*.service; do
      [ -f "$f" ] || continue
      n=${f##*/tessary-"$KEY"-}
      n=${n%.service}
      goodname "$n" || continue
      grep -qxF "ExecStart=/bin/sh $DIR/.tessary/svc.sh exec $n" "$f" 2>/dev/null || continue
      kept "$n" systemd && continue
      stop_unit "$n"
    done
  fi
  if command -v docker >/dev/null 2>&1; then
    for c in $(docker ps -a --format '{{.Names}}' 2>/dev/null); do
      case $c in "tessary-$KEY-"*) ;; *) continue ;; esac
      n=${c#"tessary-$KEY-"}
      goodname "$n" || continue
      src=$(docker inspect -f '{{range .Mounts}}{{if eq .Destination "/app/data"}}{{.Source}}{{end}}{{end}}' "$c" 2>/dev/null)
      [ "$src" = "$DIR/data" ] || continue
      kept "$n" docker && continue
      docker rm -f "$c" >/dev/null 2>&1
    done
  fi
  for f in .tessary/pids/*.keep; do
    [ -f "$f" ] || continue
    n=${f##*/}
    n=${n%.keep}
    kept "$n" tessary && continue
    had=
    held_stop "$n" && had=1
    (
      RUNNER=tessary
      if [ -n "$had" ]; then stop "$n"; else stop "$n" pass; fi
    )
    if [ -z "$had" ] || ! listed "$n"; then rm -f ".tessary/stop.$n"; fi
  done
}

# --- the own runner's keeper loop ---

keep() {
  n=$1
  goodname "$n" || exit 1
  # One keeper a service: starts at the same moment (cron's ensure beside a
  # person's Start, two pages) each found none alive and started one. The
  # lock is waited for a while: a look at whether a keeper lives
  # (keeper_alive, every status) holds it for a moment, and a keeper that
  # gave up then would leave nothing in its place. One started beside a
  # live keeper leaves after the wait.
  if [ -n "$FLOCK" ]; then
    exec 9>>".tessary/pids/$n.lock"
    flock -w 10 9 || exit 0
  fi
  echo $$ >".tessary/pids/$n.keep"
  w=1
  while [ ! -e ".tessary/stop.$n" ]; do
    listed "$n" || break
    run=$(runline "$n")
    began=$(date +%s)
    # Not the lock: what the service leaves running must not hold it.
    sh -c "exec $run" </dev/null >>"logs/$n.log" 2>&1 9>&- &
    p=$!
    echo "$p" >".tessary/pids/$n.proc"
    wait "$p"
    code=$?
    rm -f ".tessary/pids/$n.proc"
    [ -e ".tessary/stop.$n" ] && break
    [ $(($(date +%s) - began)) -ge 60 ] && w=1
    echo $(($(count ".tessary/restarts/$n") + 1)) >".tessary/restarts/$n"
    echo "$(stamp) tessary: $n exited ($code); running it again in ${w}s" >>"logs/$n.log"
    sleep "$w" 9>&-
    w=$((w * 2))
    [ $w -gt 60 ] && w=60
  done
  rm -f ".tessary/pids/$n.keep"
}

# --- alerts ---

link_tool() {
  if [ -x "$HOME/.local/bin/vellumark-link" ]; then
    echo "$HOME/.local/bin/vellumark-link"
  else
    command -v vellumark-link 2>/dev/null
  fi
}

watch() {
  [ "$(cut -f 1 .tessary/alerts 2>/dev/null | head -n 1)" = on ] || return 0
  limit=$(cut -f 2 .tessary/alerts | head -n 1)
  case $limit in '' | *[!0-9]*) limit=60 ;; esac
  tool=$(link_tool)
  if [ -z "$tool" ]; then
    : >.tessary/alerts.nolink
  else
    rm -f .tessary/alerts.nolink
  fi
  label=$TITLE
  [ -n "$label" ] || label=$FOLDER
  now=$(date +%s)
  host=$(uname -n)
  for n in $(names); do
    goodname "$n" || continue
    if held_stop "$n"; then
      rm -f ".tessary/alert.$n" ".tessary/miss.$n"
      continue
    fi
    reason=
    if running "$n"; then
      rm -f ".tessary/miss.$n"
    else
      m=$(($(count ".tessary/miss.$n") + 1))
      echo "$m" >".tessary/miss.$n"
      [ "$m" -ge 2 ] && reason="is not running"
    fi
    r=$(restarts "$n")
    prev=$r
    [ -f ".tessary/seen.$n" ] && prev=$(count ".tessary/seen.$n")
    echo "$r" >".tessary/seen.$n"
    if [ -z "$reason" ] && [ $((r - prev)) -ge 3 ]; then
      reason="restarted $((r - prev)) times in a minute"
    fi
    if [ -z "$reason" ] && [ -f "status/$n.json" ]; then
      beat=$(tr -d '\n' <"status/$n.json")
      err=$(printf '%s\n' "$beat" | sed -n 's/.*"error"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' | cut -c 1-200)
      t=$(printf '%s\n' "$beat" | sed -n 's/.*"t"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p')
      if [ -n "$err" ]; then
        reason="error: $err"
      elif [ -n "$t" ] && [ $((now - t)) -gt "$limit" ]; then
        reason="no heartbeat for $((now - t))s"
      fi
    fi
    if [ -n "$reason" ]; then
      last=$(cut -f 1 ".tessary/alert.$n" 2>/dev/null | head -n 1)
      case $last in '' | *[!0-9]*) last= ;; esac
      if [ -z "$last" ] || [ $((now - last)) -ge 3600 ]; then
        [ -n "$tool" ] && "$tool" send --sev2 --service tessary --key "svc-$FOLDER-$n" \
          "$label: $n $reason" "$host:$DIR" >/dev/null 2>&1
        printf '%s\t%s\n' "$now" "$reason" >".tessary/alert.$n"
      fi
    elif [ -f ".tessary/alert.$n" ]; then
      rm -f ".tessary/alert.$n"
      [ -n "$tool" ] && "$tool" send --sev3 --service tessary --key "svc-$FOLDER-$n-ok" \
        "$label: $n OK again" "" >/dev/null 2>&1
    fi
  done
  return 0
}

# --- status ---

runner_problem() {
  user=$(id -un 2>/dev/null)
  case $RUNNER in
  systemd)
    if ! systemctl --user show-environment >/dev/null 2>&1; then
      echo "systemd's user session is not reachable for $user here"
    elif [ "$(loginctl show-user "$user" -p Linger --value 2>/dev/null)" != yes ]; then
      echo "linger is off: the services stop when $user logs out and do not start at boot (sudo loginctl enable-linger $user)"
    fi
    ;;
  docker)
    if ! command -v docker >/dev/null 2>&1; then
      echo "Docker is not installed here"
    elif ! docker info >/dev/null 2>&1; then
      echo "Docker is not running, or $user may not use it (the docker group)"
    fi
    ;;
  esac
}

status() {
  a=$(cut -f 1 .tessary/alerts 2>/dev/null | head -n 1)
  [ -n "$a" ] || a=off
  l=0
  [ -n "$(link_tool)" ] && l=1
  printf 'ALERTS\t%s\t%s\n' "$a" "$l"
  for n in $(names); do
    goodname "$n" || continue
    [ -f ".tessary/alert.$n" ] || continue
    printf 'ALERT\t%s\t%s\n' "$n" "$(head -n 1 ".tessary/alert.$n" | cut -f 2-)"
  done
  printf 'RUNNER\t%s\t%s\n' "$RUNNER" "$(runner_problem | tr -d '\t\n' | cut -c 1-300)"
  now=$(date +%s)
  for n in $(names); do
    goodname "$n" || continue
    pr=0
    present "$n" && pr=1
    ru=0
    running "$n" && ru=1
    st=0
    held_stop "$n" && st=1
    beat=
    [ -f "status/$n.json" ] && beat=$(tr -d '\n\r\t' <"status/$n.json" | head -c 2000)
    printf 'SVC\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$pr" "$ru" "$st" "$(restarts "$n")" "$now" "$beat"
  done
}

# --- the commands ---

picked() {
  if [ -n "$1" ]; then echo "$1"; else names; fi
}

cmd=$1
[ $# -gt 0 ] && shift
case $cmd in
up)
  rc=0
  for n in $(picked "$1"); do
    turn "$n"
    if goodname "$n" && [ -e ".tessary/stop.$n" ]; then
      # A keeper alive beside the marker is leaving (it saw the marker of a
      # stop that came before it wrote its pid) or was missed by the stop:
      # the start would take it for the one that keeps the service, and it
      # would leave with nothing in its place. It ends first.
      case $RUNNER in systemd | docker) ;; *) keeper_alive "$n" && stop_own "$n" ;; esac
      rm -f ".tessary/stop.$n"
    fi
    start "$n" || rc=1
    turn_done
  done
  exit $rc
  ;;
down)
  for n in $(picked "$1"); do
    turn "$n"
    stop "$n"
    turn_done
  done
  ;;
restart)
  rc=0
  for n in $(picked "$1"); do
    if ! listed "$n"; then
      echo "no service $n"
      rc=1
      continue
    fi
    turn "$n"
    stop "$n" pass
    rm -f ".tessary/stop.$n" "status/$n.json"
    start "$n" || rc=1
    turn_done
  done
  exit $rc
  ;;
ensure)
  for n in $(names); do
    turn "$n"
    if ! held_stop "$n"; then
      rm -f ".tessary/stop.$n"
      start "$n"
    fi
    turn_done
  done
  ;;
reload)
  if [ "$RUNNER" = docker ] && ! build_image; then
    echo "the image did not build: see logs/tessary-build.log"
    exit 1
  fi
  drop_unlisted
  rc=0
  for n in $(names); do
    goodname "$n" || continue
    turn "$n"
    if ! held_stop "$n"; then
      stop "$n" pass
      # The heartbeat of the version just stopped would read as the new one's.
      rm -f ".tessary/stop.$n" "status/$n.json"
      start "$n" || rc=1
    fi
    turn_done
  done
  exit $rc
  ;;
watch) watch ;;
status) status ;;
halt)
  for n in $(names); do
    goodname "$n" || continue
    turn "$n"
    if ! held_stop "$n"; then
      stop "$n" pass
      rm -f ".tessary/stop.$n"
    fi
    turn_done
  done
  ;;
purge)
  for n in $(names); do
    turn "$n"
    stop "$n"
    turn_done
  done
  NONE=1
  drop_unlisted
  [ "$RUNNER" = docker ] && docker rmi -f "$IMAGE" >/dev/null 2>&1
  exit 0
  ;;
keep) keep "$1" ;;
exec)
  if ! listed "$1"; then
    echo "no service $1"
    exit 1
  fi
  run=$(runline "$1")
  exec sh -c "exec $run" </dev/null >>"logs/$1.log" 2>&1
  ;;
*) usage ;;
esac
exit 0
