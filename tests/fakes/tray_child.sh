#!/bin/sh
# A stand-in tray child: appends every line it gets to $TRAY_LOG and, for a
# labels line whose tooltip is "ready", "open", "quit" or "nonsense", prints
# that word as its own line; a tooltip "exit" ends it.
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$TRAY_LOG"
  word=${line##*	}
  case "$word" in
    exit) exit 0 ;;
    ready|open|quit|nonsense) printf '%s\n' "$word" ;;
  esac
done
