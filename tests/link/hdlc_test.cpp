/*
 * Tests the HDLC framing: hdlcFcs against known checksums, hdlcEncode against hand-built frames,
 * and CHDLCDecoder fed one byte at a time through putByte. FrameSink records each frame the
 * decoder hands to handleFrame. As the cases show, a frame is a 0x7E flag, the escaped packet, its
 * FCS low byte first, and a closing flag. The decoder tests cover noise, corruption, split input,
 * the counters and the length cap, and a seeded random stream checks the full round trip.
 */
#include "link/hdlc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace ArdoTethra;

namespace {

// Collects the frames a decoder delivers.
class FrameSink : public IHDLCParser {
  public:
    void handleFrame(const ByteVector& frame) override { frames.push_back(frame); }
    std::vector<ByteVector> frames;
};

ByteVector bytes(std::initializer_list<int> values) {
    ByteVector out;
    for (const int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Feeds the input byte by byte to a fresh decoder and returns the frames delivered, in order. A
// run that fails the decoder's checks adds nothing.
std::vector<ByteVector> decodeAll(const ByteVector& input, CHDLCDecoder* keep = nullptr) {
    FrameSink sink;
    CHDLCDecoder decoder(1024, &sink);
    CHDLCDecoder& used = keep ? *keep : decoder;
    for (const uint8_t b : input) {
        used.putByte(b);
    }
    return sink.frames;
}

const ByteVector ABC = bytes({0x61, 0x62, 0x63});
// ABC's FCS is 0x9E25 and goes on the line as 25 9E, low byte first. Neither byte is a flag or an
// escape, so nothing in this frame is escaped.
const ByteVector ABC_FRAME = bytes({0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E, 0x7E});
const ByteVector HELLO = bytes({0x00, 0x01, 0x00, 0x03, 0x04, 0x00, 0x00});
const ByteVector HELLO_FRAME =
    bytes({0x7E, 0x00, 0x01, 0x00, 0x03, 0x04, 0x00, 0x00, 0xF7, 0xCE, 0x7E});

}  // namespace

TEST(HdlcFcs, KnownValues) {
    EXPECT_EQ(hdlcFcs(ABC), 0x9E25);
    const std::string check = "123456789";  // the FCS-16 check value
    EXPECT_EQ(hdlcFcs(ByteVector(check.begin(), check.end())), 0x906E);
    EXPECT_EQ(hdlcFcs(HELLO), 0xCEF7);
    EXPECT_EQ(hdlcFcs(ByteVector{}), 0x0000);
}

TEST(HdlcEncode, Frames) {
    struct Case {
        const char* name;
        ByteVector packet;
        ByteVector frame;
    };
    // Each packet is chosen so that a data or FCS byte is 0x7D or 0x7E. Such a byte goes out as 7D
    // followed by the byte XOR 0x20, so 0x7E becomes 7D 5E and 0x7D becomes 7D 5D. Every frame
    // must also decode back to its packet.
    const std::vector<Case> cases = {
        {"abc", ABC, ABC_FRAME},
        {"first hello", HELLO, HELLO_FRAME},
        {"flag and escape in data", bytes({0x7E, 0x7D, 0x41}),
         bytes({0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x41, 0x3E, 0x45, 0x7E})},
        {"FCS high byte is the escape", bytes({0x19}), bytes({0x7E, 0x19, 0x38, 0x7D, 0x5D, 0x7E})},
        {"FCS high byte is the flag", bytes({0x2A}), bytes({0x7E, 0x2A, 0x20, 0x7D, 0x5E, 0x7E})},
        {"FCS low byte is the flag", bytes({0x60}), bytes({0x7E, 0x60, 0x7D, 0x5E, 0x93, 0x7E})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hdlcEncode(c.packet), c.frame) << c.name;
        EXPECT_EQ(decodeAll(c.frame), std::vector<ByteVector>{c.packet}) << c.name;
    }
}

TEST(HdlcDecoder, Streams) {
    struct Case {
        const char* name;
        ByteVector input;
        std::vector<ByteVector> frames;
    };
    const ByteVector noise = bytes({0x01, 0x55, 0xAA, 0xFF, 0x00, 0x13});
    // A run between flags is delivered only if it is longer than the two FCS bytes and its FCS
    // checks. 7D followed by a flag decodes to the data byte 0x5E (0x7E XOR 0x20), so that flag
    // does not end the frame. For the same reason, a 7D at the end of the noise hides the hello's
    // opening flag, and the hello's bytes then fail the FCS together with the noise.
    const std::vector<Case> cases = {
        {"one frame", ABC_FRAME, {ABC}},
        {"only flags", bytes({0x7E, 0x7E, 0x7E}), {}},
        {"two bytes between flags", bytes({0x7E, 0x25, 0x9E, 0x7E}), {}},
        {"one byte and its FCS", bytes({0x7E, 0x5E, 0x83, 0x4B, 0x7E}), {bytes({0x5E})}},
        {"escape before flag is data",
         bytes({0x7E, 0x7D, 0x7E, 0x83, 0x4B, 0x7E}),
         {bytes({0x5E})}},
        {"two frames back to back", concat({ABC_FRAME, HELLO_FRAME}), {ABC, HELLO}},
        {"two frames sharing a flag",
         concat({ABC_FRAME, ByteVector(HELLO_FRAME.begin() + 1, HELLO_FRAME.end())}),
         {ABC, HELLO}},
        {"leading noise", concat({noise, ABC_FRAME}), {ABC}},
        {"noise between frames", concat({ABC_FRAME, noise, HELLO_FRAME}), {ABC, HELLO}},
        {"noise ending in escape swallows the next frame",
         concat({ABC_FRAME, noise, bytes({0x7D}), HELLO_FRAME}),
         {ABC}},
        {"frame without closing flag", ByteVector(ABC_FRAME.begin(), ABC_FRAME.end() - 1), {}},
        {"bad FCS", bytes({0x7E, 0x61, 0x62, 0x63, 0x25, 0x9F, 0x7E}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeAll(c.input), c.frames) << c.name;
    }
}

TEST(HdlcDecoder, EverySingleBitFlipIsRejected) {
    for (const ByteVector& good : {ABC_FRAME, HELLO_FRAME}) {
        // Only bytes between the flags are flipped. The ABC frame appended after each damaged copy
        // carries its own opening flag and must still come through, while nothing from the damaged
        // copy may.
        for (std::size_t i = 1; i + 1 < good.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                ByteVector input = good;
                input[i] ^= static_cast<uint8_t>(1 << bit);
                input.insert(input.end(), ABC_FRAME.begin(), ABC_FRAME.end());
                EXPECT_EQ(decodeAll(input), std::vector<ByteVector>{ABC})
                    << "byte " << i << " bit " << bit;
            }
        }
    }
}

TEST(HdlcDecoder, SplitReadsDeliverOnceComplete) {
    const ByteVector stream = concat({HELLO_FRAME, ABC_FRAME});
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        FrameSink sink;
        CHDLCDecoder decoder(1024, &sink);
        for (std::size_t i = 0; i < split; ++i) {
            decoder.putByte(stream[i]);
        }
        const std::size_t before = sink.frames.size();
        // HELLO_FRAME is 11 bytes and the stream is 18. Any split from 11 upward has already
        // delivered the hello, and only the full stream delivers both, because a frame goes out
        // when its closing flag arrives.
        EXPECT_EQ(before, split == stream.size()        ? 2u
                          : split >= HELLO_FRAME.size() ? 1u
                                                        : 0u)
            << split;
        for (std::size_t i = split; i < stream.size(); ++i) {
            decoder.putByte(stream[i]);
        }
        EXPECT_EQ(sink.frames, (std::vector<ByteVector>{HELLO, ABC})) << split;
    }
}

TEST(HdlcDecoder, CountsAndNullParser) {
    FrameSink sink;
    CHDLCDecoder decoder(1024, &sink);
    // Between the good frames, 01 02 03 fails the FCS, 01 alone is too short, and 7E 7E leaves
    // only empty runs.
    const ByteVector input = concat({ABC_FRAME, bytes({0x01, 0x02, 0x03, 0x7E}),
                                     bytes({0x01, 0x7E}), bytes({0x7E, 0x7E}), HELLO_FRAME});
    for (const uint8_t b : input) {
        decoder.putByte(b);
    }
    EXPECT_EQ(decoder.framesReceived(), 2u);
    EXPECT_EQ(decoder.framesDiscarded(), 2u);  // bad FCS and too short; empty runs are not counted

    // A decoder without a parser still decodes and counts frames.
    CHDLCDecoder silent(16, nullptr);
    for (const uint8_t b : ABC_FRAME) {
        silent.putByte(b);
    }
    EXPECT_EQ(silent.framesReceived(), 1u);
}

TEST(HdlcDecoder, CapsTheFrameInProgress) {
    // The longest run kept is HDLC_MAX_FRAME bytes, FCS included.
    ByteVector longest(HDLC_MAX_FRAME - 2, 0x11);
    // 0x11 needs no escaping, so the run is the payload plus two FCS bytes. That is exactly
    // HDLC_MAX_FRAME for longest, and one more for tooLong, which is dropped.
    ByteVector tooLong(HDLC_MAX_FRAME - 1, 0x11);
    EXPECT_EQ(decodeAll(hdlcEncode(longest)), std::vector<ByteVector>{longest});
    EXPECT_TRUE(decodeAll(hdlcEncode(tooLong)).empty());

    // A line that never sends a flag: memory stays bounded, and the decoder
    // picks up the next good frame.
    FrameSink sink;
    CHDLCDecoder decoder(1024, &sink);
    for (int i = 0; i < 100000; ++i) {
        // i % 0x70 stays within 0x00..0x6F and never hits 0x7D or 0x7E, so the 100000 bytes form
        // one run with no flag or escape.
        decoder.putByte(static_cast<uint8_t>(i % 0x70));
    }
    for (const uint8_t b : ABC_FRAME) {
        decoder.putByte(b);
    }
    EXPECT_EQ(sink.frames, std::vector<ByteVector>{ABC});
    EXPECT_GE(decoder.framesDiscarded(), 1u);
}

TEST(HdlcDecoder, RandomRoundTrip) {
    // With a fixed seed, every run sees the same 500 packets, from 1 to 300 bytes each.
    std::mt19937 random(12345);
    std::vector<ByteVector> packets;
    ByteVector stream;
    for (int i = 0; i < 500; ++i) {
        ByteVector packet(1 + random() % 300);
        for (auto& b : packet) {
            // Biased towards the special bytes.
            const uint32_t r = random();
            // r % 4 == 0 picks a special byte about a quarter of the time. Of those, r % 8 == 0
            // (about half) gives the flag and the rest give the escape.
            b = r % 4 == 0 ? (r % 8 == 0 ? HDLC_FLAG : HDLC_ESCAPE) : static_cast<uint8_t>(r >> 8);
        }
        const ByteVector frame = hdlcEncode(packet);
        stream.insert(stream.end(), frame.begin(), frame.end());
        packets.push_back(std::move(packet));
    }
    // The frames are concatenated, each with both of its flags, and must decode to the packets in
    // order.
    EXPECT_EQ(decodeAll(stream), packets);
}
