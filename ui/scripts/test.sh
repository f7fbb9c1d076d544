#!/usr/bin/env bash
# Builds the UI (unless MZ_UI_BUILT=1 says it is already built), then checks it in numbered stages:
# the initial script's size, types, formatting (Prettier), the rules of hooks (ESLint), the logic tests
# (Vitest) and the browser tests (playwright-core driving Debian's Chromium against the stand-in
# companion programs).
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"

export MZ_CHROMIUM="${MZ_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$MZ_CHROMIUM" ]; then
  echo "ui tests: $MZ_CHROMIUM not found (scripts/install-deps.sh installs Debian's chromium)" >&2
  exit 1
fi

stage_no=0
stage_count=7
stage() {
  stage_no=$((stage_no + 1))
  echo "== ui stage $stage_no/$stage_count: $*"
}

stage "build"
# scripts/test.sh builds the UI just before and says so: no second build.
if [ "${MZ_UI_BUILT:-0}" = 1 ]; then echo "already built"; else "$ui/scripts/build.sh"; fi
cd "$ui"

stage "initial script size"
node scripts/initial-size.mjs

stage "types (tsc)"
npx tsc --noEmit -p .

stage "formatting (prettier --check; npm run format fixes it)"
# Files listed in scripts/format-pending.txt predate the formatter and wait for its one-time run;
# every other file must already be formatted.
set +e
unformatted="$(npx prettier --list-different .)"
status=$?
set -e
if [ "$status" -gt 1 ]; then
  echo "prettier could not read the sources (status $status)" >&2
  exit 1
fi
fresh="$(printf '%s\n' "$unformatted" | grep -vxF -f scripts/format-pending.txt | grep . || true)"
if [ -n "$fresh" ]; then
  printf 'not formatted (run npm run format):\n%s\n' "$fresh" >&2
  exit 1
fi
echo "formatted; $(printf '%s\n' "$unformatted" | grep -c . || true) file(s) still wait for the one-time reformat"

stage "rules of hooks (eslint)"
npx eslint --max-warnings 0 .

stage "logic tests (vitest unit)"
npx vitest run --project unit

stage "browser tests (vitest e2e)"
npx vitest run --project e2e
