#pragma once

#include <cstdint>
#include <vector>

namespace ArdoTethra {

// Every packet, frame, payload and buffer of the daemon.
using ByteVector = std::vector<uint8_t>;

// One client message body (its wire form is in clients/ClientProtocol.h).
struct ClientMessage {
    ByteVector payload;
    uint8_t type = 0;
    uint16_t id = 0;
};

}  // namespace ArdoTethra
