#!/usr/bin/env bash
# Installs the pinned npm packages (browser driver, static files of the settings page).
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in web; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$dir/node_modules"
    fi
  fi
done
