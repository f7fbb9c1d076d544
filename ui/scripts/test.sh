#!/usr/bin/env bash
# Builds the UI (unless MZ_UI_BUILT=1 says it is already built), then checks it in numbered stages:
# the initial script's size, the import layers (scripts/layers.mjs), types, formatting (Prettier), the
# rules of hooks (ESLint), the logic tests (Vitest) and the browser tests (playwright-core driving
# Debian's Chromium against the stand-in companion programs, each answer of theirs held 0.5 s).
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"

export MZ_CHROMIUM="${MZ_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$MZ_CHROMIUM" ]; then
  echo "ui tests: $MZ_CHROMIUM not found (scripts/install-deps.sh installs Debian's chromium)" >&2
  exit 1
fi

stage_no=0
stage_count=8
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

stage "import layers (no cycle, no upward import)"
node scripts/layers.mjs

stage "types (tsc)"
npx tsc --noEmit -p .

stage "formatting (prettier --check; npm run format fixes it)"
npx prettier --check --log-level warn . || { echo "not formatted: run npm run format" >&2; exit 1; }
echo "formatted"

stage "rules of hooks (eslint)"
npx eslint --max-warnings 0 .

stage "logic tests (vitest unit)"
npx vitest run --project unit

stage "browser tests (vitest e2e)"
# The stand-ins hold every answer to the page (seconds; MZ_STANDIN_ANSWER_DELAY=0 for none), so a test that
# reads the page before the answer it depends on came fails every run, not one run in two on a busy machine.
export MZ_STANDIN_ANSWER_DELAY="${MZ_STANDIN_ANSWER_DELAY:-0.5}"
echo "every stand-in answer held ${MZ_STANDIN_ANSWER_DELAY} s"
npx vitest run --project e2e
