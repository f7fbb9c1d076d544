#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program. Without a display (no $DISPLAY, or one that
# does not answer) it runs the full demonstration under Xvfb instead: stand-in companion programs and a
# stand-in game, automatic capture, one clip exported over the capture-control protocol and checked,
# a screenshot of the window, and a summary of where everything is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${MZ_BUILD_DIR:-$root/build}"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$build/src/shell/mirelo-zandit-desktop" "$@"
fi
out="$root/out/demo"
echo "No display: running the demonstration under Xvfb (results in $out)"
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 "$root/scripts/demo.py" "$build" "$out"
