#!/usr/bin/env bash
# own_display.sh PROGRAM [ARGS...]: runs a test program on an X server of its own. Test programs that
# map windows run side by side; on one shared screen their windows would cover and expose each other's
# (every window opens at the top left), which the capture tests read as the game being covered.
# Without Xvfb the program runs on the display it was given.
set -uo pipefail
command -v Xvfb >/dev/null || exec "$@"
dir="$(mktemp -d)"
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/display"
# -displayfd picks a free display number and writes it once the server accepts connections.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
if ! read -r number <"$dir/display" || [ -z "$number" ]; then
  echo "own_display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
