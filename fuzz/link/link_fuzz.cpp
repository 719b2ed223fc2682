// Fuzzes the manager link's receive path: the HDLC decoder feeding packet
// dispatch (serial), packets handed to dispatch directly (UDP), and the
// encoder/decoder round trip.
//
// Input: byte 0 chooses the path. Even: the rest is a serial byte stream.
// Odd: the rest is a list of datagrams, each a length byte and that many
// bytes. Either way the rest is also encoded, decoded and compared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/CBaseTorvelIO.h"
#include "link/hdlc.h"
#include "log.h"

using namespace ArdoTethra;

namespace {

// A link whose line is the fuzzer's input: writes are only counted.
class CFuzzLink : public CBaseTorvelIO {
  public:
    CFuzzLink() {
        setResetHandler([this] { ++resets; });
    }
    void feed(const uint8_t* data, std::size_t size) {
        CHDLCDecoder decoder(HDLC_MAX_FRAME, this);
        for (std::size_t i = 0; i < size; ++i) {
            decoder.putByte(data[i]);
        }
    }
    int resets = 0;

  protected:
    void writePacket(const ByteVector& packet) override {
        // Everything the link sends is a whole packet with an honest length.
        if (packet.size() < TorvelPacket::HEADER_SIZE ||
            packet.size() != packet[3] + TorvelPacket::HEADER_SIZE) {
            std::abort();
        }
    }
    void readData(const std::string&) override {}
};

class CCheckingCallback : public ITorvelCallback {
  public:
    void commandComplete(int cmdType, int seqNo, int responseCode,
                         const ByteVector& data) override {
        if (cmdType < FIRST_COMMAND_TYPE || cmdType > 255 || seqNo < 0 || seqNo > 255 ||
            responseCode < 0 || responseCode > 255 || data.size() > 254) {
            std::abort();
        }
    }
    void handleNotif(int notifType, const ByteVector& data) override {
        if (notifType < 0 || notifType > 255 || data.empty() || data.size() > 254) {
            std::abort();
        }
    }
};

// Collects decoded frames for the round trip.
class CFrameSink : public IHDLCParser {
  public:
    void handleFrame(const ByteVector& frame) override { frames.push_back(frame); }
    std::vector<ByteVector> frames;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without a set-up log every line would be queued for a writer that does
    // not exist. No backups and no size limit: nothing is ever renamed.
    CBoostLog::instance().setup("/dev/null", 0, 0, LOG_ALWAYS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;

    CCheckingCallback callback;
    CFuzzLink link;
    link.setCallback(&callback);
    if (data[0] % 2 == 0) {
        link.feed(rest, restSize);
    } else {
        ByteVector datagram;
        for (std::size_t at = 0; at < restSize;) {
            const std::size_t length = std::min<std::size_t>(rest[at], restSize - at - 1);
            datagram.assign(rest + at + 1, rest + at + 1 + length);
            link.handleFrame(datagram);
            at += 1 + length;
        }
    }
    if (link.packetsDropped() > link.packetsReceived()) {
        std::abort();
    }

    // Round trip: whatever the bytes, one encoded frame decodes to them.
    const ByteVector packet(rest, rest + std::min<std::size_t>(restSize, HDLC_MAX_FRAME - 2));
    CFrameSink sink;
    CHDLCDecoder decoder(HDLC_MAX_FRAME, &sink);
    for (const uint8_t b : hdlcEncode(packet)) {
        decoder.putByte(b);
    }
    const bool expected = !packet.empty();
    if (sink.frames.size() != (expected ? 1u : 0u) || (expected && sink.frames[0] != packet)) {
        std::abort();
    }
    return 0;
}
