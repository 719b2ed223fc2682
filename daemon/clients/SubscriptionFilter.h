#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace ArdoTethra {

// Which notification types a client wants: bit N of `filter` selects
// notification type N. `unreliable` goes to the manager beside it and is
// never used to select notifications here.
struct SubscriptionFilter {
    uint32_t filter = 0;
    uint32_t unreliable = 0;

    bool operator==(const SubscriptionFilter& other) const {
        return filter == other.filter && unreliable == other.unreliable;
    }
    bool operator!=(const SubscriptionFilter& other) const { return !(*this == other); }
};

// A subscribe payload carries the filter mask in bytes 0-3 and the
// unreliable mask in bytes 4-7, big-endian.
constexpr std::size_t SUBSCRIBE_FILTER_SIZE = 4;
constexpr std::size_t SUBSCRIBE_PAYLOAD_SIZE = 8;

// The masks of a subscribe payload of at least 4 bytes; with fewer than 8
// the unreliable mask is 0.
SubscriptionFilter decodeSubscription(const ByteVector& payload);

// Writes both masks into bytes 0-7, extending a shorter payload to 8 bytes.
void encodeSubscription(const SubscriptionFilter& masks, ByteVector& payload);

// Whether `mask` selects notification type `notifType`. Types outside 0-31
// have no bit and are never selected.
inline bool maskSelects(uint32_t mask, int notifType) {
    return notifType >= 0 && notifType < 32 && ((mask >> notifType) & 1u) != 0;
}

}  // namespace ArdoTethra
