# Cross-compiling for 32-bit ARM Linux with hardware floating point (armhf)
# with Debian's cross compiler (g++-arm-linux-gnueabihf) and the armhf
# library packages, which multi-arch installs beside the build machine's own
# (/usr/lib/arm-linux-gnueabihf, headers shared under /usr/include).
#
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DTETHRA_ARMHF_SYSROOT_EXTRA=build/armhf/deps/root
#
# scripts/cross-armhf.sh installs the packages and does all of this.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries that Debian cannot install for armhf beside the amd64 ones (its
# liburiparser-dev is not multi-arch) are unpacked from their .deb files into
# a folder of the build; CMake's package search looks there first.
set(TETHRA_ARMHF_SYSROOT_EXTRA "" CACHE PATH
    "Folder into which armhf .deb files were unpacked (holds usr/)")
if(TETHRA_ARMHF_SYSROOT_EXTRA)
  list(PREPEND CMAKE_PREFIX_PATH "${TETHRA_ARMHF_SYSROOT_EXTRA}/usr")
  set(ENV{PKG_CONFIG_LIBDIR}
      "${TETHRA_ARMHF_SYSROOT_EXTRA}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
endif()

# Programs run on the build machine; libraries and headers are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ctest runs the test programs (and gtest_discover_tests lists their tests)
# through the user-mode emulator. Plain qemu-arm finds the armhf loader and
# libraries where multi-arch put them; "-L /usr/arm-linux-gnueabihf" would
# mix the cross compiler's C library with the multi-arch one.
find_program(TETHRA_QEMU_ARM qemu-arm)
if(TETHRA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TETHRA_QEMU_ARM})
endif()
