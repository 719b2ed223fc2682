#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "types.h"

namespace ArdoTethra {

// Bits of TorvelPacket::control; the other six are 0 in every packet we send.
constexpr uint8_t CTRL_ACK = 0x01;       // an acknowledgement or a command response
constexpr uint8_t CTRL_RELIABLE = 0x02;  // part of the acknowledged exchange

// Packet types of the link itself; command types are above 20.
enum TorvelPacketType : uint8_t {
    HELLO = 1,
    HELLO_RESPONSE = 2,
    MGR_HELLO = 3,
    NOTIFICATION = 20,
};

// The first command type; types up to NOTIFICATION belong to the link.
constexpr uint8_t FIRST_COMMAND_TYPE = 21;

// Protocol versions the link speaks, preferred first; the hello offers the
// first while none has been learned.
constexpr uint8_t SUPPORTED_PROTOCOL_VERSIONS[] = {4, 3};

// One packet of the manager API: a four-byte header and the payload.
struct TorvelPacket {
    static constexpr std::size_t HEADER_SIZE = 4;
    static constexpr std::size_t MAX_PAYLOAD = 255;

    uint8_t control = 0;
    uint8_t packetType = 0;
    uint8_t seqNo = 0;
    uint8_t payloadLength = 0;
    ByteVector payload;

    TorvelPacket() = default;
    TorvelPacket(uint8_t control, uint8_t packetType, uint8_t seqNo, ByteVector payload)
        : control(control),
          packetType(packetType),
          seqNo(seqNo),
          payloadLength(static_cast<uint8_t>(payload.size())),
          payload(std::move(payload)) {}

    // The wire form: header, then the first payloadLength payload bytes.
    ByteVector encode() const {
        ByteVector bytes;
        bytes.reserve(HEADER_SIZE + payloadLength);
        bytes.push_back(control);
        bytes.push_back(packetType);
        bytes.push_back(seqNo);
        bytes.push_back(payloadLength);
        bytes.insert(bytes.end(), payload.begin(),
                     payload.begin() + std::min<std::size_t>(payloadLength, payload.size()));
        return bytes;
    }
};

}  // namespace ArdoTethra
