#!/usr/bin/env bash
# The test suites under clang 19's sanitizers:
#   asan  address + undefined-behaviour sanitizers over the unit and xvfb suites (build-asan/, which
#         also holds the fuzz targets, so one instrumented build serves both)
#   tsan  thread sanitizer over the threaded subsystems' suites (build-tsan/)
# scripts/sanitize.sh [asan] [tsan]   (both when none is named). Only the test programs are built.
# Without clang it says so and succeeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
clang="$(command -v clang++-19 || true)"
if [ -z "$clang" ]; then
  echo "sanitize: clang++-19 not found; skipped (scripts/install-deps.sh installs it)"
  exit 0
fi
supp="$root/tests/sanitizers"
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"

configure() { # DIR OPTIONS...
  local dir="$1"
  shift
  # -O1 and line tables only: the reports keep their file:line, the build takes far less time.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER="$clang" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    -DMZ_BUILD_BENCH=OFF -DMZ_UI_FIXTURE=ON "$@" >/dev/null
}

# Display tests need an X server and a session bus, as in the plain run.
ctest_display() { # DIR CTEST-OPTIONS...
  local dir="$1"
  shift
  (cd "$dir" && xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@")
}

asan() {
  local dir="${MZ_ASAN_BUILD_DIR:-$root/build-asan}"
  configure "$dir" -DMZ_SANITIZE=ON -DMZ_FUZZ=ON
  cmake --build "$dir" --target mz_tests_unit mz_tests_xvfb -j"$(nproc)"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
  LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    asan_ctest "$dir"
}

# The display suites after the unit ones, two at a time: instrumented capture and encoding beside a full
# load of instrumented tests can stall past the replay's 250 ms hole limit, which an export rightly
# refuses. This stage checks the code under the sanitizers; the plain run checks its pace.
asan_ctest() { # DIR
  ctest_display "$1" -L unit && ctest_display "$1" -L xvfb -j 2
}

# The subsystems that run their own threads: the shared library (threads, channels, logs), the
# companion supervisor, raw input, the capture coordinator and its control server, window capture
# (capture, encoder, replay buffer, export).
tsan_tests=(lib_tests runtime_tests raw_input_tests capture_coordinator_tests capture_control_load_tests
  window_capture_tests window_capture_backend_tests replay_tests capture_export_tests platform_capture_tests
  platform_child_process_tests platform_processes_tests)

tsan() {
  local dir="${MZ_TSAN_BUILD_DIR:-$root/build-tsan}"
  configure "$dir" -DMZ_TSAN=ON
  cmake --build "$dir" --target "${tsan_tests[@]}" -j"$(nproc)"
  local regex
  regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
    ctest_display "$dir" -R "$regex"
}

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan)
for stage in "${stages[@]}"; do
  case "$stage" in
    asan|tsan)
      start=$(date +%s)
      "$stage"
      echo "sanitize: $stage passed in $(( $(date +%s) - start )) s" ;;
    *) echo "usage: scripts/sanitize.sh [asan] [tsan]" >&2; exit 2 ;;
  esac
done
