#pragma once

// tethra-sim: plays the manager device on a local UDP port or on a
// pseudo-terminal, driven by command-line options and by text commands on
// standard input or a UDP control port. One thread, one poll loop.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "link/hdlc.h"

namespace tethrasim {

using ArdoTethra::ByteVector;
using Clock = std::chrono::steady_clock;

// Notifications of one type sent on their own at a steady rate.
struct NotifyStream {
    uint8_t type = 0;
    double rate = 0;  // per second; 0 stops the stream
    bool unreliable = false;
    Clock::time_point next;  // when the next one is due
};

struct Settings {
    bool pty = false;
    uint16_t udpPort = 0;   // 0: pick a free one
    std::string linkPath;   // pty mode: keep this symlink pointing at the slave
    int controlPort = -1;   // -1: no control port; 0: pick a free one
    bool readStdin = true;  // unless standard input is /dev/null
    uint8_t version = 4;
    uint8_t helloCode = 0;
    uint8_t initialSeq = 0x40;
    std::vector<NotifyStream> streams;
    std::size_t padding = 0;
    int repeatMs = 500;
    int responseDelayMs = 0;
    int typeDelayMs[256];   // -1: use responseDelayMs
    int responseCode[256];  // -1: 0
    bool dropType[256] = {};
    bool silent = false;
    bool allSubscribed = false;
    int noisePeriodMs = 0;  // 0: no periodic noise
    unsigned wrongSeq = 0;
    std::string logFile;
    bool quiet = false;
    unsigned seed = 1;

    Settings();
};

// Packet types and bits the manager uses.
constexpr uint8_t CTRL_ACK = 0x01;
constexpr uint8_t CTRL_RELIABLE = 0x02;
constexpr uint8_t TYPE_HELLO = 1;
constexpr uint8_t TYPE_HELLO_RESPONSE = 2;
constexpr uint8_t TYPE_MGR_HELLO = 3;
constexpr uint8_t TYPE_NOTIFICATION = 20;
constexpr uint8_t TYPE_ECHO = 0x21;
constexpr uint8_t TYPE_SUBSCRIBE = 22;

class Simulator : public ArdoTethra::IHDLCParser {
  public:
    explicit Simulator(const Settings& settings);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the transport and the control inputs and prints where they are.
    void open();
    // Runs until "quit" or SIGTERM/SIGINT.
    void run();

    void handleFrame(const ByteVector& frame) override;
    // Executes one control command; returns "ok ..." or "error: ...".
    std::string control(const std::string& line);

  private:
    struct Delayed {
        Clock::time_point due;
        uint64_t order;
        ByteVector packet;
        bool operator>(const Delayed& o) const {
            return due != o.due ? due > o.due : order > o.order;
        }
    };
    struct Pending {
        uint8_t type;
        uint32_t counter;
    };

    void openPty();
    void closePty();
    void openUdp();
    void openControl();
    void readTransport();
    void readControl();
    void readStdin();
    void onPacket(const uint8_t* packet, std::size_t size);
    void onHello(const uint8_t* packet);
    void onCommand(const uint8_t* packet, std::size_t size);
    void onAck(uint8_t seq);
    void endSession();

    void runTimers(Clock::time_point now);
    void generate(NotifyStream& stream, Clock::time_point now);
    bool emitNotification(uint8_t type, bool unreliable);
    void sendReliableHead(Clock::time_point now);
    void sendPacket(uint8_t control, uint8_t type, uint8_t seq, const uint8_t* payload,
                    std::size_t length);
    void sendRaw(const ByteVector& packet);
    void writeLine(const uint8_t* bytes, std::size_t length);
    void flushOutput();
    void injectNoise(std::size_t count);
    void injectCorrupt(std::size_t count);
    bool subscribed(uint8_t type) const;
    bool sendsUnreliably(const NotifyStream& stream) const;
    Clock::time_point nextWake(Clock::time_point now) const;
    void logPacket(const char* direction, const uint8_t* bytes, std::size_t length);
    std::string stats() const;

    Settings s;
    std::mt19937 random;
    FILE* logSink = nullptr;  // standard error or the log file
    FILE* log = nullptr;      // logSink, or null while quiet
    Clock::time_point started;

    // transport
    int transportFd = -1;
    int slaveFd = -1;  // held open so that the master never reads a hang-up
    std::string slavePath;
    bool haveUdpPeer = false;
    sockaddr_in udpPeer{};
    bool hungUp = false;
    Clock::time_point hangupEnds;
    ByteVector output;  // pty bytes not yet taken by the line
    std::unique_ptr<ArdoTethra::CHDLCDecoder> decoder;

    // control inputs
    int controlFd = -1;
    bool stdinOpen = false;
    std::string stdinLine;

    // session
    bool sessionUp = false;
    uint8_t seq;
    uint32_t filter = 0;
    uint32_t unreliableMask = 0;
    uint32_t counters[256] = {};
    std::deque<Pending> reliable;
    bool outstanding = false;
    uint8_t outstandingSeq = 0;
    ByteVector outstandingPacket;
    Clock::time_point lastSent;
    std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>> delayed;
    uint64_t delayedOrder = 0;
    Clock::time_point nextNoise;

    // scratch
    ByteVector packet;
    ByteVector frame;
    std::vector<uint8_t> readBuffer;

    bool quit = false;

    // counters
    uint64_t hellos = 0, commands = 0, responses = 0, notifications = 0, reliableSent = 0,
             repeats = 0, acks = 0, strayAcks = 0, received = 0, ignored = 0, dropped = 0,
             hangups = 0;
};

}  // namespace tethrasim
