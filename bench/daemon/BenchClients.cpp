/*
 * Clients that load and time the daemon and the simulator from a benchmark. DaemonClient is one
 * blocking connection that says hello in its constructor and then runs commands one at a time.
 * DirectUdpClient and HdlcTcpClient send echo commands straight to the simulator, over UDP
 * datagrams or HDLC-encoded bytes over TCP. SimControl sends text commands to the simulator's
 * control port. ClientSet drives many non-blocking daemon connections from one epoll loop: its
 * constructor connects and authenticates all of them, after which subscribeAll, commandFlood and
 * countNotifications run phases. The daemon's frames are parsed by frameLength, and every hello is
 * built by helloFrame.
 */
#include "BenchClients.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "clients/ClientProtocol.h"
#include "options.h"

namespace bench {

using namespace ArdoTethra;

namespace {

// The first byte of every hello payload, followed by the token.
constexpr uint8_t PROTOCOL_VERSION = 4;
// Control byte of the echo commands sent to the simulator.
constexpr uint8_t CTRL_RELIABLE = 0x02;
// The echo readers accept only answers that carry this control byte.
constexpr uint8_t CTRL_RESPONSE = 0x03;  // acknowledgement + reliable
// Hellos in flight at once while a ClientSet connects, so that the daemon's
// accept queue and its authentication time-out are never at risk.
constexpr std::size_t CONNECT_BATCH = 50;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int connectTcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is read before close, so the message still shows why connect or socket failed.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 reason);
    }
    // Disables Nagle's algorithm, so small request frames are sent at once instead of being held
    // back for coalescing.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void setReceiveLimit(int fd, int seconds) {
    // Blocking recv calls on this socket fail after `seconds`, and fill, ask and echo turn that
    // failure into a "no answer" exception instead of hanging.
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void writeAll(int fd, const ByteVector& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE rather than SIGPIPE; the loop resumes after
        // partial sends.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte send also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

ByteVector requestFrame(uint8_t type, const ByteVector& payload) {
    ClientMessage message;
    message.type = type;
    message.payload = payload;
    return encodeClientFrame(encodeClientMessage(message));
}

ByteVector helloFrame() {
    ByteVector payload{PROTOCOL_VERSION};
    const AuthToken token = Configuration::defaultToken();
    payload.insert(payload.end(), token.begin(), token.end());
    return requestFrame(CLIENT_HELLO, payload);
}

// Length of the complete daemon frame at `p` (`available` bytes), 0 while
// incomplete. The daemon's frames always start with the sync.
std::size_t frameLength(const uint8_t* p, std::size_t available) {
    if (available < CLIENT_FRAME_HEADER_SIZE) {
        return 0;
    }
    if (std::memcmp(p, CLIENT_FRAME_SYNC.data(), CLIENT_FRAME_SYNC.size()) != 0) {
        throw std::runtime_error("daemon frame without sync");
    }
    // Bytes 4 and 5 hold the body length big-endian; for example, 0x01 0x02 means 258 body bytes.
    const std::size_t body = (std::size_t(p[4]) << 8) | p[5];
    // The body must reach the code byte, because readers take the type at offset 8, the code at 9
    // and the data from 10.
    if (body < CLIENT_BODY_HEADER_SIZE + 1) {
        throw std::runtime_error("daemon frame without code");
    }
    const std::size_t total = CLIENT_FRAME_HEADER_SIZE + body;
    return available >= total ? total : 0;
}

}  // namespace

// Two big-endian 32-bit masks, each with only bit `type` set; for example, type 9 gives 00 00 02
// 00 twice.
ByteVector subscribePayload(uint8_t type) {
    const uint32_t bit = 1u << type;
    ByteVector payload;
    for (int mask = 0; mask < 2; ++mask) {  // filter, then the same bit as unreliable
        for (int shift = 24; shift >= 0; shift -= 8) {
            payload.push_back(static_cast<uint8_t>(bit >> shift));
        }
    }
    return payload;
}

// ---------------------------------------------------------------- DaemonClient

DaemonClient::DaemonClient(uint16_t port) : fd(connectTcp(port)) {
    setReceiveLimit(fd, 5);
    try {
        writeAll(fd, helloFrame());
        uint8_t type = 0;
        uint8_t code = 0;
        ByteVector data;
        // Any failure in here closes fd, because the destructor does not run when a constructor
        // throws.
        readFrame(type, code, data);
        if (type != CLIENT_HELLO || code != HELLO_OK) {
            throw std::runtime_error("hello refused, result " + std::to_string(code));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
}

DaemonClient::~DaemonClient() {
    ::close(fd);
}

// Answers of other types, such as notifications, are skipped until one matches `type`; `data` ends
// up holding that answer's data.
uint8_t DaemonClient::command(uint8_t type, const ByteVector& payload, ByteVector& data) {
    writeAll(fd, requestFrame(type, payload));
    for (;;) {
        uint8_t answerType = 0;
        uint8_t code = 0;
        readFrame(answerType, code, data);
        if (answerType == type) {
            return code;
        }
    }
}

void DaemonClient::readFrame(uint8_t& type, uint8_t& code, ByteVector& data) {
    std::size_t length = 0;
    // Consumed frames advance inStart instead of being erased, and the buffer is emptied only once
    // everything in it has been read.
    while ((length = frameLength(in.data() + inStart, in.size() - inStart)) == 0) {
        fill();
    }
    const uint8_t* frame = in.data() + inStart;
    type = frame[8];
    code = frame[9];
    data.assign(frame + 10, frame + length);
    inStart += length;
    if (inStart == in.size()) {
        in.clear();
        inStart = 0;
    }
}

void DaemonClient::fill() {
    uint8_t buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // n == 0 means an orderly close; n < 0 here is normally the SO_RCVTIMEO time-out.
    if (n <= 0) {
        throw std::runtime_error(n == 0 ? "the daemon closed the connection"
                                        : "no answer from the daemon");
    }
    in.insert(in.end(), buffer, buffer + n);
}

// ---------------------------------------------------------------- DirectUdpClient

DirectUdpClient::DirectUdpClient(uint16_t simPort)
    : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopback(simPort);
    // A connected datagram socket needs no address on send and receives only from the simulator's
    // port.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot open the UDP socket");
    }
    setReceiveLimit(fd, 1);
}

DirectUdpClient::~DirectUdpClient() {
    ::close(fd);
}

void DirectUdpClient::echo(uint8_t seq, const ByteVector& payload) {
    // Datagram: a zero byte, control, type, sequence number, a one-byte payload length, then the
    // payload.
    datagram.assign({0x00, CTRL_RELIABLE, ECHO_TYPE, seq, static_cast<uint8_t>(payload.size())});
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    if (::send(fd, datagram.data(), datagram.size(), 0) < 0) {
        throw std::runtime_error("UDP send failed");
    }
    uint8_t answer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        if (n < 0) {
            throw std::runtime_error("no answer from the simulator over UDP");
        }
        // A late answer to an earlier command is skipped by its sequence number.
        if (n >= 6 && answer[1] == CTRL_RESPONSE && answer[2] == ECHO_TYPE && answer[3] == seq) {
            return;
        }
    }
}

// ---------------------------------------------------------------- SimControl

SimControl::SimControl(uint16_t controlPort) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = loopback(controlPort);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot open the control socket");
    }
    setReceiveLimit(fd, 5);
}

SimControl::~SimControl() {
    ::close(fd);
}

// Each command goes out as one datagram and its answer is read as one datagram of at most 1024
// bytes.
std::string SimControl::ask(const std::string& command) {
    if (::send(fd, command.data(), command.size(), 0) < 0) {
        throw std::runtime_error("control send failed");
    }
    char answer[1024];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n <= 0) {
        throw std::runtime_error("tethra-sim did not answer '" + command + "'");
    }
    return std::string(answer, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- HdlcTcpClient

HdlcTcpClient::HdlcTcpClient(uint16_t port) : fd(connectTcp(port)), decoder(HDLC_MAX_FRAME, this) {
    setReceiveLimit(fd, 1);
}

HdlcTcpClient::~HdlcTcpClient() {
    ::close(fd);
}

void HdlcTcpClient::echo(uint8_t seq, const ByteVector& payload) {
    // The same layout as the UDP datagram without its leading zero byte, sent as an HDLC-encoded
    // line.
    packet.assign({CTRL_RELIABLE, ECHO_TYPE, seq, static_cast<uint8_t>(payload.size())});
    packet.insert(packet.end(), payload.begin(), payload.end());
    line.clear();
    hdlcEncodeInto(packet.data(), packet.size(), line);
    writeAll(fd, line);
    // The decoder, which was given this object in the constructor, sets `answered` through
    // handleFrame once the matching echo is decoded.
    answered = false;
    expectedSeq = seq;
    uint8_t buffer[1024];
    while (!answered) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            throw std::runtime_error("no answer from the simulator through the TCP port");
        }
        for (ssize_t i = 0; i < n; ++i) {
            decoder.putByte(buffer[i]);
        }
    }
}

void HdlcTcpClient::handleFrame(const ByteVector& frame) {
    // Only the response to the current sequence number ends the wait.
    if (frame.size() >= 5 && frame[0] == CTRL_RESPONSE && frame[1] == ECHO_TYPE &&
        frame[2] == expectedSeq) {
        answered = true;
    }
}

// ---------------------------------------------------------------- ClientSet

struct ClientSet::Client {
    int fd = -1;
    ByteVector in;
    // Stays true during a flood, because every answer triggers the next command.
    bool waiting = false;  // an echo command is outstanding
};

ClientSet::ClientSet(uint16_t port, std::size_t count) : epollFd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd < 0) {
        throw std::runtime_error("epoll_create1 failed");
    }
    const ByteVector hello = helloFrame();
    while (clients.size() < count) {
        // Connects in batches; for example, a count of 120 gives 50, 50 and 20, and each batch's
        // hellos must all be accepted within 10 s.
        const std::size_t batchEnd = std::min(count, clients.size() + CONNECT_BATCH);
        while (clients.size() < batchEnd) {
            auto client = std::make_unique<Client>();
            client->fd = connectTcp(port);
            writeAll(client->fd, hello);
            ::fcntl(client->fd, F_SETFL, ::fcntl(client->fd, F_GETFL) | O_NONBLOCK);
            epoll_event event{};
            event.events = EPOLLIN;
            // The epoll event points at the heap Client, which keeps its address when the vector
            // grows.
            event.data.ptr = client.get();
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, client->fd, &event);
            clients.push_back(std::move(client));
        }
        run(Clock::now() + std::chrono::seconds(10), true,
            [&] { return helloDone == clients.size(); });
    }
}

ClientSet::~ClientSet() {
    for (auto& client : clients) {
        ::close(client->fd);
    }
    ::close(epollFd);
}

void ClientSet::subscribeAll(uint8_t type) {
    answers = 0;
    for (auto& client : clients) {
        // Every subscribe answer adds to `answers`, and the wait ends once there is one per
        // client.
        send(*client, SUBSCRIBE_TYPE, subscribePayload(type));
    }
    run(Clock::now() + std::chrono::seconds(10), true, [&] { return answers == clients.size(); });
}

uint64_t ClientSet::commandFlood(std::chrono::duration<double> duration) {
    const ByteVector payload(8, 0x5A);
    flooding = true;
    answers = 0;
    for (auto& client : clients) {
        // Each client keeps exactly one echo outstanding, and handle sends the next one as each
        // answer arrives.
        client->waiting = true;
        send(*client, ECHO_TYPE, payload);
    }
    const auto start = Clock::now();
    run(start + std::chrono::duration_cast<Clock::duration>(duration), false, [] { return false; });
    // Only the answers counted within the duration are reported; the drain that follows is not
    // counted.
    const uint64_t done = answers;
    // Let the commands in flight finish so that the next phase starts clean.
    flooding = false;
    run(Clock::now() + std::chrono::seconds(10), true, [&] {
        for (auto& client : clients) {
            if (client->waiting) {
                return false;
            }
        }
        return true;
    });
    return done;
}

uint64_t ClientSet::countNotifications(std::chrono::duration<double> duration) {
    notifications = 0;
    run(Clock::now() + std::chrono::duration_cast<Clock::duration>(duration), false,
        [] { return false; });
    return notifications;
}

template <class Done>
void ClientSet::run(Clock::time_point deadline, bool mustFinish, Done done) {
    epoll_event events[64];
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Past the deadline, a phase that must finish throws, while a timed phase simply ends.
        if (left.count() < 0) {
            if (mustFinish) {
                throw std::runtime_error("the daemon did not answer all clients in time");
            }
            return;
        }
        // The extra millisecond keeps a remainder under 1 ms from becoming a zero time-out that
        // would busy-poll.
        const int n = ::epoll_wait(epollFd, events, 64, static_cast<int>(left.count()) + 1);
        for (int i = 0; i < n; ++i) {
            handle(*static_cast<Client*>(events[i].data.ptr));
        }
    }
}

void ClientSet::handle(Client& client) {
    uint8_t buffer[65536];
    for (;;) {
        // Reads until EAGAIN, so everything pending is consumed per event.
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A closed connection fails the whole benchmark.
        if (n <= 0) {
            throw std::runtime_error("the daemon closed a client's connection");
        }
        client.in.insert(client.in.end(), buffer, buffer + n);
        std::size_t at = 0;
        std::size_t length = 0;
        while ((length = frameLength(client.in.data() + at, client.in.size() - at)) != 0) {
            const uint8_t type = client.in[at + 8];
            const uint8_t code = client.in[at + 9];
            at += length;
            if (type == NOTIFICATION_TYPE) {
                ++notifications;
            } else if (type == CLIENT_HELLO) {
                if (code != HELLO_OK) {
                    throw std::runtime_error("hello refused, result " + std::to_string(code));
                }
                ++helloDone;
            } else if (type == ECHO_TYPE) {
                ++answers;
                // Outside a flood the answer clears `waiting`, which is what lets commandFlood's
                // drain finish.
                client.waiting = flooding;
                if (flooding) {
                    send(client, ECHO_TYPE, ByteVector(8, 0x5A));
                }
            } else if (type == SUBSCRIBE_TYPE) {
                ++answers;
            }
        }
        // Only complete frames are removed; a partial frame stays at the front for the next read.
        client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

void ClientSet::send(Client& client, uint8_t type, const ByteVector& payload) {
    // Requests are small and each client has at most one outstanding: the
    // socket's buffer always takes the whole frame.
    const ByteVector frame = requestFrame(type, payload);
    // A single non-blocking send; a short write throws instead of being retried.
    const ssize_t n = ::send(client.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(frame.size())) {
        throw std::runtime_error("a client's request did not fit its socket buffer");
    }
}

}  // namespace bench
