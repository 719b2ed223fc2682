#!/usr/bin/env bash
# Cross-builds Tethra for 32-bit ARM (armhf) with Debian's cross compiler,
# runs the unit tests under qemu-arm and an end-to-end smoke test (daemon and
# simulator over UDP and over a pseudo-terminal, one client command).
#
#   scripts/cross-armhf.sh            install what is missing, build, test
#   scripts/cross-armhf.sh --deps     only install the packages and uriparser
#   scripts/cross-armhf.sh --no-test  install and build, no tests
#
# Environment: JOBS (parallel build jobs, default 2), BUILD_DIR (default
# build/armhf).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BUILD_DIR:-$src/build/armhf}
jobs=${JOBS:-2}
triplet=arm-linux-gnueabihf
mode=${1:-all}

step() { printf '\n== %s (%ss)\n' "$1" "$SECONDS"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

install_packages() {
  local packages=(
    "g++-$triplet" qemu-user file
    libboost-system1.74-dev:armhf libboost-thread1.74-dev:armhf
    libboost-program-options1.74-dev:armhf libboost-filesystem1.74-dev:armhf
    libboost-date-time1.74-dev:armhf libboost-chrono1.74-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
  )
  local missing=() p
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
    missing=(update)
  fi
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "${missing[0]}" != update ] || missing=("${missing[@]:1}")
  echo "cross-armhf: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  [ ${#missing[@]} -eq 0 ] ||
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Debian's liburiparser-dev is not multi-arch: it cannot be installed for
# amd64 and armhf at once. Its armhf packages are unpacked into the build
# directory instead, and CMake looks there first.
unpack_uriparser() {
  local deps=$build/deps
  [ -f "$deps/root/usr/include/uriparser/Uri.h" ] && return 0
  rm -rf "$deps" && mkdir -p "$deps/debs" "$deps/root"
  (cd "$deps/debs" && apt-get download -q -o APT::Sandbox::User=root \
    liburiparser-dev:armhf liburiparser1:armhf >/dev/null)
  local deb
  for deb in "$deps"/debs/*.deb; do
    dpkg-deb -x "$deb" "$deps/root"
  done
}

install_packages
mkdir -p "$build"
unpack_uriparser
[ "$mode" != --deps ] || exit 0

step "configure"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-armhf.cmake" \
  -DTETHRA_ARMHF_SYSROOT_EXTRA="$build/deps/root" >/dev/null

step "build"
cmake --build "$build" -j"$jobs"

step "package"
(cd "$build" && cpack -G DEB >/dev/null && ls -1 ./*.deb)
[ "$mode" != --no-test ] || { step "done"; exit 0; }

step "unit tests under qemu-arm"
# ctest starts each test program through qemu-arm (the toolchain's emulator);
# the programs those start in turn (the daemon, the simulator) go through
# TETHRA_TEST_EMULATOR, as no binfmt handler is registered here.
TETHRA_TEST_EMULATOR=qemu-arm ctest --test-dir "$build" -L unit -j"$jobs" --output-on-failure

step "end-to-end smoke test under qemu-arm"
TETHRA_TEST_EMULATOR=qemu-arm ctest --test-dir "$build" -L smoke --output-on-failure

step "done"
