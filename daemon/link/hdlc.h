#pragma once

// Byte-stuffed HDLC-like framing with FCS-16 (RFC 1662), as used on the
// serial line to the manager. Only 0x7E and 0x7D are special; there is no
// address or control field and no escaping of control characters. The codec
// does no I/O: bytes in, frames out.

#include <cstddef>
#include <cstdint>

#include "IHDLCParser.h"
#include "types.h"

namespace ArdoTethra {

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESCAPE = 0x7D;
constexpr uint8_t HDLC_ESCAPE_MASK = 0x20;
constexpr uint16_t HDLC_FCS_INIT = 0xFFFF;
// Running FCS over an intact frame's bytes and its two FCS bytes.
constexpr uint16_t HDLC_FCS_GOOD = 0xF0B8;
// Longest frame in progress the decoder keeps (unstuffed, FCS included). A
// valid packet with its FCS is at most 4 + 255 + 2 bytes.
constexpr std::size_t HDLC_MAX_FRAME = 1024;

// The FCS-16 table of RFC 1662 (polynomial x^16 + x^12 + x^5 + 1, bits
// processed least significant first).
extern const uint16_t HDLC_FCS_TABLE[256];

inline uint16_t hdlcFcsStep(uint16_t fcs, uint8_t byte) {
    return static_cast<uint16_t>((fcs >> 8) ^ HDLC_FCS_TABLE[(fcs ^ byte) & 0xFF]);
}

// FCS of the bytes, already complemented: its low byte goes on the line first.
uint16_t hdlcFcs(const ByteVector& bytes);

// The complete frame for one packet: flag, stuffed packet, stuffed FCS
// (low byte first), flag.
ByteVector hdlcEncode(const ByteVector& packet);

// Appends the frame for `length` bytes at `packet` to `out`; hdlcEncode
// without the allocation, for writers that reuse a buffer.
void hdlcEncodeInto(const uint8_t* packet, std::size_t length, ByteVector& out);

// Finds frames in a byte stream and hands every intact one to its parser.
// Used by one thread only; takes no lock.
class CHDLCDecoder {
  public:
    // `reserve` bytes of buffer are allocated once and reused for every frame.
    CHDLCDecoder(std::size_t reserve, IHDLCParser* parser);
    virtual ~CHDLCDecoder() = default;

    // Consumes one received byte; may call parser->handleFrame before it returns.
    virtual void putByte(uint8_t c);
    // Forgets the frame in progress.
    virtual void reset();

    // Frames delivered to the parser, and runs between flags thrown away
    // (bad FCS, too short, or longer than HDLC_MAX_FRAME). The empty run
    // between two adjacent flags is neither.
    uint64_t framesReceived() const { return received; }
    uint64_t framesDiscarded() const { return discarded; }

  private:
    enum State { Normal, Escaped, Discarding };

    void append(uint8_t c);
    void endFrame();

    IHDLCParser* parser;
    int state = Normal;
    ByteVector buffer;
    uint32_t fcs = HDLC_FCS_INIT;
    uint64_t received = 0;
    uint64_t discarded = 0;
};

}  // namespace ArdoTethra
