/*
 * Appends each chunk read from a client to a buffer, then loops: find the next sync, wait for the
 * six-byte header and then the whole body, decode the body and pass it to the owner's
 * handleCommand, then search again just after that frame.
 */
#include "CClientFrameParser.h"

#include <algorithm>

#include "ClientProtocol.h"

namespace ArdoTethra {

void CClientFrameParser::feed(const uint8_t* bytes, std::size_t count) {
    buffer.insert(buffer.end(), bytes, bytes + count);
    // Consumed bytes are erased once at the end, not after every frame.
    std::size_t consumed = 0;
    while (true) {
        const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(consumed);
        const auto sync =
            std::search(from, buffer.end(), CLIENT_FRAME_SYNC.begin(), CLIENT_FRAME_SYNC.end());
        if (sync == buffer.end()) {
            // Keep the last 3 bytes: they may be the start of a sync split
            // between two reads.
            const std::size_t left = buffer.size() - consumed;
            if (left > CLIENT_FRAME_SYNC.size() - 1) {
                // For example, 10 buffered bytes, consumed 0 and no sync: left is 10, above 3, so
                // consumed becomes 7 and only bytes 7 to 9 stay.
                consumed = buffer.size() - (CLIENT_FRAME_SYNC.size() - 1);
            }
            break;
        }
        const std::size_t start = static_cast<std::size_t>(sync - buffer.begin());
        if (buffer.size() - start < CLIENT_FRAME_HEADER_SIZE) {
            consumed = start;
            break;
        }
        // Bytes 4 and 5 after the sync hold the big-endian body length, so 0x01 0x02 means a body
        // of 258 bytes.
        const std::size_t length = (static_cast<std::size_t>(buffer[start + 4]) << 8) |
                                   static_cast<std::size_t>(buffer[start + 5]);
        const std::size_t bodyStart = start + CLIENT_FRAME_HEADER_SIZE;
        if (buffer.size() - bodyStart < length) {
            consumed = start;
            break;
        }
        consumed = bodyStart + length;
        const ClientMessage message = decodeClientBody(buffer.data() + bodyStart, length);
        owner.handleCommand(message);
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
}

}  // namespace ArdoTethra
