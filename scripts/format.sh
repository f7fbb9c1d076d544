#!/usr/bin/env bash
# Formats the C++ in src/, tests/ and bench/ with .clang-format (clang-format 19, as the tree's clang).
# --check changes nothing: it lists the files whose formatting differs, shows how, and fails if any does.
# usage: scripts/format.sh [--check] [file...]   (no files: every C++ file git tracks in those folders)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
# Another version lays out some constructs differently: a check must use the one the tree was formatted with.
tool="${CLANG_FORMAT:-clang-format-19}"
if ! command -v "$tool" >/dev/null; then
  echo "format: $tool not found (scripts/install-deps.sh installs clang-format-19)" >&2
  exit 2
fi

cd "$root"
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/*.cpp' 'tests/*.hpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.hpp' 'bench/*.h' 'bench/*.inc')
fi

if [ "$check" = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$tool" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

# One run per file: its exit status says whether it differs (a shared run's messages interleave).
mapfile -t differ < <(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c \
  '"$0" --dry-run --Werror --ferror-limit=1 --style=file "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' "$tool" | sort)
if [ ${#differ[@]} -eq 0 ]; then
  echo "format: ${#files[@]} files match .clang-format"
  exit 0
fi
shown=0
for f in "${differ[@]}"; do
  [ $shown -lt 3 ] || break
  "$tool" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - | head -40 || true
  shown=$((shown + 1))
done
echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (run scripts/format.sh):" >&2
printf '   %s\n' "${differ[@]}" >&2
exit 1
