// Fuzzes parseHexBytes, which reads the token of the options file.
//
// Input: byte 0 modulo 17 is the buffer's capacity, the rest the text.
// The buffer is exactly that large, so any write past it is caught. An
// accepted text's bytes, written back as plain hexadecimal, must read the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

using namespace ArdoTethra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t capacity = data[0] % 17;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> buffer(capacity);
    const std::size_t filled = parseHexBytes(text, buffer.data(), capacity);
    if (filled > capacity) {
        std::abort();
    }
    if (filled == 0) {
        return 0;
    }

    std::string plain;
    for (std::size_t i = 0; i < filled; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", buffer[i]);
        plain += digits;
    }
    std::vector<uint8_t> again(capacity);
    if (parseHexBytes(plain, again.data(), capacity) != filled || again != buffer) {
        std::abort();
    }
    return 0;
}
