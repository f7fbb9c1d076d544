#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, xvfb and e2e labels); without arguments
# it then fuzzes each reader of outside input for a short time (scripts/fuzz.sh, needs clang 19).
# Arguments go to ctest (a partial run: the fuzz stage is left out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build="${MZ_BUILD_DIR:-$root/build}"
if [ -x "$root/ui/scripts/test.sh" ]; then
  "$root/ui/scripts/test.sh"
fi
# Display tests need an X server and a session bus; xvfb-run gives each run its own display.
(cd "$build" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@")
if [ $# -eq 0 ]; then
  "$root/scripts/fuzz.sh" --all "${MZ_FUZZ_SECONDS:-20}"
fi
