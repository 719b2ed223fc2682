/*
 * Runs a test bench against a daemon and a simulator, and loads the daemon's TCP listener with
 * clients of several kinds that speak a framed protocol. Frames are a four-byte sync marker, a
 * 16-bit big-endian length, a 16-bit id, a type byte and a payload; `takeFrame` cuts them out of a
 * receive buffer. `Stack` starts the simulator, waits for it to print "ready", reads its ports
 * from that output, starts the daemon against it, and can query the simulator's stats over UDP.
 * `RawClient` is one blocking connection for single tests. `LoadRun` drives many non-blocking
 * connections from one poll loop, each a small state machine chosen by its kind, and tallies what
 * it sees into a `LoadReport`.
 */
#include "ClientLoad.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BenchProcess.h"

namespace clientload {

using Clock = std::chrono::steady_clock;

namespace {

// Every frame starts with these four bytes; `takeFrame` searches for them to resynchronise after
// junk.
constexpr uint8_t SYNC[4] = {0xA7, 0x40, 0xA0, 0xF5};

// Returns the whole file as one string, or an empty string if it cannot be opened; the polling
// callers reread it from the start each time.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds an IPv4 address for `host`; a host that is not a dotted IPv4 literal throws rather than
// being resolved.
sockaddr_in loopback(uint16_t port, const std::string& host = "127.0.0.1") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + host);
    }
    return address;
}

// Adds O_NONBLOCK while keeping the other status flags.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Closes with a reset instead of an orderly end.
void resetAndClose(int fd) {
    // Linger on with a zero time makes close discard unsent data and send a reset to the peer.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

// ------------------------------------------------------------ frames

Bytes encodeFrame(uint8_t type, const Bytes& payload, uint16_t id) {
    // The length counts the id (2 bytes), the type (1) and the payload. For example a 5-byte
    // payload gives length 8 and a 14-byte frame: 4 sync, 2 length, 2 id, 1 type, 5 payload. A
    // payload above 65532 bytes does not fit the two length bytes.
    const std::size_t length = 3 + payload.size();
    Bytes frame(SYNC, SYNC + 4);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
    frame.push_back(static_cast<uint8_t>(id >> 8));
    frame.push_back(static_cast<uint8_t>(id));
    frame.push_back(type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// One version byte followed by the token's bytes; the vector starts filled with `version` and the
// token overwrites every byte after the first.
Bytes helloPayload(uint8_t version, const std::string& token) {
    Bytes payload(1 + token.size(), version);
    std::copy(token.begin(), token.end(), payload.begin() + 1);
    return payload;
}

// Two 32-bit masks, filter then `unreliable`, each big-endian, for 8 bytes in all. For example a
// filter of 1u << 12 becomes 00 00 10 00.
Bytes subscribePayload(uint32_t filter, uint32_t unreliable) {
    Bytes payload;
    for (const uint32_t mask : {filter, unreliable}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            payload.push_back(static_cast<uint8_t>(mask >> shift));
        }
    }
    return payload;
}

// Reads four bytes as a big-endian number; the caller must make sure four bytes are there.
uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Removes one complete frame from the front of `buffer` into `frame` and returns true, or returns
// false and leaves a partial frame in place for the next read. Bytes before the sync marker are
// thrown away.
bool takeFrame(Bytes& buffer, Frame& frame) {
    const auto sync = std::search(buffer.begin(), buffer.end(), SYNC, SYNC + 4);
    if (sync == buffer.end()) {
        // Keeps the last three bytes, since they may be the start of a sync marker cut by the
        // read. A 10-byte buffer without a marker is cut down to its last 3 bytes.
        if (buffer.size() > 3) {
            buffer.erase(buffer.begin(), buffer.end() - 3);
        }
        return false;
    }
    buffer.erase(buffer.begin(), sync);
    if (buffer.size() < 6) {
        return false;
    }
    // Bytes 4 and 5 hold the length; the whole frame is 6 + length bytes, so nothing is taken
    // until all of it has arrived.
    const std::size_t length = std::size_t(buffer[4]) << 8 | buffer[5];
    if (buffer.size() < 6 + length) {
        return false;
    }
    frame.raw.assign(buffer.begin(), buffer.begin() + 6 + length);
    // The type sits after sync (4), length (2) and id (2). In received frames the first payload
    // byte is a code, and `data` is the payload after it; frames too short for a type or code get
    // 0, and one with no bytes after the code gets empty data.
    frame.type = length >= 3 ? buffer[8] : 0;
    frame.code = length >= 4 ? buffer[9] : 0;
    frame.data.assign(length > 4 ? buffer.begin() + 10 : buffer.begin() + 6 + length,
                      buffer.begin() + 6 + length);
    buffer.erase(buffer.begin(), buffer.begin() + 6 + length);
    return true;
}

// Raises the soft limit on open files to the hard limit so that many connections can be open at
// once.
long raiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The limit is read back, so a failed raise shows up as the unchanged soft limit.
    return static_cast<long>(limit.rlim_cur);
}

// ------------------------------------------------------------ processes

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile) {
    // The pointers point into `argv`'s strings, which stay alive until exec in the child copies
    // them.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // O_CLOEXEC keeps this file out of any other child; in this child dup2 copies it to 1 and 2
    // without the flag, so exec keeps it there.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        throw std::runtime_error("cannot create " + outputFile);
    }
    // In the child, stdin becomes /dev/null, stdout and stderr go to the output file, and every
    // other descriptor is closed so the program inherits no sockets. execv takes `argv[0]` as a
    // path without searching PATH; exit code 127 means exec failed.
    child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    // The output file was closed in the parent above, so a fork failure leaves nothing open.
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
}

Child::~Child() {
    stop();
}

// Reaps the child without blocking the first time it is seen to have exited; from then on, and for
// a failed fork, it reports false.
bool Child::running() {
    if (child <= 0 || reaped) {
        return false;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
        reaped = true;
    }
    return !reaped;
}

// Asks with SIGTERM first and checks every 10 ms until `grace` runs out; then SIGKILL and a
// blocking wait, so the child is always reaped before return.
void Child::stop(std::chrono::milliseconds grace) {
    if (!running()) {
        return;
    }
    ::kill(child, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (running()) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        reaped = true;
    }
}

const char* transportName(Transport transport) {
    return transport == Transport::Udp ? "udp" : "pty";
}

Stack::Stack(const StackOptions& given) : options(given) {
    // The simulator always gets a control port and either a UDP port or a pseudo-terminal whose
    // path is published at `link`; the daemon is then pointed at one or the other.
    const std::string simOut = options.workDir + "/sim.out";
    const std::string link = options.workDir + "/manager";
    std::vector<std::string> simArgv{options.simPath, "--control-port", "0", "--quiet"};
    if (options.transport == Transport::Udp) {
        simArgv.insert(simArgv.end(), {"--udp", "0"});
    } else {
        simArgv.insert(simArgv.end(), {"--pty", "--link", link});
    }
    simArgv.insert(simArgv.end(), options.simArgs.begin(), options.simArgs.end());
    // The simulator's output goes to sim.out, which is polled every 5 ms for "ready" for up to 10
    // s; an early exit or the time-out throws with what was printed.
    sim = std::make_unique<Child>(simArgv, simOut);
    std::string printed;
    const auto deadline = Clock::now() + 10s;
    while ((printed = readFile(simOut)).find("ready") == std::string::npos) {
        if (Clock::now() > deadline || !sim->running()) {
            throw std::runtime_error("tethra-sim did not start: " + printed);
        }
        std::this_thread::sleep_for(5ms);
    }
    controlPort = static_cast<uint16_t>(bench::numberAfter(printed, "control 127.0.0.1 "));
    controlFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A 5 s receive time-out keeps `control` from blocking forever when the simulator does not
    // answer.
    timeval limit{5, 0};
    ::setsockopt(controlFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    listenPort = bench::freeTcpPort();
    // With UDP the daemon gets the simulator's UDP port number; with a pseudo-terminal it gets the
    // link path.
    const std::string linkPort = options.transport == Transport::Udp
                                     ? std::to_string(bench::numberAfter(printed, "udp 127.0.0.1 "))
                                     : link;
    std::vector<std::string> daemonArgv{options.daemonPath,
                                        "--port",
                                        linkPort,
                                        "--listen",
                                        std::to_string(listenPort),
                                        "--log-file",
                                        options.workDir + "/tethra.log",
                                        "--log-level",
                                        options.logLevel,
                                        "--read-timeout",
                                        "100"};
    daemonArgv.insert(daemonArgv.end(), options.daemonArgs.begin(), options.daemonArgs.end());
    // The daemon is only started here; `waitServing` tells when it accepts clients.
    daemon = std::make_unique<Child>(daemonArgv, options.workDir + "/tethra.out");
}

// The daemon is stopped before the simulator it is linked to, then the control socket is closed.
Stack::~Stack() {
    daemon.reset();
    sim.reset();
    if (controlFd >= 0) {
        ::close(controlFd);
    }
}

// Sends one command datagram and returns the first datagram that comes back, up to 1024 bytes, or
// "(no answer)" after the 5 s time-out or on an error.
std::string Stack::control(const std::string& command) const {
    const sockaddr_in address = loopback(controlPort);
    ::sendto(controlFd, command.data(), command.size(), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
    char answer[1024];
    const ssize_t n = ::recv(controlFd, answer, sizeof answer, 0);
    return n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : "(no answer)";
}

// Asks for the stats text and reads the number after " name=".
long Stack::stat(const std::string& name) const {
    return bench::numberAfter(control("stats"), " " + name + "=");
}

std::string Stack::daemonLog() const {
    return readFile(options.workDir + "/tethra.log");
}

// Counts occurrences of `text` in the daemon's log; the search resumes one byte after each hit, so
// overlapping hits count, as "aa" twice in "aaa".
std::size_t Stack::logCount(const std::string& text) const {
    const std::string log = daemonLog();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Looks in the daemon's output first, then the simulator's, and returns up to 4000 characters
// starting at the first marker found, or an empty string. Within a file the markers are tried in
// this order, not by position.
std::string Stack::sanitizerReport() const {
    for (const char* file : {"/tethra.out", "/sim.out"}) {
        const std::string output = readFile(options.workDir + file);
        for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                 "ERROR: LeakSanitizer", "runtime error:"}) {
            const auto at = output.find(mark);
            if (at != std::string::npos) {
                return output.substr(at, 4000);
            }
        }
    }
    return "";
}

// Rereads the log every 10 ms until `text` occurs at least `count` times; false once `timeout` has
// passed.
bool Stack::waitLog(const std::string& text, std::size_t count,
                    std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (logCount(text) < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Tries a fresh connection and hello every 20 ms; success needs a HELLO answer with code 0. Each
// probe is closed when it leaves scope.
bool Stack::waitServing(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        RawClient probe(listenPort);
        if (probe.connected() && probe.hello() == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ------------------------------------------------------------ raw client

RawClient::RawClient(uint16_t port, const std::string& host, int receiveBuffer) {
    // Connects with a time-out of 5 s; on any failure `fd` is left at -1 and every later call does
    // nothing or reports nothing.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so the buffer size is in force from the handshake on.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const sockaddr_in address = loopback(port, host);
    // Non-blocking only for the connect, so that poll can bound its wait; the socket is blocking
    // again afterwards.
    setNonBlocking(fd);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        // Stays ETIMEDOUT if poll does not report the socket writable in time; otherwise SO_ERROR
        // gives the connect's result.
        int error = ETIMEDOUT;
        if (::poll(&entry, 1, 5000) == 1) {
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

RawClient::~RawClient() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// Sends everything, looping over partial sends; MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
void RawClient::sendBytes(const Bytes& bytes) {
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;  // the daemon closed it; the reads tell the test
        }
        done += static_cast<std::size_t>(n);
    }
}

// Waits until `deadline` for input and appends one read of up to 4096 bytes to `pending`. False on
// time-out, or on end of stream or error, which also sets `closed` so later calls return at once.
bool RawClient::fill(Clock::time_point deadline) {
    if (fd < 0 || closed) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    // A deadline already passed becomes a zero wait, so poll only checks what is already there.
    if (::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) {
        return false;
    }
    uint8_t chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed = true;
        return false;
    }
    pending.insert(pending.end(), chunk, chunk + n);
    return true;
}

// Frames already in `pending` are returned first without waiting; `timeout` bounds the whole wait,
// not each read.
std::optional<Frame> RawClient::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Frame frame;
    while (!takeFrame(pending, frame)) {
        if (!fill(deadline)) {
            return std::nullopt;
        }
    }
    return frame;
}

// Returns the next frame that is not a notification; notifications read on the way are kept for
// `readNotification`, so none is lost.
std::optional<Frame> RawClient::readResponse(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The time left is recomputed each round and never negative.
        auto frame = read(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero())));
        if (!frame || frame->type != NOTIFICATION) {
            return frame;
        }
        notifications.push_back(*frame);
    }
}

// Returns queued notifications oldest first; when none is queued it returns the next frame of any
// type.
std::optional<Frame> RawClient::readNotification(std::chrono::milliseconds timeout) {
    if (!notifications.empty()) {
        Frame first = notifications.front();
        notifications.erase(notifications.begin());
        return first;
    }
    return read(timeout);
}

// Returns the code of the answer, or -1 when the answer is missing after 10 s or is not a HELLO
// frame.
int RawClient::hello(const Bytes& payload) {
    send(HELLO, payload);
    const auto answer = read(10s);
    return answer && answer->type == HELLO ? answer->code : -1;
}

// Reads and throws away whatever arrives until the daemon closes the connection or `timeout`
// passes; returns whether it closed.
bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed && Clock::now() < deadline) {
        if (!fill(deadline)) {
            continue;
        }
        pending.clear();
    }
    return closed;
}

// ------------------------------------------------------------ load

namespace {

// Each kind is a different client behaviour; the names are used only to pick branches in
// `LoadRun`.
enum class Kind { Held, Good, Churn, Silent, Stuck, Garbage, Endless, MidFrame, MidCommand };

// A connection's place in its cycle; `timer` and `handleFrame` act on it.
enum class Phase {
    Idle,        // waiting to (re)connect at `due`
    Connecting,  // connect in progress
    Hello,       // hello sent, waiting for its answer
    Subscribing,
    Running,
    Draining,  // stuck client reading what piled up, until the end
    Done,
};

// One simulated client; the vector of these is filled once in the constructor and never resized,
// so pointers to them stay valid.
struct Conn {
    Kind kind;
    // Position among the clients of the same kind, starting at 0; it picks the filter and is the
    // id in commands.
    int index = 0;
    int fd = -1;
    Phase phase = Phase::Idle;
    // When `timer` is to run for this client; a zero time point means no timer.
    Clock::time_point due{};
    Clock::time_point connectedAt{};
    Bytes in;
    Bytes out;
    // Counts how often the connection was dropped; kinds use its parity to alternate behaviours.
    long cycle = 0;
    // good clients
    uint32_t filter = 0;
    // Number of the last command sent.
    uint32_t seq = 0;
    bool awaiting = false;
    // The payload the next ECHO answer must carry back unchanged.
    Bytes expected;
    Clock::time_point sentAt{};
    // Highest notification counter seen per type.
    std::map<int, uint32_t> last;
    bool stopSending = false;
    // held clients at the end
    bool infoSent = false;
    // Set when an INFO answer of the expected shape arrived after `infoSent`.
    bool infoAnswered = false;
};

// One load run: builds the clients, runs setup, load and end phases through `loopUntil`, and
// returns the report.
class LoadRun {
  public:
    LoadRun(uint16_t port, const LoadOptions& given) : port(port), options(given) {
        // With no hold given, a stuck client stays unread for 6 s plus 6 s per stuck client; 3
        // stuck clients give 24 s.
        if (options.stuckHold == 0ms) {
            options.stuckHold = 6s + options.stuck * 6s;
        }
        // The seed fixes every random choice, so the same options give the same sequence of
        // faults.
        random.seed(options.seed);
        // Clients are added in kind order, each numbered from 0 within its kind.
        auto add = [this](Kind kind, int count) {
            for (int i = 0; i < count; ++i) {
                Conn conn;
                conn.kind = kind;
                conn.index = i;
                conns.push_back(conn);
            }
        };
        add(Kind::Held, options.held);
        add(Kind::Good, options.good);
        add(Kind::Churn, options.churn);
        add(Kind::Silent, options.silent);
        add(Kind::Stuck, options.stuck);
        add(Kind::Garbage, options.garbage);
        add(Kind::Endless, options.endless);
        add(Kind::MidFrame, options.midFrame);
        add(Kind::MidCommand, options.midCommand);
        for (auto& conn : conns) {
            if (conn.kind == Kind::Good) {
                // Every non-empty subset of the good types, in turn.
                const std::size_t subsets = (std::size_t(1) << options.goodTypes.size()) - 1;
                const std::size_t pick = conn.index % subsets + 1;
                for (std::size_t bit = 0; bit < options.goodTypes.size(); ++bit) {
                    if (pick >> bit & 1) {
                        conn.filter |= 1u << options.goodTypes[bit];
                    }
                }
            }
        }
    }

    ~LoadRun() {
        for (auto& conn : conns) {
            if (conn.fd >= 0) {
                ::close(conn.fd);
            }
        }
    }

    // Setup, then load for `duration`, then an end phase; counts that are only known at the end
    // are added last.
    LoadReport run() {
        report.goodClients = options.good;
        const auto start = Clock::now();
        // Held and good clients all connect at once; the faulty ones join once
        // the good ones are subscribed, so that every fault meets traffic.
        for (auto& conn : conns) {
            if (conn.kind == Kind::Held || conn.kind == Kind::Good) {
                connect(conn);
            }
        }
        const auto setupDeadline = start + 60s;
        // Everyone connecting at once overflows the listen backlog; the
        // refused handshakes are retried by the kernel after a second or more,
        // so the load starts only once every held client has its answer.
        loopUntil([&] { return goodReady() == options.good && heldSettled(); }, setupDeadline);
        // The faulty clients were left Idle with no timer; now each gets its first connect time.
        const auto loadStart = Clock::now();
        for (auto& conn : conns) {
            if (conn.phase == Phase::Idle && conn.kind != Kind::Held && conn.kind != Kind::Good) {
                // Spread the first connections over a second.
                conn.due = loadStart + std::chrono::milliseconds(random() % 1000);
            }
        }
        // `loopEnd` also tells stuck clients whether a new hold still ends in time.
        loadEnd = loadStart + options.duration;
        // The condition never holds, so the loop runs until the deadline.
        loopUntil([] { return false; }, loadEnd);
        // From here on `drop` ends every client instead of letting it reconnect.
        ending = true;
        // The end: faults stop, good clients finish their command in flight,
        // held clients show they are alive with an info request.
        for (auto& conn : conns) {
            // Good clients still wait for the answer to their last command.
            if (conn.kind == Kind::Good) {
                conn.stopSending = true;
            } else if (conn.kind == Kind::Held) {
                if (conn.phase == Phase::Running) {
                    conn.infoSent = true;
                    queue(conn, encodeFrame(INFO, {}));
                }
            } else if (conn.kind != Kind::Stuck ||
                       (conn.phase != Phase::Running && conn.phase != Phase::Draining)) {
                // A stuck client that stopped reading goes on to its end.
                drop(conn);
                conn.phase = Phase::Done;
            }
        }
        // Waits until every good command is answered, every held info request answered and every
        // stuck client closed; the limit allows one full stuck hold plus 30 s.
        loopUntil([&] { return settled(); }, Clock::now() + options.stuckHold + 30s);
        for (auto& conn : conns) {
            if (conn.kind == Kind::Good && conn.awaiting) {
                ++report.missingResponses;
                fault("good client " + std::to_string(conn.index) + ": no answer to command " +
                      std::to_string(conn.seq));
            }
            // Only held clients that answered the final info request count as alive.
            if (conn.kind == Kind::Held && conn.infoAnswered) {
                ++report.heldAtEnd;
            }
            // A stuck client still holding or draining here was never closed by the daemon.
            if (conn.kind == Kind::Stuck &&
                (conn.phase == Phase::Running || conn.phase == Phase::Draining)) {
                ++report.stuckOpen;
            }
        }
        return report;
    }

  private:
    // Polls all open connections in 5 ms steps, handles their events, then runs due timers, until
    // `condition` holds or `deadline` passes.
    template <typename Condition>
    void loopUntil(Condition condition, Clock::time_point deadline) {
        // The poll set is rebuilt every round because descriptors and phases change as clients
        // connect and drop.
        std::vector<pollfd> entries;
        std::vector<Conn*> owners;
        while (!condition() && Clock::now() < deadline) {
            entries.clear();
            owners.clear();
            for (auto& conn : conns) {
                if (conn.fd < 0) {
                    continue;
                }
                short events = 0;
                // A connect in progress is finished when the socket becomes writable; otherwise
                // writability is only wanted while output is queued.
                if (conn.phase == Phase::Connecting || !conn.out.empty()) {
                    events |= POLLOUT;
                }
                // A stuck client that is holding asks for no input, so its receive buffer and the
                // daemon's send side fill up. Poll still reports hang-up and errors for it.
                if (conn.phase != Phase::Connecting &&
                    !(conn.kind == Kind::Stuck && conn.phase == Phase::Running)) {
                    events |= POLLIN;
                }
                entries.push_back({conn.fd, events, 0});
                owners.push_back(&conn);
            }
            ::poll(entries.data(), entries.size(), 5);
            // `owners[i]` is the client of `entries[i]`; the pointers are valid because `conns` is
            // never resized.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents != 0) {
                    handleEvents(*owners[i], entries[i].revents);
                }
            }
            const auto now = Clock::now();
            for (auto& conn : conns) {
                // The timer is cleared before `timer` runs, so `timer` can set a new one.
                if (conn.due != Clock::time_point{} && conn.due <= now) {
                    conn.due = Clock::time_point{};
                    timer(conn);
                }
            }
        }
    }

    // Every held client is authenticated or has failed.
    bool heldSettled() const {
        // Held clients end in Running when authenticated or Done after a failure.
        return std::all_of(conns.begin(), conns.end(), [](const Conn& c) {
            return c.kind != Kind::Held || c.phase == Phase::Running || c.phase == Phase::Done;
        });
    }

    // Counts good clients whose subscription was confirmed.
    int goodReady() const {
        return static_cast<int>(std::count_if(conns.begin(), conns.end(), [](const Conn& c) {
            return c.kind == Kind::Good && c.phase == Phase::Running;
        }));
    }

    // True when nothing is left to wait for at the end.
    bool settled() const {
        return std::all_of(conns.begin(), conns.end(), [](const Conn& c) {
            switch (c.kind) {
                // A good client is settled with no command in flight or once closed.
                case Kind::Good:
                    return !c.awaiting || c.fd < 0;
                case Kind::Held:
                    return !c.infoSent || c.infoAnswered || c.fd < 0;
                // A stuck client is settled once it no longer holds or drains.
                case Kind::Stuck:
                    return c.phase != Phase::Running && c.phase != Phase::Draining;
                default:
                    return true;
            }
        });
    }

    // Keeps only the first 20 messages; the counters still count every case.
    void fault(const std::string& text) {
        if (report.errors.size() < 20) {
            report.errors.push_back(text);
        }
    }

    // Starts a non-blocking connect, so the result arrives through poll or through the 30 s timer.
    // A socket that cannot be made is retried 100 ms later.
    void connect(Conn& conn) {
        conn.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (conn.fd < 0) {
            ++report.connectFailures;
            fault(std::string("socket: ") + std::strerror(errno));
            conn.due = Clock::now() + 100ms;
            return;
        }
        // A small receive buffer makes a stuck client's unread backlog fill sooner.
        if (conn.kind == Kind::Stuck) {
            const int small = 4096;
            ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        const sockaddr_in address = loopback(port);
        conn.in.clear();
        conn.out.clear();
        conn.phase = Phase::Connecting;
        conn.due = Clock::now() + 30s;  // connect time-out
        // EINPROGRESS is the normal answer for a non-blocking connect; any other failure is
        // counted and retried.
        if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            connectFailed(conn, errno);
        }
    }

    // Counts the failure, closes the socket and retries after 100 ms, for every kind, held and
    // good included.
    void connectFailed(Conn& conn, int error) {
        ++report.connectFailures;
        fault(std::string("connect: ") + std::strerror(error));
        ::close(conn.fd);
        conn.fd = -1;
        conn.phase = Phase::Idle;
        conn.due = Clock::now() + 100ms;
    }

    // Closes the connection; faulty kinds come back after `pause`.
    void drop(Conn& conn, std::chrono::milliseconds pause = 0ms, bool reset = false) {
        if (conn.fd >= 0) {
            // A reset lets the daemon see an abrupt end rather than an orderly close.
            if (reset) {
                resetAndClose(conn.fd);
            } else {
                ::close(conn.fd);
            }
            conn.fd = -1;
        }
        // A dropped good client has no command in flight any more, so it is not counted as missing
        // at the end.
        conn.awaiting = false;
        ++conn.cycle;
        // Held and good clients connect only once; during the end phase no client reconnects.
        if (ending || conn.kind == Kind::Held || conn.kind == Kind::Good) {
            conn.phase = Phase::Done;
            conn.due = {};
            return;
        }
        // A pause of 0 makes the client reconnect on the next pass of the loop.
        conn.phase = Phase::Idle;
        conn.due = Clock::now() + pause;
    }

    // Appends to the output buffer and sends what the socket takes at once.
    void queue(Conn& conn, const Bytes& bytes) {
        conn.out.insert(conn.out.end(), bytes.begin(), bytes.end());
        flush(conn);
    }

    // Sends until the socket would block, leaving the rest for POLLOUT; any other failure or a
    // zero send is treated as the daemon closing.
    void flush(Conn& conn) {
        while (conn.fd >= 0 && !conn.out.empty()) {
            const ssize_t n = ::send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                conn.out.erase(conn.out.begin(), conn.out.begin() + n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            closedByDaemon(conn);
            return;
        }
    }

    // Bytes from the seeded generator, one per call.
    Bytes randomBytes(std::size_t count) {
        Bytes bytes(count);
        for (auto& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        return bytes;
    }

    // The payload is the client's index and its new sequence number, each four bytes big-endian.
    // Every 16th command is padded to 128 bytes with the low byte of `seq`: command 16 gives 8
    // bytes then 120 bytes of 0x10.
    void sendCommand(Conn& conn) {
        Bytes payload(8);
        const uint32_t id = static_cast<uint32_t>(conn.index);
        const uint32_t seq = ++conn.seq;
        for (int i = 0; i < 4; ++i) {
            payload[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
            payload[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        }
        if (seq % 16 == 0) {
            payload.resize(128, static_cast<uint8_t>(seq));  // the largest payload, now and then
        }
        // Kept to compare with the ECHO answer.
        conn.expected = payload;
        conn.awaiting = true;
        conn.sentAt = Clock::now();
        // Churn clients use this too but are not counted.
        if (conn.kind == Kind::Good) {
            ++report.commandsSent;
        }
        queue(conn, encodeFrame(ECHO, payload));
    }

    // The connection is established: each kind starts its part.
    void started(Conn& conn) {
        // Hello is the default; kinds that send no hello switch to Running below.
        conn.phase = Phase::Hello;
        conn.connectedAt = Clock::now();
        conn.due = {};
        switch (conn.kind) {
            // A silent client never sends anything; if the daemon closes it first,
            // `closedByDaemon` checks how long that took.
            case Kind::Silent:
                conn.phase = Phase::Running;
                conn.due = Clock::now() + 8s;  // the daemon closes it long before
                return;
            // On even cycles garbage goes out before any hello; odd cycles fall through to the
            // hello and send garbage once authenticated.
            case Kind::Garbage:
                if (conn.cycle % 2 == 0) {
                    // Never a hello: the daemon ends it by its time-out or we do.
                    conn.phase = Phase::Running;
                    queue(conn, randomBytes(16 + random() % 512));
                    conn.due = Clock::now() + std::chrono::milliseconds(100 + random() % 400);
                    return;
                }
                break;
            // Even cycles start the endless frame without hello, odd cycles after it.
            case Kind::Endless:
                if (conn.cycle % 2 == 0) {
                    conn.phase = Phase::Running;
                    startEndless(conn);
                    return;
                }
                break;
            default:
                break;
        }
        queue(conn, encodeFrame(HELLO, helloPayload()));
    }

    // Sends a header whose length field is 0xFFFF, the largest the two bytes can state, then
    // `timer` adds one random byte every 100 ms, so the frame does not complete within the 3 s the
    // client stays.
    void startEndless(Conn& conn) {
        Bytes header(SYNC, SYNC + 4);
        header.insert(header.end(), {0xFF, 0xFF, 0x00, 0x00, ECHO});
        queue(conn, header);
        conn.due = Clock::now() + 100ms;
    }

    // Runs once the daemon accepted the hello; each kind goes on to its own part.
    void authenticated(Conn& conn) {
        conn.phase = Phase::Running;
        switch (conn.kind) {
            // Held clients only stay connected until the end phase.
            case Kind::Held:
                ++report.heldAuthenticated;
                return;
            // Good clients send commands only after the subscription is confirmed in `goodFrame`.
            case Kind::Good:
                conn.phase = Phase::Subscribing;
                queue(conn, encodeFrame(SUBSCRIBE, subscribePayload(conn.filter)));
                return;
            // Stuck clients subscribe to the busy type with the same mask as both filter and
            // unreliable mask, then stop reading once confirmed.
            case Kind::Stuck:
                conn.phase = Phase::Subscribing;
                queue(conn, encodeFrame(SUBSCRIBE, subscribePayload(1u << options.busyType,
                                                                    1u << options.busyType)));
                return;
            // A churn client sends one command and is dropped once its answer arrives.
            case Kind::Churn:
                sendCommand(conn);
                return;
            case Kind::Garbage:
                queue(conn, randomBytes(16 + random() % 512));
                conn.due = Clock::now() + std::chrono::milliseconds(100 + random() % 400);
                return;
            case Kind::Endless:
                startEndless(conn);
                return;
            case Kind::MidFrame: {
                const Bytes frame = encodeFrame(ECHO, Bytes(20, 0x5A));
                // The 20-byte ECHO frame is 29 bytes long; a prefix of 1 to 27 bytes is sent, so
                // the frame is never complete and never empty. Odd cycles end with a reset.
                queue(conn,
                      Bytes(frame.begin(), frame.begin() + 1 + random() % (frame.size() - 2)));
                ++report.midFrameConnections;
                drop(conn, 20ms, conn.cycle % 2 == 1);
                return;
            }
            // Sends a command and leaves without reading the answer. The subscription comes on odd
            // cycles and the reset on cycles 2 and 3 of every 4: cycle 0 plain close, 1 subscribe
            // and close, 2 reset, 3 subscribe and reset.
            case Kind::MidCommand:
                // Every other time with a filter of its own, so that its leaving
                // changes what the manager is asked for.
                if (conn.cycle % 2 == 1) {
                    queue(conn, encodeFrame(SUBSCRIBE, subscribePayload(1u << 12)));
                }
                queue(conn, encodeFrame(ECHO, {1, 2, 3}));
                ++report.midCommandConnections;
                drop(conn, 20ms, conn.cycle % 4 >= 2);
                return;
            default:
                return;
        }
    }

    // Runs when `due` passes; what it means depends on phase and kind.
    void timer(Conn& conn) {
        // A stuck client's first connect always happens; later ones only if a full hold ends
        // before the load ends. `loadEnd` is the largest time point during setup, so the check
        // passes then.
        if (conn.phase == Phase::Idle) {
            // A stuck client starts again only if its hold ends within the run.
            if (!ending && (conn.kind != Kind::Stuck || conn.cycle == 0 ||
                            Clock::now() + options.stuckHold <= loadEnd)) {
                connect(conn);
            }
            return;
        }
        // The 30 s connect time-out ran out.
        if (conn.phase == Phase::Connecting) {
            ++report.connectFailures;
            fault("connect timed out");
            drop(conn, 100ms);
            return;
        }
        switch (conn.kind) {
            // The timer set in `started` fired, so the daemon kept a client without hello open for
            // 8 s.
            case Kind::Silent:
                ++report.silentBad;
                fault("a client without hello was not closed within 8 s");
                drop(conn);
                return;
            // The daemon did not close the garbage client first; it is dropped with a reset half
            // the time.
            case Kind::Garbage:
                ++report.garbageConnections;
                drop(conn, 0ms, random() % 2 == 0);
                return;
            case Kind::Endless:
                // After 3 s the endless client counts and leaves; until then one more byte goes
                // out every 100 ms.
                if (Clock::now() - conn.connectedAt > 3s) {
                    ++report.endlessConnections;
                    drop(conn);
                    return;
                }
                queue(conn, Bytes{static_cast<uint8_t>(random())});
                conn.due = Clock::now() + 100ms;
                return;
            case Kind::Stuck:
                // The hold ended: the client starts reading again and has 10 s to see the daemon's
                // close after the backlog.
                if (conn.phase == Phase::Running) {
                    conn.phase = Phase::Draining;
                    conn.due = Clock::now() + 10s;
                } else if (conn.phase == Phase::Draining) {
                    // Still open 10 s after the hold: the daemon never closed it.
                    ++report.stuckOpen;
                    fault("a client that did not read was still open");
                    drop(conn);
                }
                return;
            default:
                return;
        }
    }

    // Connect results are handled first; for open connections output is flushed before input is
    // read.
    void handleEvents(Conn& conn, short revents) {
        // SO_ERROR carries the result of the non-blocking connect.
        if (conn.phase == Phase::Connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                connectFailed(conn, error);
                return;
            }
            if (revents & POLLOUT) {
                started(conn);
            }
            return;
        }
        if (revents & POLLOUT) {
            flush(conn);
        }
        // Hang-up and errors also lead to a read, so a stuck client that asks for no input still
        // sees the close; a read of 0 or a hard error goes to `closedByDaemon`.
        if (conn.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t chunk[16384];
            // One read per event; the rest stays in the kernel for the next round.
            const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                conn.in.insert(conn.in.end(), chunk, chunk + n);
                Frame frame;
                // Stops parsing once a frame's handler has dropped the connection.
                while (conn.fd >= 0 && takeFrame(conn.in, frame)) {
                    handleFrame(conn, frame);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closedByDaemon(conn);
            }
        }
    }

    // Judges a close by the daemon by the client's kind, counts it and drops the client.
    void closedByDaemon(Conn& conn) {
        const auto open = Clock::now() - conn.connectedAt;
        switch (conn.kind) {
            case Kind::Silent:
                // A close before 1900 ms after connecting is counted as too early.
                if (open >= 1900ms) {
                    ++report.silentClosed;
                } else {
                    ++report.silentBad;
                    fault("a client without hello was closed after " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::milliseconds>(open).count()) +
                          " ms");
                }
                drop(conn);
                return;
            case Kind::Stuck:
                // A stuck client should be closed only while it holds or drains its backlog.
                if (conn.phase == Phase::Running || conn.phase == Phase::Draining) {
                    ++report.stuckClosed;
                } else {
                    fault("a client was closed before it stopped reading");
                }
                drop(conn, 100ms);
                return;
            // Garbage and endless clients are expected to be closed.
            case Kind::Garbage:
                ++report.garbageConnections;  // unauthenticated: closed by its time-out
                drop(conn);
                return;
            case Kind::Endless:
                ++report.endlessConnections;
                drop(conn);
                return;
            // Churn clients follow the protocol, so any close is a failure; they retry after 100
            // ms.
            case Kind::Churn:
                ++report.churnFailures;
                fault("churn client closed by the daemon");
                drop(conn, 100ms);
                return;
            // Held and good clients are not reconnected.
            case Kind::Held:
            case Kind::Good:
                fault(std::string(conn.kind == Kind::Held ? "held" : "good") + " client " +
                      std::to_string(conn.index) + " closed by the daemon");
                drop(conn);
                return;
            // Other kinds just go on to their next cycle at once.
            default:
                drop(conn);
                return;
        }
    }

    // The first frame after hello must be a HELLO with code 0; after that each kind checks frames
    // its own way.
    void handleFrame(Conn& conn, const Frame& frame) {
        // A refused hello is retried after 100 ms; held and good clients end instead, through
        // `drop`.
        if (conn.phase == Phase::Hello) {
            if (frame.type != HELLO || frame.code != 0) {
                fault("hello refused: type " + std::to_string(frame.type) + " code " +
                      std::to_string(frame.code));
                if (conn.kind == Kind::Churn) {
                    ++report.churnFailures;
                }
                drop(conn, 100ms);
                return;
            }
            authenticated(conn);
            return;
        }
        switch (conn.kind) {
            case Kind::Good:
                goodFrame(conn, frame);
                return;
            case Kind::Held:
                // The info answer counts only with code 0 and exactly 6 bytes after the code.
                if (conn.infoSent && frame.type == INFO && frame.code == 0 &&
                    frame.data.size() == 6) {
                    conn.infoAnswered = true;
                }
                return;
            case Kind::Stuck:
                // The confirmed subscription starts the hold, timed from the connect, not from
                // now.
                if (conn.phase == Phase::Subscribing && frame.type == SUBSCRIBE) {
                    conn.phase = Phase::Running;  // from now on: no reading
                    conn.due = conn.connectedAt + options.stuckHold;
                }
                return;
            // One command per connection: the answer is checked, then the client closes and
            // reconnects on the next pass.
            case Kind::Churn:
                if (frame.type == ECHO && frame.code == 0 && frame.data == conn.expected) {
                    ++report.churnCycles;
                } else {
                    ++report.churnFailures;
                    fault("churn client: wrong answer type " + std::to_string(frame.type) +
                          " code " + std::to_string(frame.code));
                }
                drop(conn);
                return;
            // A client that never sent hello should get no frame.
            case Kind::Silent:
                ++report.silentBad;
                fault("a client without hello got a frame");
                drop(conn);
                return;
            default:
                return;  // faulty kinds take whatever comes
        }
    }

    // Checks notifications against the filter and per-type counters, then the subscription answer,
    // then echo answers, each of which sends the next command.
    void goodFrame(Conn& conn, const Frame& frame) {
        if (frame.type == NOTIFICATION) {
            // For notifications the code byte is the notification type.
            const int type = frame.code;
            // Types of 32 or more, or outside this client's filter, should not be delivered.
            if (type >= 32 || !(conn.filter >> type & 1u)) {
                ++report.unwanted;
                fault("good client " + std::to_string(conn.index) + " got type " +
                      std::to_string(type));
                return;
            }
            // The data must start with a 4-byte big-endian counter.
            if (frame.data.size() < 4) {
                fault("notification without counter");
                return;
            }
            // Counted per type before the counter check, so duplicates are counted too.
            ++report.notifications[type];
            const uint32_t counter = bigEndian32(frame.data.data());
            const auto seen = conn.last.find(type);
            if (seen != conn.last.end()) {
                // A counter not above the last one is a duplicate and does not move the baseline.
                // The first notification of a type only sets it.
                if (counter <= seen->second) {
                    ++report.duplicated;
                    fault("type " + std::to_string(type) + " counter " + std::to_string(counter) +
                          " after " + std::to_string(seen->second));
                    return;
                }
                if (counter != seen->second + 1) {
                    // A gap counts the missing numbers: last 5 then 9 adds 3 lost, and 9 becomes
                    // the new baseline.
                    report.lost += counter - seen->second - 1;
                    fault("type " + std::to_string(type) + " counter " + std::to_string(counter) +
                          " after " + std::to_string(seen->second));
                }
            }
            conn.last[type] = counter;
            return;
        }
        // The subscription answer starts the command chain; any other non-notification frame here
        // is only logged, and the client keeps waiting.
        if (conn.phase == Phase::Subscribing) {
            if (frame.type == SUBSCRIBE && frame.code == 0) {
                conn.phase = Phase::Running;
                sendCommand(conn);
            } else {
                fault("subscribe answered with type " + std::to_string(frame.type) + " code " +
                      std::to_string(frame.code));
            }
            return;
        }
        // An answer must be an ECHO with code 0 and the exact payload sent, and a command must be
        // in flight.
        if (!conn.awaiting || frame.type != ECHO || frame.code != 0 ||
            frame.data != conn.expected) {
            ++report.badResponses;
            fault("good client " + std::to_string(conn.index) + ": unexpected answer type " +
                  std::to_string(frame.type) + " code " + std::to_string(frame.code));
            return;
        }
        ++report.responses;
        conn.awaiting = false;
        // The slowest round trip from sending a command to its answer, in milliseconds.
        report.maxResponseMs = std::max<long>(
            report.maxResponseMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - conn.sentAt)
                .count());
        // In the end phase the chain stops after the answer in flight.
        if (!conn.stopSending) {
            sendCommand(conn);
        }
    }

    // The daemon's listen port on the loopback address.
    const uint16_t port;
    // A copy, since the constructor may fill in `stuckHold`.
    LoadOptions options;
    std::vector<Conn> conns;
    LoadReport report;
    // Seeded from `options.seed` in the constructor; drives garbage, timing and fault choices.
    std::minstd_rand random;
    // Set once the load time is over; `drop` and `timer` then stop reconnecting.
    bool ending = false;
    // The largest time point until the load phase starts, so it limits nothing before then.
    Clock::time_point loadEnd = Clock::time_point::max();
};

}  // namespace

// Adds the per-type notification counts.
long LoadReport::notificationTotal() const {
    long total = 0;
    for (const auto& entry : notifications) {
        total += entry.second;
    }
    return total;
}

// Puts every counter on one line, with the notification counts listed per type in key order.
std::string LoadReport::summary() const {
    std::ostringstream line;
    line << "held " << heldAuthenticated << " authenticated, " << heldAtEnd << " alive at end; "
         << "good " << goodClients << ": commands " << commandsSent << " responses " << responses
         << " bad " << badResponses << " missing " << missingResponses << " max wait "
         << maxResponseMs << " ms; notifications " << notificationTotal() << " (";
    bool first = true;
    for (const auto& entry : notifications) {
        line << (first ? "" : " ") << "type " << entry.first << ": " << entry.second;
        first = false;
    }
    line << ") lost " << lost << " duplicated " << duplicated << " unwanted " << unwanted
         << "; churn " << churnCycles << " cycles " << churnFailures << " failed; no hello "
         << silentClosed << " closed " << silentBad << " bad; not reading " << stuckClosed
         << " closed " << stuckOpen << " open; garbage " << garbageConnections << " endless "
         << endlessConnections << " mid-frame " << midFrameConnections << " mid-command "
         << midCommandConnections << "; connect failures " << connectFailures;
    return line.str();
}

// True only with no recorded message and no count of wrong answers, lost, duplicated or unwanted
// notifications, churn failures, wrongly handled silent clients or stuck clients left open. Other
// counters such as connect failures are not checked here, though their messages go into `errors`.
bool LoadReport::faultless() const {
    return errors.empty() && badResponses == 0 && missingResponses == 0 && lost == 0 &&
           duplicated == 0 && unwanted == 0 && churnFailures == 0 && silentBad == 0 &&
           stuckOpen == 0;
}

// Builds simulator arguments: the padding, one --notify per good type at `goodRate`, and the busy
// type at `busyRate` with a ":u" suffix.
std::vector<std::string> loadSimArgs(const LoadOptions& options, int goodRate, int busyRate,
                                     int padding) {
    std::vector<std::string> args{"--padding", std::to_string(padding)};
    for (const uint8_t type : options.goodTypes) {
        args.insert(args.end(),
                    {"--notify", std::to_string(type) + ":" + std::to_string(goodRate)});
    }
    args.insert(args.end(), {"--notify", std::to_string(options.busyType) + ":" +
                                             std::to_string(busyRate) + ":u"});
    return args;
}

// Each call builds a fresh run, whose sockets are closed when it is destroyed after `run` returns.
LoadReport runLoad(uint16_t port, const LoadOptions& options) {
    return LoadRun(port, options).run();
}

}  // namespace clientload
