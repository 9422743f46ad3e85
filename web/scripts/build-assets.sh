#!/usr/bin/env bash
# Builds the interface into <dist>, with the application's rendered icons from <icons> (assets/CMakeLists.txt) in
# assets/icons, then writes its embedded table to <output .cpp>. The type check is a check of its own, run by
# scripts/test beside the linter: it was 24 of the 26 CPU-s of this step, early in a build that keeps every core
# busy.
# Without the web dependencies (scripts/setup not run) the table holds a page that says so.
set -euo pipefail
dist=$1
output=$2
icons=$3
cd "$(dirname "$0")/.."
if [ -x node_modules/.bin/vite ]; then
  node_modules/.bin/vite build --outDir "$dist" --emptyOutDir --logLevel warn
  mkdir -p "$dist/assets/icons"
  cp "$icons/32x32.png" "$icons/128x128.png" "$icons/128x128@2x.png" "$dist/assets/icons/"
  node scripts/embed.mjs "$dist" "$output"
else
  echo "web: node_modules missing (run scripts/setup); embedding a placeholder page" >&2
  node scripts/embed.mjs "" "$output"
fi
