// Fuzzes the options file: each input is written to a file that
// parseOptions reads with --config. Errors must be exceptions; an accepted
// file leaves a consistent record. The file lives in memory (/dev/shm) where
// there is one: rewriting a file on a disk costs more than the parse.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "options.h"

using namespace ArdoTethra;

namespace {

std::string optionsPath;

void removeOptionsFile() {
    ::unlink(optionsPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CBoostLog::instance().setup("/dev/null", 0, 0, LOG_ALWAYS);
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/tethra-options-fuzz-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    optionsPath = path.data();
    std::atexit(removeOptionsFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(optionsPath.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }

    Configuration record;
    const char* const argv[] = {"tethra", "--config", optionsPath.c_str()};
    std::ostringstream out;
    try {
        if (parseOptions(record, 3, argv, out)) {
            std::abort();  // help and version are command-line options only
        }
    } catch (const std::exception&) {
        return 0;  // a refused file is a normal outcome
    }
    if (record.serial != (record.udpPort == 0 || record.udpPort == 0xffff) || record.logLevel < 0 ||
        record.logLevel > 3) {
        std::abort();
    }
    return 0;
}
