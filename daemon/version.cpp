/*
 * Holds the daemon's version numbers and renders them as the one-line text printed at start-up and
 * by --version.
 */
#include "version.h"

#include <cstdio>

namespace ArdoTethra {

const Version TETHRA_VERSION = {1, 1, 2, 17};

const char* versionString() {
    static char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Tethra v%d.%d.%d (build %d)", TETHRA_VERSION.major,
                  TETHRA_VERSION.minor, TETHRA_VERSION.patch, TETHRA_VERSION.build);
    return buffer;
}

}  // namespace ArdoTethra
