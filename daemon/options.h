#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace ArdoTethra {

using AuthToken = std::array<uint8_t, 8>;

// The daemon's settings, filled once at start-up by parseOptions and only
// read afterwards. Components get their values as constructor arguments.
struct Configuration {
    std::string configFile = "../etc/tethra.cfg";
    bool serial = true;  // derived from port: false when port names a UDP port
    std::string port = "/dev/ttyS1";
    uint32_t baud = 115200;
    bool flowControl = false;
    int32_t rtsDelay = 5;
    uint16_t udpPort = 0;  // derived from port
    uint16_t listen = 9900;
    bool acceptAnyHost = false;
    AuthToken token = defaultToken();
    int32_t torvelTimeout = 3000;
    int32_t torvelRetries = 2;
    int32_t readTimeout = 1000;
    bool daemon = false;
    std::string serviceName = "Tethra";
    int32_t logLevel = 3;
    std::string logFile = "../etc/tethra.log";
    int32_t logNumBackups = 5;
    int32_t logMaxSize = 1000000;

    // The installation's built-in token: the character codes of the 8
    // characters fixed when the daemon was built.
    static AuthToken defaultToken();
};

// The process-wide configuration record.
extern Configuration config;

// Fills `record` from the command line and the options file. Returns true
// when help or the version was written to `out` and the daemon should exit 0.
// Every error is a std::exception whose message follows "error: ".
bool parseOptions(Configuration& record, int argc, const char* const argv[], std::ostream& out);

// Converts a token text ("0102030405060708", "01:02", "a-b-c") to at most
// `capacity` bytes. Returns the number of bytes filled, 0 when not acceptable.
std::size_t parseHexBytes(const std::string& text, uint8_t* buffer, std::size_t capacity);

}  // namespace ArdoTethra
