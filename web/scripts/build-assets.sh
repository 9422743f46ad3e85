#!/usr/bin/env bash
# Type-checks and builds the interface into <dist>, then writes its embedded table to <output .cpp>.
# Without the web dependencies (scripts/setup not run) the table holds a page that says so.
set -euo pipefail
dist=$1
output=$2
cd "$(dirname "$0")/.."
if [ -x node_modules/.bin/vite ]; then
  node_modules/.bin/tsc --noEmit -p .
  node_modules/.bin/vite build --outDir "$dist" --emptyOutDir --logLevel warn
  node scripts/embed.mjs "$dist" "$output"
else
  echo "web: node_modules missing (run scripts/setup); embedding a placeholder page" >&2
  node scripts/embed.mjs "" "$output"
fi
