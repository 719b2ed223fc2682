#!/usr/bin/env bash
# Builds Tethra and shows the daemon's version and help.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tethra
build/release/daemon/tethra --version
build/release/daemon/tethra --help
