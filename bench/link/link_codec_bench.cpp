// Throughput of the manager link's codec: FCS, HDLC encoding, decoding, and
// decoding with packet dispatch (acknowledgements included), set against the
// serial line's 115200 baud (11520 bytes/s at 8N1).
//
//   link_codec_bench [seconds per case, default 0.3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "link/CBaseTorvelIO.h"
#include "link/hdlc.h"

using namespace ArdoTethra;
using Clock = std::chrono::steady_clock;

namespace {

// One byte at 8N1 takes 10 bit times (start, 8 data, stop), so 115200 baud carries 11520 bytes per
// second.
constexpr double LINE_BYTES_PER_SECOND = 115200.0 / 10.0;

// Frames delivered are only counted.
class CCountingSink : public IHDLCParser {
  public:
    // Counts frame bytes only so the decoder's output is consumed; the total is never printed.
    void handleFrame(const ByteVector& frame) override { bytes += frame.size(); }
    std::size_t bytes = 0;
};

// The link's own dispatch, with a line that swallows what is written.
class CBenchLink : public CBaseTorvelIO {
  protected:
    // Acknowledgements the link writes end here and cost nothing beyond building them.
    void writePacket(const ByteVector&) override {}
    void readData(const std::string&) override {}
};

// Receives the link's dispatched packets: completions are ignored and notification payload bytes
// are counted.
class CNullCallback : public ITorvelCallback {
  public:
    void commandComplete(int, int, int, const ByteVector&) override {}
    void handleNotif(int, const ByteVector& data) override { bytes += data.size(); }
    std::size_t bytes = 0;
};

// Runs `step` (which processes `bytesPerStep` bytes) for about `seconds`;
// returns bytes per second.
double measure(double seconds, std::size_t bytesPerStep, const std::function<void()>& step) {
    // One untimed call first, so first-use costs such as cache misses and lazy allocations stay
    // out of the timing.
    step();  // warm up
    std::size_t steps = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto now = start;
    do {
        // The clock is read once per 16 steps so that reading it adds little to short steps.
        for (int i = 0; i < 16; ++i) {
            step();
        }
        steps += 16;
        now = Clock::now();
    } while (now < end);
    // Rate equals steps times bytes per step over the elapsed time. For example, 1000 steps of
    // 65536 bytes in 0.3 s gives about 218 MB/s.
    return static_cast<double>(steps * bytesPerStep) /
           std::chrono::duration<double>(now - start).count();
}

void row(const std::string& name, double bytesPerSecond) {
    // Prints MB/s, ns per byte and the share of one core needed at line rate. At 11.52 MB/s, that
    // share is 100 × 11520 / 11520000 = 0.1%.
    std::printf("%-44s %10.1f %10.2f %12.4f%%\n", name.c_str(), bytesPerSecond / 1e6,
                1e9 / bytesPerSecond, 100.0 * LINE_BYTES_PER_SECOND / bytesPerSecond);
}

ByteVector randomBytes(std::mt19937& random, std::size_t n) {
    ByteVector out(n);
    for (auto& b : out) {
        // Keeps the low byte of each 32-bit draw.
        b = static_cast<uint8_t>(random());
    }
    return out;
}

// A reliable notification of `size` bytes in all, with random data.
ByteVector notification(std::mt19937& random, std::size_t size, uint8_t seq) {
    ByteVector p = randomBytes(random, size);
    // The first four bytes are overwritten with a packet header, so `size` must be at least 4. The
    // length byte is taken modulo 256.
    p[0] = CTRL_RELIABLE;
    p[1] = NOTIFICATION;
    p[2] = seq;
    p[3] = static_cast<uint8_t>(size - TorvelPacket::HEADER_SIZE);
    return p;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A missing argument gives 0.3 s per case; an unparsable one gives 0, which still runs at
    // least one batch of 16 steps.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
    // A fixed seed makes every run build the same data and packets.
    std::mt19937 random(7);

    std::printf(
        "Manager link codec: throughput, cost per byte, and share of one core at the\n"
        "serial line's full rate (%.0f bytes/s)\n\n",
        LINE_BYTES_PER_SECOND);
    std::printf("%-44s %10s %10s %13s\n", "case", "MB/s", "ns/byte", "core at line");

    {
        const ByteVector data = randomBytes(random, 64 * 1024);
        // Volatile, and XORed with each result, so the compiler cannot drop the FCS call as
        // unused.
        volatile uint16_t sink = 0;
        row("FCS-16, table-driven",
            measure(seconds, data.size(), [&] { sink = sink ^ hdlcFcs(data); }));
    }

    // Sizes are whole packets, header included, and each step encodes one of 64 prepared packets
    // in turn.
    for (const std::size_t size : {8u, 36u, 132u, 259u}) {
        std::vector<ByteVector> packets;
        for (int i = 0; i < 64; ++i) {
            packets.push_back(notification(random, size, static_cast<uint8_t>(i)));
        }
        ByteVector frame;
        // Reserved once and cleared every step, so no step pays for growing the buffer.
        frame.reserve(1024);
        std::size_t next = 0;
        row("encode, " + std::to_string(size) + "-byte packets", measure(seconds, size, [&] {
                frame.clear();
                const ByteVector& p = packets[next++ % packets.size()];
                hdlcEncodeInto(p.data(), p.size(), frame);
            }));
    }
    {
        // Every byte equals the flag, so each needs escaping and the encoded frame is about twice
        // the input length.
        const ByteVector worst(259, HDLC_FLAG);
        ByteVector frame;
        frame.reserve(1024);
        row("encode, 259 bytes all escaped (worst case)", measure(seconds, worst.size(), [&] {
                frame.clear();
                hdlcEncodeInto(worst.data(), worst.size(), frame);
            }));
    }

    for (const std::size_t size : {8u, 36u, 132u, 259u}) {
        // About 256 KB of line bytes, frames back to back.
        ByteVector stream;
        // Encoded frames are appended back to back until the stream reaches 256 KiB. Throughput is
        // counted in these line bytes, escapes and framing included.
        for (int i = 0; stream.size() < 256 * 1024; ++i) {
            hdlcEncodeInto(notification(random, size, static_cast<uint8_t>(i)).data(), size,
                           stream);
        }
        CCountingSink sink;
        CHDLCDecoder decoder(HDLC_MAX_FRAME, &sink);
        row("decode, " + std::to_string(size) + "-byte packets (line bytes)",
            measure(seconds, stream.size(), [&] {
                // Each step feeds the whole stream one byte at a time; the decoder's state carries
                // over from one step to the next.
                for (const uint8_t b : stream) {
                    decoder.putByte(b);
                }
            }));

        // The whole receive path short of the read: decode, dispatch, acknowledge.
        CBenchLink link;
        CNullCallback callback;
        link.setCallback(&callback);
        // The link itself is the decoder's frame handler, so every decoded frame goes through its
        // dispatch to the callback.
        CHDLCDecoder linkDecoder(HDLC_MAX_FRAME, &link);
        row("decode+dispatch+ack, " + std::to_string(size) + "-byte notifications",
            measure(seconds, stream.size(), [&] {
                for (const uint8_t b : stream) {
                    linkDecoder.putByte(b);
                }
            }));
    }
    return 0;
}
