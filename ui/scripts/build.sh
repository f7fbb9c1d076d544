#!/usr/bin/env bash
# Installs the UI's npm packages (from package-lock.json, registry packages only) and writes the static
# export to ui/dist and its script-hash manifest to ui/dist-meta/script-hashes.json.
set -euo pipefail
cd "$(dirname "$0")/.."
npm ci --no-audit --no-fund --loglevel=error
npm run build
