#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, xvfb and e2e labels); without arguments
# it then runs the unit and xvfb suites under the address and undefined-behaviour sanitizers, fuzzes
# each reader of outside input for a short time in that same build, and runs the threaded subsystems'
# suites under the thread sanitizer (scripts/sanitize.sh, scripts/fuzz.sh; both need clang 19).
# Arguments go to ctest (a partial run: the sanitizer and fuzz stages are left out);
# MZ_EXTRA_STAGES picks among those stages (default "asan fuzz tsan", empty for none).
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
  for stage in ${MZ_EXTRA_STAGES-asan fuzz tsan}; do
    case "$stage" in
      asan|tsan) "$root/scripts/sanitize.sh" "$stage" ;;
      # In the ASan build when there is one (one instrumented build for both), else in its own.
      fuzz) MZ_FUZZ_BUILD_DIR="${MZ_FUZZ_BUILD_DIR:-${MZ_ASAN_BUILD_DIR:-$root/build-asan}}" "$root/scripts/fuzz.sh" --all "${MZ_FUZZ_SECONDS:-20}" ;;
      *) echo "test: unknown stage $stage" >&2; exit 2 ;;
    esac
  done
fi
