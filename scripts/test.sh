#!/usr/bin/env bash
# One command from a fresh clone: install what is needed, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/npm-setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release --timeout 600
