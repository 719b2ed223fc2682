#!/usr/bin/env bash
# Builds every libFuzzer target (the "fuzz" preset, clang) and runs each one
# for a bounded time. Exits 1 when a target crashes, leaks or runs out of memory.
#
#   scripts/fuzz.sh [seconds per target, default 60]
#
# Conventions for fuzz targets:
#   - a target lives in fuzz/<area>/ and is declared in fuzz/<area>/CMakeLists.txt
#     with tethra_add_fuzzer(<target> sources...) (fuzz/CMakeLists.txt), which
#     lists it in <build>/fuzz-targets.txt; this script runs whatever is listed;
#   - its seed corpus is fuzz/<area>/corpus-<target>/, a directory of raw input
#     files committed with the target (it may be missing: the run starts empty);
#   - inputs the run discovers go to <build>/corpus/<target>/, crash inputs to
#     <build>/crashes/<target>/; neither is written into the source tree.
# The build directory is build/fuzz, or $TETHRA_FUZZ_BUILD when set.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TETHRA_FUZZ_BUILD:-build/fuzz}
rss_limit_mb=2048

cmake --preset fuzz -B "$build" >/dev/null
mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt" || true)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi
names=()
for line in "${targets[@]}"; do
  read -r name _ _ <<<"$line"
  names+=("$name")
done
cmake --build "$build" --target "${names[@]}" -- -j2

status=0
for line in "${targets[@]}"; do
  read -r name exe source <<<"$line"
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  seeds=()
  [ -d "$source/corpus-$name" ] && seeds+=("$source/corpus-$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "${seeds[@]}" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see $build/$name.log and $crashes/"
    tail -n 30 "$build/$name.log"
    status=1
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/$name.log" | sed "s/^/fuzz: $name /"
  fi
done
exit $status
