#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, xvfb and e2e labels).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${MZ_BUILD_DIR:-$root/build}"
if [ -x "$root/ui/scripts/test.sh" ]; then
  "$root/ui/scripts/test.sh"
fi
cd "$build"
# Display tests need an X server and a session bus; xvfb-run gives each run its own display.
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@"
