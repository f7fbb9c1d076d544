#!/usr/bin/env bash
# Builds the UI (unless MZ_UI_BUILT=1 says it is already built), checks the import layers
# (scripts/layers.mjs) and the types, then runs the logic tests (Vitest) and the browser tests
# (playwright-core driving Debian's Chromium against the stand-in companion programs).
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"

export MZ_CHROMIUM="${MZ_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$MZ_CHROMIUM" ]; then
  echo "ui tests: $MZ_CHROMIUM not found (scripts/install-deps.sh installs Debian's chromium)" >&2
  exit 1
fi

# scripts/test.sh builds the UI just before and says so: no second build.
[ "${MZ_UI_BUILT:-0}" = 1 ] || "$ui/scripts/build.sh"
cd "$ui"
node scripts/initial-size.mjs
node scripts/layers.mjs
npx tsc --noEmit -p .
npx vitest run --project unit
npx vitest run --project e2e
