#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer (clang 19).
#   scripts/fuzz.sh TARGET SECONDS   one target for that long (its corpus grows in the build folder)
#   scripts/fuzz.sh --all SECONDS    every target for that long, a few at a time, with a fixed seed
#                                    (the test command's stage)
#   scripts/fuzz.sh --list           the targets
# Builds $MZ_FUZZ_BUILD_DIR (default build-fuzz/: clang, -DMZ_FUZZ=ON, the fuzz targets only) when
# needed; building a target rewrites its starting corpus from the seeds. Without clang it says so and
# succeeds, so the tests still run on a machine without it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MZ_FUZZ_BUILD_DIR:-$root/build-fuzz}"
clang="$(command -v clang++-19 || true)"
if [ -z "$clang" ]; then
  echo "fuzz: clang++-19 not found; skipped (scripts/install-deps.sh installs it)"
  exit 0
fi
usage() { echo "usage: scripts/fuzz.sh TARGET SECONDS | --all SECONDS | --list" >&2; exit 2; }
case "${1:-}" in
  ""|-h|--help) usage ;;
  --list|--all) ;;
  -*) usage ;;
esac
case "${2:-}" in
  ""|*[!0-9]*) [ -z "${2:-}" ] || usage ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER="$clang" \
    -DMZ_BUILD_TESTS=OFF -DMZ_BUILD_BENCH=OFF -DMZ_FUZZ=ON -DMZ_UI_FIXTURE=ON >/dev/null
fi
# Quiet when it builds; the whole build output when it does not.
if ! build_log="$(cmake --build "$build" --target mz_fuzz -j"$(nproc)" 2>&1)"; then
  printf '%s\n' "$build_log" >&2
  echo "fuzz: the build of the fuzz targets failed" >&2
  exit 1
fi
fuzz_dir="$build/tests/fuzz"
mapfile -t targets < <(cd "$fuzz_dir" && find . -maxdepth 1 -name '*_fuzz' -type f -executable -printf '%f\n' | sort)

# A small quarantine and no allocation filling keep the runs fast; use-after-free of recent blocks and
# every overflow are still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-max_malloc_fill_size=0:quarantine_size_mb=16:malloc_context_size=10}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

run() { # TARGET SECONDS [more libFuzzer options]
  local target="$1" seconds="$2"
  shift 2
  local corpus="$fuzz_dir/corpus/$target" log="$fuzz_dir/$target.log"
  mkdir -p "$corpus"
  # The readers log refusals; their output is closed so the fuzzer's own report stays readable.
  if ! (cd "$fuzz_dir" && "./$target" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 "$@" "$corpus" >"$log" 2>&1); then
    echo "fuzz: $target FAILED (log: $log)"
    grep -E "ERROR|SUMMARY|Test unit written|#[0-9]+ 0x" "$log" | head -30
    return 1
  fi
  local runs stats
  runs="$(awk '/stat::number_of_executed_units/ {print $2}' "$log")"
  stats="$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)"
  echo "fuzz: $target ok, ${runs:-?} executions, ${stats:-cov: ? ft: ?}"
}

case "${1:-}" in
  --list) printf '%s\n' "${targets[@]}" ;;
  --all)
    seconds="${2:-20}"
    # At most as many targets at once as there are cores (three at the most).
    jobs="$(nproc)"; [ "$jobs" -gt 3 ] && jobs=3
    status=0 running=0
    for t in "${targets[@]}"; do
      run "$t" "$seconds" -seed=1 &
      running=$((running + 1))
      if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
      fi
    done
    while [ "$running" -gt 0 ]; do
      wait -n || status=1
      running=$((running - 1))
    done
    exit $status ;;
  *)
    if [[ ! " ${targets[*]} " == *" $1 "* ]]; then
      echo "fuzz: no target $1 (scripts/fuzz.sh --list names them)" >&2
      exit 2
    fi
    run "$1" "${2:-60}" ;;
esac
