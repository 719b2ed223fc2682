/*
 * Builds and reads the client wire format: encodeClientBody or encodeClientMessage produce a body,
 * encodeClientFrame wraps it in sync and length, decodeClientBody splits a received body, and
 * evaluateHello checks a hello payload.
 */
#include "ClientProtocol.h"

#include <algorithm>
#include <stdexcept>

namespace ArdoTethra {

ByteVector encodeClientBody(uint8_t type, uint16_t id, uint8_t code, const ByteVector& data) {
    ByteVector body;
    // Four header bytes precede the data: id high, id low, type, code; id 0x1234 gives 0x12 0x34.
    body.reserve(4 + data.size());
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id & 0xFF));
    body.push_back(type);
    body.push_back(code);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

ByteVector encodeClientMessage(const ClientMessage& message) {
    ByteVector body;
    body.reserve(CLIENT_BODY_HEADER_SIZE + message.payload.size());
    body.push_back(static_cast<uint8_t>(message.id >> 8));
    body.push_back(static_cast<uint8_t>(message.id & 0xFF));
    body.push_back(message.type);
    body.insert(body.end(), message.payload.begin(), message.payload.end());
    return body;
}

ByteVector encodeClientFrame(const ByteVector& body) {
    // A body of 65536 bytes or more would not fit the 16-bit length field, so it is refused rather
    // than cut short.
    if (body.size() > CLIENT_MAX_BODY_SIZE) {
        throw std::length_error("client frame body longer than 65535 bytes");
    }
    ByteVector frame(CLIENT_FRAME_HEADER_SIZE + body.size());
    std::copy(CLIENT_FRAME_SYNC.begin(), CLIENT_FRAME_SYNC.end(), frame.begin());
    frame[4] = static_cast<uint8_t>(body.size() >> 8);
    frame[5] = static_cast<uint8_t>(body.size() & 0xFF);
    std::copy(body.begin(), body.end(), frame.begin() + CLIENT_FRAME_HEADER_SIZE);
    return frame;
}

ClientMessage decodeClientBody(const uint8_t* body, std::size_t size) {
    ClientMessage message;
    // A body too short for id and type yields the default message instead of reading past the
    // buffer.
    if (size < CLIENT_BODY_HEADER_SIZE) {
        return message;
    }
    message.id = static_cast<uint16_t>((body[0] << 8) | body[1]);
    message.type = body[2];
    message.payload.assign(body + CLIENT_BODY_HEADER_SIZE, body + size);
    return message;
}

uint8_t evaluateHello(const ByteVector& payload, uint8_t expectedVersion,
                      const ClientToken& token) {
    if (payload.size() != CLIENT_HELLO_PAYLOAD_SIZE) {
        return HELLO_BAD_LENGTH;
    }
    // The length check guarantees payload[1] to payload[8] exist for the token loop; a wrong
    // version with a wrong token ends as HELLO_BAD_TOKEN, because the later assignment overwrites
    // HELLO_BAD_VERSION.
    uint8_t result = payload[0] == expectedVersion ? HELLO_OK : HELLO_BAD_VERSION;
    uint8_t difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<uint8_t>(payload[1 + i] ^ token[i]);
    }
    if (difference != 0) {
        result = HELLO_BAD_TOKEN;
    }
    return result;
}

}  // namespace ArdoTethra
