// Fuzzes the evaluation of a client's hello against a simple model of its
// rules: wrong length first, then a wrong token, then a wrong version.
//
// Input: byte 0 is the expected version, bytes 1 to 8 the daemon's token,
// the rest the hello payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/ClientProtocol.h"

using namespace ArdoTethra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 + CLIENT_TOKEN_SIZE) {
        return 0;
    }
    const uint8_t version = data[0];
    ClientToken token{};
    std::copy(data + 1, data + 1 + CLIENT_TOKEN_SIZE, token.begin());
    const ByteVector payload(data + 1 + CLIENT_TOKEN_SIZE, data + size);

    uint8_t expected = HELLO_OK;
    if (payload.size() != CLIENT_HELLO_PAYLOAD_SIZE) {
        expected = HELLO_BAD_LENGTH;
    } else if (!std::equal(token.begin(), token.end(), payload.begin() + 1)) {
        expected = HELLO_BAD_TOKEN;
    } else if (payload[0] != version) {
        expected = HELLO_BAD_VERSION;
    }
    if (evaluateHello(payload, version, token) != expected) {
        std::abort();
    }
    return 0;
}
