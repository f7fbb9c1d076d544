#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer (Debian's clang).
#   scripts/fuzz.sh TARGET SECONDS   one target for that long (its corpus grows in build-fuzz/)
#   scripts/fuzz.sh --all SECONDS    every target in turn, with a fixed seed (the test command's stage)
#   scripts/fuzz.sh --list           the targets
# Builds build-fuzz/ (clang, -DMZ_FUZZ=ON, the fuzz targets only) when needed. Without clang it says so
# and succeeds, so the tests still run on a machine without it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MZ_FUZZ_BUILD_DIR:-$root/build-fuzz}"
clang="$(command -v clang++-19 || true)"
if [ -z "$clang" ]; then
  echo "fuzz: clang++-19 not found; skipped (scripts/install-deps.sh installs it)"
  exit 0
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER="$clang" \
  -DMZ_BUILD_TESTS=OFF -DMZ_BUILD_BENCH=OFF -DMZ_FUZZ=ON >/dev/null
cmake --build "$build" --target mz_fuzz -j"$(nproc)" >/dev/null
fuzz_dir="$build/tests/fuzz"
targets=($(cd "$fuzz_dir" && ls -1 *_fuzz 2>/dev/null | sort))

run() { # TARGET SECONDS [more libFuzzer options]
  local target="$1" seconds="$2"
  shift 2
  local corpus="$fuzz_dir/corpus/$target" log="$fuzz_dir/$target.log"
  mkdir -p "$corpus"
  # The readers log refusals; their output is closed so the fuzzer's own report stays readable.
  if ! (cd "$fuzz_dir" && "./$target" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 "$@" "$corpus" >"$log" 2>&1); then
    echo "fuzz: $target FAILED (log: $log)"
    grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -20
    return 1
  fi
  local runs cov
  runs="$(grep -E "stat::number_of_executed_units" "$log" | awk '{print $2}')"
  cov="$(grep -E "^#[0-9]+.*(DONE|cov:)" "$log" | tail -1 | sed -E 's/.*cov: ([0-9]+).*/\1/')"
  echo "fuzz: $target ok, ${runs:-?} executions, coverage ${cov:-?} edges"
}

case "${1:-}" in
  --list) printf '%s\n' "${targets[@]}" ;;
  --all)
    status=0
    for t in "${targets[@]}"; do run "$t" "${2:-20}" -seed=1 || status=1; done
    exit $status ;;
  ""|-*) echo "usage: scripts/fuzz.sh TARGET SECONDS | --all SECONDS | --list" >&2; exit 2 ;;
  *) run "$1" "${2:-60}" ;;
esac
