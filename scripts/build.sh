#!/usr/bin/env bash
# Configures and builds into build/ (or $MZ_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MZ_BUILD_DIR:-$root/build}"
# The web UI's static export is embedded in the program, so it is built first.
if [ -x "$root/ui/scripts/build.sh" ] && [ "${MZ_SKIP_UI_BUILD:-0}" != 1 ]; then
  "$root/ui/scripts/build.sh"
fi
# The test build: its program in build/ carries the end-to-end test hooks; `cmake --install` installs one without.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${MZ_BUILD_TYPE:-RelWithDebInfo}" -DMZ_TEST_HOOKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
