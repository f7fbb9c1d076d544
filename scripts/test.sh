#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, xvfb and e2e labels); without arguments
# it then runs the unit and xvfb suites under the address and undefined-behaviour sanitizers, fuzzes
# each reader of outside input for a short time in that same build, and runs the threaded subsystems'
# suites under the thread sanitizer (scripts/sanitize.sh, scripts/fuzz.sh; both need clang 19).
# Arguments go to ctest and make a partial run: only the C++ tests asked for, no web UI, sanitizer or
# fuzz stage. MZ_EXTRA_STAGES picks among those stages (default "asan fuzz tsan", empty for none).
# The C++ formatting is checked against .clang-format first (scripts/format.sh --check) in a full run.
# Each stage is numbered and timed; the summary at the end names what passed, what failed and what did
# not run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MZ_BUILD_DIR:-$root/build}"

stages=(deps)
[ $# -eq 0 ] && stages+=(format)
stages+=(build)
[ $# -eq 0 ] && [ -x "$root/ui/scripts/test.sh" ] && stages+=(ui)
stages+=(ctest)
if [ $# -eq 0 ]; then
  for extra in ${MZ_EXTRA_STAGES-asan fuzz tsan}; do
    case "$extra" in
      asan|fuzz|tsan) stages+=("$extra") ;;
      *) echo "test: unknown stage $extra" >&2; exit 2 ;;
    esac
  done
fi

describe() {
  case "$1" in
    deps) echo "install missing packages" ;;
    format) echo "C++ formatting matches .clang-format" ;;
    build) echo "build the web UI and the C++ into ${build#"$root"/}" ;;
    ui) echo "web UI: type check, Vitest, Chromium tests" ;;
    ctest) echo "C++ tests under Xvfb and a D-Bus session${2:-}" ;;
    asan) echo "unit and xvfb suites under ASan + UBSan" ;;
    fuzz) echo "fuzz each reader of outside input for ${MZ_FUZZ_SECONDS:-20} s" ;;
    tsan) echo "threaded subsystems' suites under TSan" ;;
  esac
}

run_stage() {
  case "$1" in
    deps) "$root/scripts/install-deps.sh" ;;
    format) "$root/scripts/format.sh" --check ;;
    build) "$root/scripts/build.sh" ;;
    # The build stage has just built the UI: its test script need not build it again.
    ui) MZ_UI_BUILT=1 "$root/ui/scripts/test.sh" ;;
    # Display tests need an X server and a session bus; xvfb-run gives each run its own display.
    ctest) (cd "$build" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "${ctest_args[@]}") ;;
    asan|tsan) "$root/scripts/sanitize.sh" "$1" ;;
    # In the ASan build when there is one (one instrumented build for both), else in its own.
    fuzz) MZ_FUZZ_BUILD_DIR="${MZ_FUZZ_BUILD_DIR:-${MZ_ASAN_BUILD_DIR:-$root/build-asan}}" "$root/scripts/fuzz.sh" --all "${MZ_FUZZ_SECONDS:-20}" ;;
  esac
}

ctest_args=("$@")
results=()
failed=0
started_all=$(date +%s)
summary() {
  local i
  echo
  echo "== test summary ($(( $(date +%s) - started_all )) s)"
  for i in "${!stages[@]}"; do
    echo "   $((i + 1)). ${stages[$i]}: ${results[$i]:-not run}"
  done
}
trap summary EXIT

for i in "${!stages[@]}"; do
  stage="${stages[$i]}"
  echo "== [$((i + 1))/${#stages[@]}] $stage: $(describe "$stage" "${ctest_args[*]:+ (ctest ${ctest_args[*]})}")"
  start=$(date +%s)
  if run_stage "$stage"; then
    results[$i]="passed in $(( $(date +%s) - start )) s"
  else
    results[$i]="FAILED after $(( $(date +%s) - start )) s"
    # A layout difference does not keep the tests from running; the run still fails at the end.
    [ "$stage" = format ] || exit 1
    failed=1
  fi
done
exit $failed
