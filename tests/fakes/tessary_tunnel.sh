#!/bin/sh
# A stand-in for the tunnel program: notes how it was started, then prints
# a state line every second ("idle" with no routes, else "on").
echo "$*" > .tessary/tunnel.args
routes=""
while [ $# -gt 0 ]; do
  case "$1" in -routes) routes="$2"; shift ;; esac
  shift
done
while :; do
  if [ -n "$routes" ] && grep -qv '^#' "$routes" 2>/dev/null; then echo "tunnel state on"; else echo "tunnel state idle"; fi
  sleep 1
done
