#pragma once

// The real daemon and the real manager simulator as child processes, raw
// protocol clients on loopback sockets, and a load of well-behaved and faulty
// clients driven from one poll loop. Shared by the end-to-end tests and the
// client load program.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clientload {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t HELLO = 1;
constexpr uint8_t INFO = 2;
constexpr uint8_t NOTIFICATION = 20;
constexpr uint8_t SUBSCRIBE = 22;
constexpr uint8_t ECHO = 0x21;  // the simulator answers with the payload as data

// A frame as a client sends it: sync, length, id, type, payload.
Bytes encodeFrame(uint8_t type, const Bytes& payload, uint16_t id = 0);
// A hello payload: version and the 8 token bytes (default: the built-in token).
Bytes helloPayload(uint8_t version = 4, const std::string& token = "58206149");
// Subscribe payload: filter and unreliable masks, big-endian.
Bytes subscribePayload(uint32_t filter, uint32_t unreliable = 0);
uint32_t bigEndian32(const uint8_t* bytes);

// One frame from the daemon: type, code and data; `raw` is the whole frame.
struct Frame {
    uint8_t type = 0;
    uint8_t code = 0;
    Bytes data;
    Bytes raw;
};
// Takes the first complete frame off the front of `buffer` (skipping bytes
// before the sync). False when no complete frame is there yet.
bool takeFrame(Bytes& buffer, Frame& frame);

// Raises this process's soft limit of open files to its hard limit (children
// started later inherit it) and returns the new soft limit.
long raiseFileLimit();

// A child process with standard output and error in one file.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::string& outputFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return child; }
    bool running();
    // SIGTERM, then SIGKILL when it has not ended within the time.
    void stop(std::chrono::milliseconds grace = 5s);

  private:
    pid_t child = -1;
    bool reaped = false;
};

enum class Transport { Udp, Pty };
const char* transportName(Transport transport);

struct StackOptions {
    Transport transport = Transport::Udp;
    std::string daemonPath;
    std::string simPath;
    std::string workDir;  // logs and the pty link go here
    std::vector<std::string> simArgs;
    std::vector<std::string> daemonArgs;
    std::string logLevel = "info";
};

// tethra-sim and a tethra daemon connected to it.
class Stack {
  public:
    explicit Stack(const StackOptions& options);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    uint16_t port() const { return listenPort; }
    // Sends one control command to the simulator and returns its answer.
    std::string control(const std::string& command) const;
    // One counter of the simulator's "stats" answer, -1 when missing.
    long stat(const std::string& name) const;
    std::string daemonLog() const;
    // How often `text` occurs in the daemon's log.
    std::size_t logCount(const std::string& text) const;
    // Waits until `text` occurs at least `count` times in the daemon's log.
    bool waitLog(const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = 30s) const;
    // Waits until a client's hello is accepted (the daemon serves clients).
    bool waitServing(std::chrono::milliseconds timeout = 30s) const;
    // The first sanitizer report in the daemon's or the simulator's output,
    // empty when there is none.
    std::string sanitizerReport() const;
    bool daemonRunning() { return daemon->running(); }
    pid_t daemonPid() const { return daemon->pid(); }

  private:
    StackOptions options;
    uint16_t listenPort = 0;
    uint16_t controlPort = 0;
    int controlFd = -1;
    std::unique_ptr<Child> sim;
    std::unique_ptr<Child> daemon;
};

// A client on a blocking loopback socket that speaks raw frames.
class RawClient {
  public:
    // Connects to host:port (within 5 s); `receiveBuffer` > 0 shrinks SO_RCVBUF first.
    explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1", int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd >= 0; }
    void sendBytes(const Bytes& bytes);
    void send(uint8_t type, const Bytes& payload) { sendBytes(encodeFrame(type, payload)); }
    // The next frame, or nothing when none came in time or the connection ended.
    std::optional<Frame> read(std::chrono::milliseconds timeout = 10s);
    // The next frame that is not a notification; notifications read meanwhile
    // are kept for readNotification.
    std::optional<Frame> readResponse(std::chrono::milliseconds timeout = 10s);
    std::optional<Frame> readNotification(std::chrono::milliseconds timeout = 10s);
    // Sends the hello and returns the hello result, -1 without an answer.
    int hello(const Bytes& payload = helloPayload());
    // Reads until the daemon closes the connection; false on time-out.
    bool waitClosed(std::chrono::milliseconds timeout = 10s);
    // Whether the daemon closed it (reading anything pending first).
    bool closedByPeer() { return closed; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    bool closed = false;
    Bytes pending;
    std::vector<Frame> notifications;
};

// What a load run does. Counts are concurrent connections of each kind;
// each faulty kind repeats its fault for the whole run.
struct LoadOptions {
    std::chrono::milliseconds duration{10s};
    int held = 0;                             // authenticate at once at the start and stay
    int good = 4;                             // subscribe and send commands, checked in full
    int churn = 0;                            // connect, hello, one command, close, again
    int silent = 0;                           // connect and never send a hello
    int stuck = 0;                            // subscribe to the busy type and never read
    int garbage = 0;                          // random bytes, before and after a hello
    int endless = 0;                          // a frame that promises 65535 bytes and trickles
    int midFrame = 0;                         // hello, half a frame, disconnect
    int midCommand = 0;                       // hello, a command, disconnect before its answer
    std::vector<uint8_t> goodTypes{3, 4, 5};  // reliable streams the good clients pick from
    uint8_t busyType = 9;                     // the stuck clients' stream
    // How long a stuck client does not read; 0: long enough for the daemon
    // to close every stuck client one after the other (6 s + 6 s each).
    std::chrono::milliseconds stuckHold{0};
    unsigned seed = 1;
};

struct LoadReport {
    long heldAuthenticated = 0;
    long heldAtEnd = 0;  // still open and answering an info request at the end
    long goodClients = 0;
    long commandsSent = 0;  // by the good clients
    long responses = 0;
    long badResponses = 0;  // wrong type, code or data, or not in order
    long missingResponses = 0;
    long maxResponseMs = 0;             // the longest a good client waited for an answer
    std::map<int, long> notifications;  // per type, over all good clients
    long lost = 0;                      // counter gaps
    long duplicated = 0;                // counters seen again or going back
    long unwanted = 0;                  // types the client did not subscribe to
    long churnCycles = 0;
    long churnFailures = 0;
    long silentClosed = 0;  // closed by the daemon without a frame
    long silentBad = 0;     // got a frame, or not closed within 4 s
    long stuckClosed = 0;   // found closed by the daemon when read at last
    long stuckOpen = 0;
    long garbageConnections = 0;
    long endlessConnections = 0;
    long midFrameConnections = 0;
    long midCommandConnections = 0;
    long connectFailures = 0;
    std::vector<std::string> errors;  // the first few faults, for the test's message

    long notificationTotal() const;
    // Nothing lost, duplicated, refused or left unanswered, and every
    // faulty client ended as it should.
    bool faultless() const;
    // One line with every count.
    std::string summary() const;
};

// Runs the load against the daemon listening on 127.0.0.1:port.
LoadReport runLoad(uint16_t port, const LoadOptions& options);

// Simulator options for a load: the good types as reliable streams of
// `goodRate` per second each, the busy type unreliable at `busyRate`, and
// `padding` bytes after every notification's counter.
std::vector<std::string> loadSimArgs(const LoadOptions& options, int goodRate, int busyRate,
                                     int padding);

}  // namespace clientload
