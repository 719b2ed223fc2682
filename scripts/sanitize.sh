#!/usr/bin/env bash
# Builds with a sanitizer and runs the tests that apply to it.
#   scripts/sanitize.sh asan   address + undefined behaviour
#   scripts/sanitize.sh tsan   threads
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh asan|tsan}
scripts/setup.sh
cmake --preset "$kind" >/dev/null
cmake --build --preset "$kind"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --preset "$kind" -L sanitize --timeout 600
