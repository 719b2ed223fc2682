#!/bin/sh
# Builds the benchmarks and what they run (release), installs ser2net when it
# is missing, and prints the daemon's figures as one table, with the machine
# and its load.
#
#   bench/run.sh [tethra_daemon_bench options]
#
# BUILD_DIR selects the build directory (default: build/release, the release
# preset's). JOBS bounds the build's parallelism (default 2).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
jobs=${JOBS:-2}

if [ ! -f "$build/build.ninja" ]; then
    if [ "$build" = "$root/build/release" ]; then
        (cd "$root" && cmake --preset release >/dev/null)
    else
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
fi
cmake --build "$build" --target tethra tethra-sim tethra_daemon_bench -j"$jobs" >/dev/null

ser2net=$(command -v ser2net || true)
if [ -z "$ser2net" ] && [ -x /usr/sbin/ser2net ]; then
    ser2net=/usr/sbin/ser2net
fi
if [ -z "$ser2net" ]; then
    echo "installing ser2net (the comparison peer)" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends ser2net >/dev/null
    ser2net=/usr/sbin/ser2net
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(nproc) cores, $cpu; $(uname -sr)"
echo "ser2net: $("$ser2net" -v 2>&1 | head -n 1)"
echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$build/bench/daemon/tethra_daemon_bench" --tethra "$build/daemon/tethra" \
    --sim "$build/tools/sim/tethra-sim" --ser2net "$ser2net" "$@"
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
