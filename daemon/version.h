#pragma once

#include <cstdint>

namespace ArdoTethra {

struct Version {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint16_t build;
};

// The daemon's own version, reported by --version and to clients' info requests.
extern const Version TETHRA_VERSION;

// "Tethra v1.1.2 (build 17)"; the text lives in a process-wide buffer.
const char* versionString();

}  // namespace ArdoTethra
