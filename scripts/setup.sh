#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: installs only what is missing, and refreshes the package lists
# only when something has to be installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost-system1.74-dev libboost-thread1.74-dev libboost-program-options1.74-dev
  libboost-filesystem1.74-dev libboost-date-time1.74-dev libboost-chrono1.74-dev
  liburiparser-dev
  # tests
  libgtest-dev libgmock-dev clang-format clang procps util-linux python3 busybox
  # fuzzing (scripts/fuzz.sh): clang's libFuzzer and sanitizer runtimes
  libclang-rt-14-dev
  # settings page: web server and browser (the browser driver comes from npm)
  lighttpd chromium
)
# Node.js and npm: Debian's packages unless the machine already has them
# (an image may ship its own build, which Debian's npm would conflict with).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# lighttpd's package starts a system-wide server; the tests and the demo run
# their own on other ports, so the system one is left as the package set it up.
