/*
 * Plays the device end of a link that the daemon talks to, over a pseudo-terminal with HDLC
 * framing or over loopback UDP, so that link behaviour can be exercised and faults injected. The
 * caller constructs a Simulator, calls open() to create the transport and control endpoints and
 * print their addresses, then calls run(), which loops until quit or SIGTERM/SIGINT. Each pass of
 * run() first fires due timers (delayed responses, notification streams, reliable repeats, noise),
 * then ppolls the transport, control socket and stdin until the next wake. Incoming bytes go
 * through onPacket to the hello, acknowledgement and command handlers, which share the session,
 * subscription and reliable-queue state. Text commands from the control port or stdin change the
 * same state in place.
 */
#include "Simulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tethrasim {

namespace {

// Written only by the signal handler and read by the run loop condition; volatile sig_atomic_t is
// the type a handler may store to.
volatile sig_atomic_t stopSignal = 0;
void onSignal(int) {
    stopSignal = 1;
}

// Longest pty output kept while the line does not take it.
constexpr std::size_t OUTPUT_LIMIT = 1 << 20;
// Reliable notifications waiting for their turn; past this, generation pauses.
constexpr std::size_t RELIABLE_QUEUE_LIMIT = 4096;
// Notifications a stream may catch up in one wake before it drops its backlog.
constexpr int CATCH_UP_LIMIT = 256;

// Appends strerror(errno), so it must be built while errno still holds the failing call's code.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int udpSocket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw systemError("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw systemError("bind 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

// Reads the port actually bound, so that an ephemeral port chosen for port 0 can be printed for
// the caller to use.
uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Flushes after every line so that a parent reading stdout through a pipe sees "ready", "pty ..."
// and the control answers at once rather than when the buffer fills.
void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The empty check is needed because strtol on "" leaves end at the start, where *end is '\0', and
// would accept it as 0. Base 0 takes "21", "0x15" and "025" alike; the range is inclusive.
bool parseNumber(const std::string& text, long min, long max, long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

// -1 marks an entry as unset: onCommand then falls back to the global response delay and to
// response code 0.
Settings::Settings() {
    std::fill(std::begin(typeDelayMs), std::end(typeDelayMs), -1);
    std::fill(std::begin(responseCode), std::end(responseCode), -1);
}

// readBuffer is large enough for any single datagram. The decoder is built with this object and
// the maximum HDLC frame size; the scratch buffers are reserved once to avoid regrowth per packet.
Simulator::Simulator(const Settings& settings)
    : s(settings), random(settings.seed), seq(settings.initialSeq), readBuffer(65536) {
    packet.reserve(1024);
    frame.reserve(2048);
    output.reserve(4096);
    decoder.reset(new ArdoTethra::CHDLCDecoder(ArdoTethra::HDLC_MAX_FRAME, this));
}

// In UDP mode closePty returns at once, so the transport socket is closed here; in pty mode
// closePty has already set transportFd to -1. The log sink is closed only when it is a file opened
// by open().
Simulator::~Simulator() {
    closePty();
    if (transportFd >= 0) {
        ::close(transportFd);
    }
    if (controlFd >= 0) {
        ::close(controlFd);
    }
    if (!s.linkPath.empty()) {
        ::unlink(s.linkPath.c_str());
    }
    if (logSink && logSink != stderr) {
        std::fclose(logSink);
    }
}

// The log file is opened before any endpoint, so a bad log path fails before sockets or ptys
// exist. "ready" is printed last, after the pty or udp line and the control line, so a reader can
// wait for it.
void Simulator::open() {
    started = Clock::now();
    logSink = stderr;
    if (!s.logFile.empty()) {
        logSink = std::fopen(s.logFile.c_str(), "a");
        if (!logSink) {
            throw systemError("log file " + s.logFile);
        }
    }
    // Line buffering makes each logPacket line reach the file as soon as it is written.
    setvbuf(logSink, nullptr, _IOLBF, 0);
    // logSink is kept apart from log so that "quiet off" can restore logging after "quiet on"
    // cleared it.
    log = s.quiet ? nullptr : logSink;
    if (s.pty) {
        openPty();
    } else {
        openUdp();
    }
    openControl();
    // Stdin is polled only when fd 0 is not /dev/null, compared by device number; otherwise it
    // stays out of the poll set from the start.
    if (s.readStdin) {
        struct stat in {};
        struct stat null {};
        stdinOpen = ::fstat(0, &in) == 0 && !(::stat("/dev/null", &null) == 0 &&
                                              S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev);
    }
    for (auto& stream : s.streams) {
        stream.next = started;
    }
    // The first noise is due one period after start; with a period of 0, runTimers and nextWake
    // ignore nextNoise.
    nextNoise = started + std::chrono::milliseconds(s.noisePeriodMs);
    printLine("ready");
}

// Raw mode keeps the line discipline from echoing or translating bytes. The master is made
// non-blocking for the poll loop; the slave is held open here as well. Output and decoder are
// reset so that a new pty, as after a hangup, starts with no half-sent or half-decoded frame.
void Simulator::openPty() {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        throw systemError("openpty");
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    transportFd = master;
    slaveFd = slave;
    slavePath = name;
    output.clear();
    decoder->reset();
    // The temporary name is removed first because symlink fails when the name already exists.
    if (!s.linkPath.empty()) {
        // Replace the link in one step, so that an opener never sees it missing.
        const std::string temporary = s.linkPath + ".new";
        ::unlink(temporary.c_str());
        if (::symlink(slavePath.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), s.linkPath.c_str()) != 0) {
            throw systemError("symlink " + s.linkPath);
        }
    }
    // Printed for every pty opened, including each one reopened after a hangup, which has a new
    // name.
    printLine("pty " + slavePath);
}

// Only pty mode owns these descriptors here; each is set to -1 after closing so a later close is
// not repeated.
void Simulator::closePty() {
    if (!s.pty) {
        return;
    }
    if (transportFd >= 0) {
        ::close(transportFd);
        transportFd = -1;
    }
    if (slaveFd >= 0) {
        ::close(slaveFd);
        slaveFd = -1;
    }
}

void Simulator::openUdp() {
    transportFd = udpSocket(s.udpPort);
    printLine("udp 127.0.0.1 " + std::to_string(boundPort(transportFd)));
}

// A negative control port disables the control socket; 0 gets a kernel-chosen port.
void Simulator::openControl() {
    if (s.controlPort < 0) {
        return;
    }
    controlFd = udpSocket(static_cast<uint16_t>(s.controlPort));
    printLine("control 127.0.0.1 " + std::to_string(boundPort(controlFd)));
}

// Handlers are installed before blocking the signals; SIGPIPE is ignored so a failed write returns
// an error instead of ending the process.
void Simulator::run() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The signals are delivered only inside ppoll, so a stop is never missed
    // between the check and the wait.
    sigset_t blocked;
    sigset_t waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // The previous mask is saved into `waiting`, which, with SIGTERM and SIGINT removed, is the
    // mask ppoll runs under.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    while (!quit && !stopSignal) {
        const Clock::time_point now = Clock::now();
        // Timers run first on each pass, so anything due is sent before the next wait is computed.
        runTimers(now);
        // POLLOUT is asked for only while output is pending; a pty master is nearly always
        // writable, and asking every time would make ppoll return at once in a busy loop.
        pollfd fds[3];
        int count = 0;
        int transportIndex = -1, controlIndex = -1, stdinIndex = -1;
        if (transportFd >= 0) {
            transportIndex = count;
            fds[count++] = {transportFd,
                            static_cast<short>(POLLIN | (output.empty() ? 0 : POLLOUT)), 0};
        }
        if (controlFd >= 0) {
            controlIndex = count;
            fds[count++] = {controlFd, POLLIN, 0};
        }
        if (stdinOpen) {
            stdinIndex = count;
            fds[count++] = {0, POLLIN, 0};
        }
        // Clamped at zero when the wake time has passed. nextWake is at most one second ahead, so
        // the loop passes at least once per second; with a stream due in 20 ms the timeout is 20
        // ms.
        const auto wait = std::max(Clock::duration::zero(), nextWake(now) - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // A signal interrupts ppoll with -1, and a time-out returns 0; both go back to the loop
        // condition, which sees stopSignal, or to runTimers.
        const int ready = ::ppoll(fds, static_cast<nfds_t>(count), &timeout, &waiting);
        if (ready <= 0) {
            continue;
        }
        // Pending output is written before reading; POLLERR and POLLHUP are handed to
        // readTransport, whose read then returns 0 or -1 and stops.
        if (transportIndex >= 0 && fds[transportIndex].revents) {
            if (fds[transportIndex].revents & POLLOUT) {
                flushOutput();
            }
            if (fds[transportIndex].revents & (POLLIN | POLLERR | POLLHUP)) {
                readTransport();
            }
        }
        if (controlIndex >= 0 && fds[controlIndex].revents) {
            readControl();
        }
        if (stdinIndex >= 0 && fds[stdinIndex].revents) {
            readStdin();
        }
    }
}

// ---------------------------------------------------------------- input

void Simulator::readTransport() {
    // At most 16 reads per wake so a busy line cannot starve the control socket and stdin; every
    // byte goes to the decoder, which assembles frames.
    if (s.pty) {
        for (int rounds = 0; rounds < 16 && transportFd >= 0; ++rounds) {
            const ssize_t n = ::read(transportFd, readBuffer.data(), readBuffer.size());
            if (n <= 0) {
                return;  // EAGAIN; EIO cannot happen while we hold the slave open
            }
            for (ssize_t i = 0; i < n; ++i) {
                decoder->putByte(readBuffer[static_cast<std::size_t>(i)]);
            }
        }
        return;
    }
    // At most 64 datagrams per wake. Only loopback senders are accepted, and the latest sender
    // becomes the peer for all output, including notifications.
    for (int rounds = 0; rounds < 64; ++rounds) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(transportFd, readBuffer.data(), readBuffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return;
        }
        if (n == 0 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        udpPeer = from;
        haveUdpPeer = true;
        // The first byte of every datagram is a prefix without meaning.
        onPacket(readBuffer.data() + 1, static_cast<std::size_t>(n - 1));
    }
}

// Frames from the pty carry no prefix byte, unlike UDP datagrams, so they go to onPacket as they
// are.
void Simulator::handleFrame(const ByteVector& frame) {
    onPacket(frame.data(), frame.size());
}

// Layout: control, type, sequence number, payload length, payload; the size must equal the length
// byte plus 4 exactly, e.g. 6 bytes with length 2. Packets are counted and logged even when silent
// or hung up, but then dropped without counting as ignored.
void Simulator::onPacket(const uint8_t* p, std::size_t size) {
    ++received;
    logPacket("rx", p, size);
    if (size < 4 || size != static_cast<std::size_t>(p[3]) + 4) {
        ++ignored;
        return;
    }
    if (s.silent || hungUp) {
        return;
    }
    const uint8_t control = p[0];
    const uint8_t type = p[1];
    // A hello needs at least 2 payload bytes because p[5] is echoed. An acknowledgement is a
    // notification-type packet with the ack bit, carrying the acknowledged sequence number.
    // Commands are types above the notification type whose control byte is exactly CTRL_RELIABLE.
    if (type == TYPE_HELLO && size >= 6) {
        onHello(p);
    } else if (type == TYPE_NOTIFICATION && (control & CTRL_ACK)) {
        onAck(p[2]);
    } else if (type > TYPE_NOTIFICATION && control == CTRL_RELIABLE) {
        onCommand(p, size);
    } else {
        ++ignored;
    }
}

// The answer reuses the hello's sequence number and carries the configured code, version, the
// current seq counter and the hello's second payload byte. The session comes up only when the code
// is 0, so a non-zero code acts as a refusal. Stream times are reset so generation starts now
// rather than bursting for time spent before.
void Simulator::onHello(const uint8_t* p) {
    ++hellos;
    // A new session: the daemon subscribes afresh and old notifications are gone.
    endSession();
    const uint8_t payload[] = {s.helloCode, s.version, seq, p[5], 0x00};
    sendPacket(0x00, TYPE_HELLO_RESPONSE, p[2], payload, sizeof payload);
    sessionUp = s.helloCode == 0;
    const auto now = Clock::now();
    for (auto& stream : s.streams) {
        stream.next = now;
    }
}

// Clears the subscription, the reliable queue and the outstanding notification; the seq counter
// and any delayed command responses are kept.
void Simulator::endSession() {
    sessionUp = false;
    filter = 0;
    unreliableMask = 0;
    reliable.clear();
    outstanding = false;
}

// A dropped type gets no answer at all, not even a delayed one. An unset response code means 0. A
// successful subscribe reads two big-endian words from its first 8 payload bytes: 00 00 00 08 00
// 00 00 00 gives filter 0x8, type 3, with nothing unreliable; a shorter payload leaves both
// unchanged.
void Simulator::onCommand(const uint8_t* p, std::size_t size) {
    ++commands;
    const uint8_t type = p[1];
    const uint8_t* payload = p + 4;
    const std::size_t length = size - 4;
    if (s.dropType[type]) {
        return;
    }
    const uint8_t code = static_cast<uint8_t>(s.responseCode[type] < 0 ? 0 : s.responseCode[type]);
    if (type == TYPE_SUBSCRIBE && code == 0 && length >= 8) {
        filter = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) |
                 (uint32_t(payload[2]) << 8) | payload[3];
        unreliableMask = (uint32_t(payload[4]) << 24) | (uint32_t(payload[5]) << 16) |
                         (uint32_t(payload[6]) << 8) | payload[7];
    }
    // Each command answered while wrongseq is positive gets its sequence number plus one, wrapping
    // 255 to 0, and uses up one count even if the response is delayed or later discarded.
    uint8_t responseSeq = p[2];
    if (s.wrongSeq > 0) {
        --s.wrongSeq;
        responseSeq = static_cast<uint8_t>(responseSeq + 1);
    }
    // The response's payload is the code, followed for echo by at most 254 payload bytes so that
    // code plus echo fit the one-byte length, which is filled in after.
    ByteVector response;
    response.reserve(4 + 1 + length);
    response.push_back(CTRL_ACK | CTRL_RELIABLE);
    response.push_back(type);
    response.push_back(responseSeq);
    response.push_back(0);
    response.push_back(code);
    if (type == TYPE_ECHO) {
        const std::size_t echoed = std::min<std::size_t>(length, 254);
        response.insert(response.end(), payload, payload + echoed);
    }
    response[3] = static_cast<uint8_t>(response.size() - 4);
    // A per-type delay of 0 or more overrides the global one; a delay of 0 sends at once. A
    // delayed response is counted in responses only when runTimers sends it.
    const int delay = s.typeDelayMs[type] >= 0 ? s.typeDelayMs[type] : s.responseDelayMs;
    if (delay > 0) {
        delayed.push(
            {Clock::now() + std::chrono::milliseconds(delay), delayedOrder++, std::move(response)});
        return;
    }
    ++responses;
    sendRaw(response);
}

// Only an acknowledgement of the outstanding sequence number releases the queue head; any other,
// including a repeat of one already taken, counts as stray. The next queued notification is then
// sent at once.
void Simulator::onAck(uint8_t ackSeq) {
    if (!outstanding || ackSeq != outstandingSeq) {
        ++strayAcks;
        return;
    }
    ++acks;
    outstanding = false;
    reliable.pop_front();
    sendReliableHead(Clock::now());
}

// ---------------------------------------------------------------- output

bool Simulator::subscribed(uint8_t type) const {
    // Types of 32 or more cannot be in the 32-bit filter, so only allSubscribed lets them through;
    // the type < 32 test also keeps the shift within the word.
    return s.allSubscribed || (type < 32 && (filter >> type) & 1u);
}

// A stream is sent unreliably when configured so, or when the last subscribe set its type's bit in
// the unreliable mask.
bool Simulator::sendsUnreliably(const NotifyStream& stream) const {
    return stream.unreliable || (stream.type < 32 && (unreliableMask >> stream.type) & 1u);
}

// Unreliable: sent at once with the type and a big-endian per-type counter, padded with 0xA5 to 5
// + padding bytes, at most 255, and consumes a seq. Reliable: queued with its counter, returning
// false without using a counter when 4096 are waiting; sent now only if none is outstanding.
bool Simulator::emitNotification(uint8_t type, bool unreliable) {
    if (unreliable) {
        const uint32_t counter = counters[type]++;
        ++notifications;
        packet.assign({type, uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                       uint8_t(counter)});
        packet.resize(std::min<std::size_t>(5 + s.padding, 255), 0xA5);
        sendPacket(0x00, TYPE_NOTIFICATION, seq++, packet.data(), packet.size());
        return true;
    }
    if (reliable.size() >= RELIABLE_QUEUE_LIMIT) {
        return false;
    }
    reliable.push_back({type, counters[type]++});
    if (!outstanding) {
        sendReliableHead(Clock::now());
    }
    return true;
}

// One reliable notification is in flight at a time; the head stays queued until onAck pops it. Its
// seq is taken on first send and runTimers repeats outstandingPacket unchanged. Size is 9 +
// padding, at most 259, with the length byte 4 less: padding 10 gives 19 bytes and length 15.
void Simulator::sendReliableHead(Clock::time_point now) {
    if (reliable.empty() || outstanding) {
        return;
    }
    const Pending head = reliable.front();
    outstandingSeq = seq++;
    outstandingPacket.assign({CTRL_RELIABLE, TYPE_NOTIFICATION, outstandingSeq, 0, head.type,
                              uint8_t(head.counter >> 24), uint8_t(head.counter >> 16),
                              uint8_t(head.counter >> 8), uint8_t(head.counter)});
    outstandingPacket.resize(std::min<std::size_t>(9 + s.padding, 4 + 255), 0xA5);
    outstandingPacket[3] = static_cast<uint8_t>(outstandingPacket.size() - 4);
    outstanding = true;
    lastSent = now;
    ++notifications;
    ++reliableSent;
    sendRaw(outstandingPacket);
}

// The length goes into a single byte, so payloads must stay within 255; the callers here send at
// most 255.
void Simulator::sendPacket(uint8_t control, uint8_t type, uint8_t packetSeq, const uint8_t* payload,
                           std::size_t length) {
    frame.clear();  // used as the packet scratch here; sendRaw frames into `output`
    frame.push_back(control);
    frame.push_back(type);
    frame.push_back(packetSeq);
    frame.push_back(static_cast<uint8_t>(length));
    frame.insert(frame.end(), payload, payload + length);
    sendRaw(frame);
}

// Every packet is logged, including those dropped. Over UDP a 0x00 prefix byte is added, matching
// the prefix stripped on input, and the packet is cut to fit the 276-byte buffer; over the pty it
// is HDLC-encoded into output and flushed.
void Simulator::sendRaw(const ByteVector& p) {
    logPacket("tx", p.data(), p.size());
    if (hungUp || transportFd < 0) {
        ++dropped;
        return;
    }
    if (!s.pty) {
        if (!haveUdpPeer) {
            ++dropped;
            return;
        }
        uint8_t datagram[1 + 4 + 255 + 16];
        const std::size_t length = std::min(p.size(), sizeof datagram - 1);
        datagram[0] = 0x00;
        std::memcpy(datagram + 1, p.data(), length);
        if (::sendto(transportFd, datagram, length + 1, 0, reinterpret_cast<sockaddr*>(&udpPeer),
                     sizeof udpPeer) < 0) {
            ++dropped;
        }
        return;
    }
    ArdoTethra::hdlcEncodeInto(p.data(), p.size(), output);
    flushOutput();
}

// Writes raw bytes with no framing, logging or drop counting; used for injected faults.
void Simulator::writeLine(const uint8_t* bytes, std::size_t length) {
    if (hungUp || transportFd < 0) {
        return;
    }
    if (!s.pty) {
        if (haveUdpPeer) {
            ::sendto(transportFd, bytes, length, 0, reinterpret_cast<sockaddr*>(&udpPeer),
                     sizeof udpPeer);
        }
        return;
    }
    output.insert(output.end(), bytes, bytes + length);
    flushOutput();
}

// Partial writes remove only what was written; a full line stops the loop until POLLOUT. Past 1
// MiB pending, everything is discarded and counted as one drop.
void Simulator::flushOutput() {
    while (!output.empty() && transportFd >= 0) {
        const ssize_t n = ::write(transportFd, output.data(), output.size());
        if (n <= 0) {
            break;  // the line is full: the rest goes when poll says it can
        }
        output.erase(output.begin(), output.begin() + n);
    }
    if (output.size() > OUTPUT_LIMIT) {
        // Nobody reads the line: keep memory bounded, as a UART would.
        dropped += 1;
        output.clear();
    }
}

// Over UDP the bytes form one datagram whose first byte is the ignored prefix; noise of 4 bytes or
// fewer is shorter than a header, and longer noise claims a length that cannot match, e.g. 10
// bytes give a 9-byte packet claiming 10 + 4.
void Simulator::injectNoise(std::size_t count) {
    ByteVector noise(count);
    for (auto& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    if (s.pty) {
        // Noise never ends in an escape, which would swallow the next frame's
        // opening flag, and ends with a flag so that it costs no good frame.
        if (!noise.empty() && noise.back() == ArdoTethra::HDLC_ESCAPE) {
            noise.back() = 0x00;
        }
        noise.push_back(ArdoTethra::HDLC_FLAG);
    } else if (!noise.empty()) {
        noise[0] = 0x00;
        if (noise.size() > 4) {
            noise[4] = static_cast<uint8_t>(noise.size());  // a length that never fits
        }
    }
    writeLine(noise.data(), noise.size());
}

// Each corrupt packet is a notification with 3 payload bytes, using the current seq without
// consuming it. The pty loop retries random positions between the first and last byte until it
// finds a byte that is not an escape and whose flipped value is neither flag nor escape. Over UDP
// the length byte says 9 while 3 bytes follow, so the size check rejects it.
void Simulator::injectCorrupt(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t body[] = {0x00, TYPE_NOTIFICATION, seq, 3, 0x01, 0xDE, 0xAD};
        ByteVector bad;
        if (s.pty) {
            ArdoTethra::hdlcEncodeInto(body, sizeof body, bad);
            // Flip one bit between the flags, never making a flag or an escape.
            for (;;) {
                const std::size_t at = 1 + random() % (bad.size() - 2);
                const uint8_t flipped = static_cast<uint8_t>(bad[at] ^ (1u << (random() % 8)));
                if (flipped != ArdoTethra::HDLC_FLAG && flipped != ArdoTethra::HDLC_ESCAPE &&
                    bad[at] != ArdoTethra::HDLC_ESCAPE) {
                    bad[at] = flipped;
                    break;
                }
            }
        } else {
            bad.assign({0x00});
            bad.insert(bad.end(), body, body + sizeof body);
            bad[4] = 9;  // the length byte lies
        }
        writeLine(bad.data(), bad.size());
    }
}

// ---------------------------------------------------------------- timers

void Simulator::generate(NotifyStream& stream, Clock::time_point now) {
    // A rate of 0 or less disables the stream. interval is 1/rate seconds, e.g. rate 50 gives 20
    // ms.
    if (stream.rate <= 0) {
        return;
    }
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / stream.rate));
    // Without a session or subscription, or while silent or hung up, the time is pushed ahead so
    // no backlog builds up for later.
    if (!sessionUp || !subscribed(stream.type) || s.silent || hungUp) {
        stream.next = now + interval;
        return;
    }
    int sent = 0;
    // Each missed slot is caught up, at most 256 per call; at rate 1000 after a 300 ms stall, 256
    // are sent and the rest skipped by the reset below.
    while (stream.next <= now && sent < CATCH_UP_LIMIT) {
        if (!emitNotification(stream.type, sendsUnreliably(stream))) {
            stream.next = now + interval;  // the reliable queue is full: wait
            return;
        }
        stream.next += interval;
        ++sent;
    }
    if (stream.next <= now) {
        stream.next = now + interval;  // too far behind: do not burst
    }
}

// Order matters: a hangup that has ended reopens the pty first, so output in the same pass goes to
// the new line. Delayed responses that fall due while silent or hung up are discarded, not kept.
void Simulator::runTimers(Clock::time_point now) {
    if (hungUp && now >= hangupEnds) {
        hungUp = false;
        openPty();
    }
    while (!delayed.empty() && delayed.top().due <= now) {
        if (!s.silent && !hungUp) {
            ++responses;
            sendRaw(delayed.top().packet);
        }
        delayed.pop();
    }
    for (auto& stream : s.streams) {
        generate(stream, now);
    }
    // The outstanding notification is resent every repeatMs until acknowledged, but not while
    // silent or hung up.
    if (outstanding && now - lastSent >= std::chrono::milliseconds(s.repeatMs) && !s.silent &&
        !hungUp) {
        // No acknowledgement yet: the same notification, the same sequence number.
        ++repeats;
        lastSent = now;
        sendRaw(outstandingPacket);
    }
    // Each period sends 1 to 16 random bytes and one corrupt packet.
    if (s.noisePeriodMs > 0 && now >= nextNoise) {
        injectNoise(1 + random() % 16);
        injectCorrupt(1);
        nextNoise = now + std::chrono::milliseconds(s.noisePeriodMs);
    }
}

// The earliest of the hangup end, the next delayed response, each enabled stream, the next repeat
// and the next noise, but never more than one second ahead. Unsubscribed streams still count,
// since generate keeps moving their times forward.
Clock::time_point Simulator::nextWake(Clock::time_point now) const {
    Clock::time_point wake = now + std::chrono::seconds(1);
    if (hungUp) {
        wake = std::min(wake, hangupEnds);
    }
    if (!delayed.empty()) {
        wake = std::min(wake, delayed.top().due);
    }
    for (const auto& stream : s.streams) {
        if (stream.rate > 0) {
            wake = std::min(wake, stream.next);
        }
    }
    if (outstanding) {
        wake = std::min(wake, lastSent + std::chrono::milliseconds(s.repeatMs));
    }
    if (s.noisePeriodMs > 0) {
        wake = std::min(wake, nextNoise);
    }
    return wake;
}

// ---------------------------------------------------------------- control

void Simulator::readControl() {
    // Each datagram of up to 511 bytes is one command; trailing CR and LF are removed and the
    // answer goes back to the sender. At most 16 per wake.
    char text[512];
    for (int rounds = 0; rounds < 16; ++rounds) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(controlFd, text, sizeof text - 1, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return;
        }
        std::string line(text, static_cast<std::size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        const std::string answer = control(line);
        ::sendto(controlFd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLength);
    }
}

// Partial lines are kept across reads until a newline arrives; blank lines are skipped and answers
// go to stdout. End of input or a read error stops polling stdin.
void Simulator::readStdin() {
    char text[512];
    const ssize_t n = ::read(0, text, sizeof text);
    if (n <= 0) {
        stdinOpen = false;  // end of input: go on with the control port alone
        return;
    }
    stdinLine.append(text, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = stdinLine.find('\n')) != std::string::npos) {
        std::string line = stdinLine.substr(0, end);
        stdinLine.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            printLine(control(line));
        }
    }
}

// The verb and arguments are split on whitespace; every answer starts with "ok" or "error:".
// Settings changed here take effect on their next use.
std::string Simulator::control(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    std::vector<std::string> args;
    in >> verb;
    for (std::string word; in >> word;) {
        args.push_back(word);
    }
    long a = 0;
    long b = 0;
    // A missing argument fails the same way as one out of range.
    auto arg = [&](std::size_t i, long min, long max, long& value) {
        return i < args.size() && parseNumber(args[i], min, max, value);
    };
    auto onOff = [&](bool& flag) -> std::string {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
            return "error: expected on or off";
        }
        flag = args[0] == "on";
        return "ok";
    };

    if (verb == "stats") {
        return "ok " + stats();
    }
    // Ends the session, advances seq by 0x55 with 8-bit wrap and announces the new session with
    // TYPE_MGR_HELLO.
    if (verb == "restart") {
        // A new manager session: announce it, forget the old one.
        endSession();
        seq = static_cast<uint8_t>(seq + 0x55);
        const uint8_t payload[] = {s.version, 0x00};
        sendPacket(0x00, TYPE_MGR_HELLO, seq, payload, sizeof payload);
        return "ok";
    }
    if (verb == "silent") {
        return onOff(s.silent);
    }
    // onOff changes the flag only on a valid argument, so an error leaves logging as it was.
    if (verb == "quiet") {
        bool quiet = log == nullptr;
        const std::string answer = onOff(quiet);
        log = quiet ? nullptr : logSink;
        return answer;
    }
    // One argument sets the global delay; two set a type's delay, where -1 restores the fallback
    // to the global one.
    if (verb == "delay") {
        if (args.size() == 1 && arg(0, 0, 3600000, a)) {
            s.responseDelayMs = static_cast<int>(a);
            return "ok";
        }
        if (args.size() == 2 && arg(0, 21, 255, a) && arg(1, -1, 3600000, b)) {
            s.typeDelayMs[a] = static_cast<int>(b);
            return "ok";
        }
        return "error: usage: delay MS | delay TYPE MS";
    }
    if (verb == "code") {
        if (args.size() == 2 && arg(0, 21, 255, a) && arg(1, 0, 255, b)) {
            s.responseCode[a] = static_cast<int>(b);
            return "ok";
        }
        return "error: usage: code TYPE CODE";
    }
    if (verb == "drop" || verb == "undrop") {
        if (args.size() == 1 && arg(0, 21, 255, a)) {
            s.dropType[a] = verb == "drop";
            return "ok";
        }
        return "error: usage: " + verb + " TYPE";
    }
    // Updates the stream of that type or adds one; rate 0 stops it. "u" forces unreliable, "r" or
    // nothing leaves it to the unreliable mask. Types 32 and above are accepted but generate only
    // when allSubscribed.
    if (verb == "notify") {
        double rate = 0;
        if (args.size() < 2 || args.size() > 3 || !arg(0, 0, 255, a) ||
            !(std::istringstream(args[1]) >> rate) || rate < 0 ||
            (args.size() == 3 && args[2] != "r" && args[2] != "u")) {
            return "error: usage: notify TYPE RATE [r|u]";
        }
        auto it = std::find_if(s.streams.begin(), s.streams.end(),
                               [&](const NotifyStream& x) { return x.type == a; });
        if (it == s.streams.end()) {
            s.streams.push_back({});
            it = s.streams.end() - 1;
        }
        it->type = static_cast<uint8_t>(a);
        it->rate = rate;
        it->unreliable = args.size() == 3 && args[2] == "u";
        it->next = Clock::now();
        return "ok";
    }
    // Needs a session but not a subscription. Unreliable notifications always go; reliable ones
    // stop when the queue is full, and the answer says how many were queued.
    if (verb == "burst") {
        if (args.size() < 2 || args.size() > 3 || !arg(0, 0, 255, a) || !arg(1, 1, 1000000, b) ||
            (args.size() == 3 && args[2] != "r" && args[2] != "u")) {
            return "error: usage: burst TYPE COUNT [r|u]";
        }
        if (!sessionUp) {
            return "error: no session";
        }
        long queued = 0;
        while (queued < b &&
               emitNotification(static_cast<uint8_t>(a), args.size() == 3 && args[2] == "u")) {
            ++queued;
        }
        return queued == b ? "ok" : "error: queue full after " + std::to_string(queued);
    }
    if (verb == "padding") {
        if (args.size() == 1 && arg(0, 0, 250, a)) {
            s.padding = static_cast<std::size_t>(a);
            return "ok";
        }
        return "error: usage: padding BYTES (0 to 250)";
    }
    if (verb == "repeat") {
        if (args.size() == 1 && arg(0, 1, 3600000, a)) {
            s.repeatMs = static_cast<int>(a);
            return "ok";
        }
        return "error: usage: repeat MS";
    }
    if (verb == "noise" || verb == "corrupt") {
        if (args.size() == 1 && arg(0, 1, 65536, a)) {
            if (verb == "noise") {
                injectNoise(static_cast<std::size_t>(a));
            } else {
                injectCorrupt(static_cast<std::size_t>(a));
            }
            return "ok";
        }
        return "error: usage: " + verb + " COUNT";
    }
    if (verb == "noise-period") {
        if (args.size() == 1 && arg(0, 0, 3600000, a)) {
            s.noisePeriodMs = static_cast<int>(a);
            nextNoise = Clock::now() + std::chrono::milliseconds(a);
            return "ok";
        }
        return "error: usage: noise-period MS (0: off)";
    }
    if (verb == "wrongseq") {
        if (args.size() == 1 && arg(0, 0, 1000000, a)) {
            s.wrongSeq = static_cast<unsigned>(a);
            return "ok";
        }
        return "error: usage: wrongseq COUNT";
    }
    // Closes both ends of the pty and ends the session; runTimers opens a new pty, and replaces
    // the link, once MS have passed.
    if (verb == "hangup") {
        if (!s.pty) {
            return "error: hangup needs --pty";
        }
        if (args.size() != 1 || !arg(0, 0, 3600000, a)) {
            return "error: usage: hangup MS";
        }
        // As if the device were unplugged: the line goes away, and with it
        // the session; it comes back on a new pseudo-terminal.
        ++hangups;
        closePty();
        endSession();
        hungUp = true;
        hangupEnds = Clock::now() + std::chrono::milliseconds(a);
        return "ok";
    }
    // The run loop ends when it next checks its condition, after the current pass.
    if (verb == "quit") {
        quit = true;
        return "ok";
    }
    if (verb == "help") {
        return "ok stats restart silent delay code drop undrop notify burst padding repeat noise "
               "corrupt noise-period wrongseq hangup quiet quit";
    }
    return "error: unknown command '" + verb + "'";
}

// std::hex is set just before the two masks, so every earlier count prints in decimal.
std::string Simulator::stats() const {
    std::ostringstream out;
    out << "session=" << (sessionUp ? "up" : "down") << " hellos=" << hellos
        << " commands=" << commands << " responses=" << responses
        << " notifications=" << notifications << " reliable=" << reliableSent
        << " repeats=" << repeats << " acks=" << acks << " stray_acks=" << strayAcks
        << " pending=" << reliable.size() << " received=" << received << " ignored=" << ignored
        << " bad_frames=" << decoder->framesDiscarded() << " dropped=" << dropped
        << " hangups=" << hangups << " filter=0x" << std::hex << filter << " unreliable=0x"
        << unreliableMask;
    return out.str();
}

// A line holds seconds since open with 6 decimals, the direction and at most 1024 bytes as
// space-separated hex; the buffer fits that plus the newline, and one fwrite writes the whole
// line.
void Simulator::logPacket(const char* direction, const uint8_t* bytes, std::size_t length) {
    if (!log) {
        return;
    }
    static const char digits[] = "0123456789abcdef";
    char text[32 + 3 * 1100];
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    int used = std::snprintf(text, 32, "%.6f %s", seconds, direction);
    length = std::min<std::size_t>(length, 1024);
    for (std::size_t i = 0; i < length; ++i) {
        text[used++] = ' ';
        text[used++] = digits[bytes[i] >> 4];
        text[used++] = digits[bytes[i] & 0x0F];
    }
    text[used++] = '\n';
    std::fwrite(text, 1, static_cast<std::size_t>(used), log);
}

}  // namespace tethrasim
