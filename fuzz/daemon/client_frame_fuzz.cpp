// Fuzzes the client frame parser: the input is a client's TCP stream, fed in
// pieces cut where the input itself says.
//
// Input: byte 0 modulo 9 is the number of cuts, then 2 bytes per cut (the
// position modulo the stream's length), then the stream. Checks that the
// messages do not depend on where the stream was cut, that the parser never
// keeps more than one unfinished frame, and that every message encodes and
// parses back to itself. A few cuts find every split of a sync or header
// while each input stays cheap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "clients/CClientFrameParser.h"
#include "clients/ClientProtocol.h"

using namespace ArdoTethra;

namespace {

class CCollector : public ICommandCallback {
  public:
    void handleCommand(const ClientMessage& message) override { messages.push_back(message); }
    std::vector<ClientMessage> messages;
};

bool sameMessage(const ClientMessage& a, const ClientMessage& b) {
    return a.type == b.type && a.id == b.id && a.payload == b.payload;
}

bool sameMessages(const std::vector<ClientMessage>& a, const std::vector<ClientMessage>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameMessage);
}

// The most the parser may hold: a frame whose last body byte is missing.
constexpr std::size_t MAX_BUFFERED = CLIENT_FRAME_HEADER_SIZE + CLIENT_MAX_BODY_SIZE - 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t cutCount = data[0] % 9;
    if (size < 1 + 2 * cutCount) {
        return 0;
    }
    const uint8_t* stream = data + 1 + 2 * cutCount;
    const std::size_t streamSize = size - 1 - 2 * cutCount;
    std::vector<std::size_t> cuts{0, streamSize};
    for (std::size_t i = 0; i < cutCount && streamSize > 0; ++i) {
        const std::size_t at = (std::size_t(data[1 + 2 * i]) << 8) | data[2 + 2 * i];
        cuts.push_back(at % streamSize);
    }
    std::sort(cuts.begin(), cuts.end());

    CCollector whole;
    CClientFrameParser wholeParser(whole);
    wholeParser.feed(stream, streamSize);

    CCollector pieces;
    CClientFrameParser pieceParser(pieces);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        pieceParser.feed(stream + cuts[i], cuts[i + 1] - cuts[i]);
        if (pieceParser.buffered() > MAX_BUFFERED) {
            std::abort();
        }
    }
    if (!sameMessages(whole.messages, pieces.messages) ||
        wholeParser.buffered() != pieceParser.buffered()) {
        std::abort();
    }

    for (const ClientMessage& message : whole.messages) {
        CCollector again;
        CClientFrameParser parser(again);
        parser.feed(encodeClientFrame(encodeClientMessage(message)));
        if (again.messages.size() != 1 || !sameMessage(again.messages[0], message) ||
            parser.buffered() != 0) {
            std::abort();
        }
    }
    return 0;
}
