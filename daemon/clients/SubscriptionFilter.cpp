/*
 * Converts subscription masks to and from the subscribe payload; decoding fills only the masks
 * whose bytes are present and leaves the others 0.
 */
#include "SubscriptionFilter.h"

namespace ArdoTethra {

namespace {

// Needs bytes at through at + 3 to exist; the callers check the size first. For example, bytes 00
// 00 01 02 give 258.
uint32_t readBigEndian32(const ByteVector& bytes, std::size_t at) {
    return (static_cast<uint32_t>(bytes[at]) << 24) | (static_cast<uint32_t>(bytes[at + 1]) << 16) |
           (static_cast<uint32_t>(bytes[at + 2]) << 8) | static_cast<uint32_t>(bytes[at + 3]);
}

void writeBigEndian32(uint32_t value, ByteVector& bytes, std::size_t at) {
    bytes[at] = static_cast<uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<uint8_t>(value);
}

}  // namespace

SubscriptionFilter decodeSubscription(const ByteVector& payload) {
    SubscriptionFilter masks;
    // A payload of 3 bytes or fewer leaves both masks 0.
    if (payload.size() >= SUBSCRIBE_FILTER_SIZE) {
        masks.filter = readBigEndian32(payload, 0);
    }
    if (payload.size() >= SUBSCRIBE_PAYLOAD_SIZE) {
        masks.unreliable = readBigEndian32(payload, SUBSCRIBE_FILTER_SIZE);
    }
    return masks;
}

void encodeSubscription(const SubscriptionFilter& masks, ByteVector& payload) {
    // A longer payload keeps its bytes after byte 7 unchanged.
    if (payload.size() < SUBSCRIBE_PAYLOAD_SIZE) {
        payload.resize(SUBSCRIBE_PAYLOAD_SIZE, 0);
    }
    writeBigEndian32(masks.filter, payload, 0);
    writeBigEndian32(masks.unreliable, payload, SUBSCRIBE_FILTER_SIZE);
}

}  // namespace ArdoTethra
