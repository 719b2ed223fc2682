#pragma once

// The benchmark's peers: a client of the daemon, a set of many clients
// driven by one epoll loop, and clients that talk to the simulator without
// the daemon (packets over UDP, or HDLC over a TCP port forwarded to the
// simulator's pseudo-terminal). All wait with deadlines and throw on failure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/hdlc.h"
#include "types.h"

namespace bench {

using ArdoTethra::ByteVector;
using Clock = std::chrono::steady_clock;

// The manager's echo command: answered with its own payload.
constexpr uint8_t ECHO_TYPE = 0x21;
constexpr uint8_t SUBSCRIBE_TYPE = 22;
constexpr uint8_t NOTIFICATION_TYPE = 20;

// A subscribe command's payload: `type` selected, sent unreliably on the link.
ByteVector subscribePayload(uint8_t type);

// One authenticated connection to the daemon, blocking, TCP_NODELAY.
class DaemonClient {
  public:
    // Throws when the connection or the hello fails.
    explicit DaemonClient(uint16_t port);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    // Sends a command and returns the answer's code; the data is in `data`.
    // Notifications that arrive meanwhile are skipped.
    uint8_t command(uint8_t type, const ByteVector& payload, ByteVector& data);

  private:
    // The next frame's type, code and data.
    void readFrame(uint8_t& type, uint8_t& code, ByteVector& data);
    void fill();

    int fd = -1;
    ByteVector in;
    std::size_t inStart = 0;
};

// Packets to the simulator over UDP: prefix byte 0x00, then the packet.
class DirectUdpClient {
  public:
    explicit DirectUdpClient(uint16_t simPort);
    ~DirectUdpClient();
    DirectUdpClient(const DirectUdpClient&) = delete;
    DirectUdpClient& operator=(const DirectUdpClient&) = delete;

    // One echo command and its response; throws after a second without one.
    void echo(uint8_t seq, const ByteVector& payload);

  private:
    int fd = -1;
    ByteVector datagram;
};

// The simulator's control port: one text command per datagram, answered to
// the sender.
class SimControl {
  public:
    explicit SimControl(uint16_t controlPort);
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    std::string ask(const std::string& command);

  private:
    int fd = -1;
};

// HDLC frames to the simulator through a TCP port that forwards its
// pseudo-terminal byte for byte.
class HdlcTcpClient : private ArdoTethra::IHDLCParser {
  public:
    explicit HdlcTcpClient(uint16_t port);
    ~HdlcTcpClient();
    HdlcTcpClient(const HdlcTcpClient&) = delete;
    HdlcTcpClient& operator=(const HdlcTcpClient&) = delete;

    void echo(uint8_t seq, const ByteVector& payload);

  private:
    void handleFrame(const ByteVector& frame) override;

    int fd = -1;
    ArdoTethra::CHDLCDecoder decoder;
    ByteVector packet;
    ByteVector line;
    bool answered = false;
    uint8_t expectedSeq = 0;
};

// Many non-blocking connections to the daemon driven by one epoll loop, so
// that the benchmark's own side costs little CPU.
class ClientSet {
  public:
    ClientSet(uint16_t port, std::size_t count);
    ~ClientSet();
    ClientSet(const ClientSet&) = delete;
    ClientSet& operator=(const ClientSet&) = delete;

    std::size_t size() const { return clients.size(); }
    // Every client subscribes to `type` (unreliable on the link); returns
    // when all are answered.
    void subscribeAll(uint8_t type);
    // Each client keeps one echo command outstanding for `duration`;
    // returns the number of answers received in that time.
    uint64_t commandFlood(std::chrono::duration<double> duration);
    // Reads for `duration`; returns the notifications received in that time.
    uint64_t countNotifications(std::chrono::duration<double> duration);

  private:
    struct Client;
    // Runs the loop until `done` or the deadline; throws at the deadline
    // when `mustFinish`.
    template <class Done>
    void run(Clock::time_point deadline, bool mustFinish, Done done);
    void handle(Client& client);
    void send(Client& client, uint8_t type, const ByteVector& payload);

    int epollFd = -1;
    std::vector<std::unique_ptr<Client>> clients;
    std::size_t helloDone = 0;
    std::size_t answers = 0;  // command answers since the counter was reset
    uint64_t notifications = 0;
    bool flooding = false;
};

}  // namespace bench
