#!/bin/sh
# Runs a command on a session bus of its own, with a throw-away gnome-keyring
# unlocked by a throw-away password as its Secret Service; the keyring stops
# with the command. Every folder the keyring writes is temporary.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/tessary-keyring-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
export HOME="$dir" XDG_DATA_HOME="$dir/share" XDG_RUNTIME_DIR="$dir/run"
dbus-run-session -- sh -c '
  printf throwaway | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then echo "the keyring did not start" >&2; kill $daemon; exit 1; fi
    sleep 0.1
  done
  rc=0
  "$@" || rc=$?
  kill $daemon 2>/dev/null || true
  wait $daemon 2>/dev/null || true
  exit $rc' keyring "$@"
