#pragma once

// A small client library for the Tethra daemon: connect, authenticate, send
// manager commands, subscribe and receive notifications. Synchronous, one
// command at a time per connection; every wait is bounded by the time-out.
// After a Timeout or ConnectionLost error the connection is of no further
// use: a late answer could be taken for the next one.
//
//   tethra::Client client(tethra::ClientOptions{});
//   tethra::Response r = client.command(0x21, {0x01, 0x02});
//   client.subscribe(1u << 3);
//   while (auto n = client.nextNotification(std::chrono::seconds(1))) { ... }

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tethra {

using Bytes = std::vector<uint8_t>;
using Token = std::array<uint8_t, 8>;

constexpr uint16_t DEFAULT_PORT = 9900;
// The protocol version offered first; a daemon expecting another one says
// which, and the client connects again with that.
constexpr uint8_t DEFAULT_PROTOCOL_VERSION = 4;

// The token of a daemon with no configured token.
Token defaultToken();
// Reads a token written as hexadecimal digits, optionally in groups split by
// ':' or '-' ("3538323036313439", "35:38:32:30:36:31:34:39"); up to 8
// bytes, missing ones are 0. False when the text is not such a token.
bool parseToken(const std::string& text, Token& token);

struct ClientOptions {
    std::string host = "127.0.0.1";
    uint16_t port = DEFAULT_PORT;
    Token token = defaultToken();
    // Bounds connecting, the hello and the wait for each response.
    std::chrono::milliseconds timeout{5000};
};

struct Response {
    uint8_t type = 0;
    uint8_t code = 0;  // 0 success; the daemon's own: 1 command error, 5 time-out
    Bytes data;
};

struct Notification {
    uint8_t type = 0;
    Bytes data;
};

struct Info {
    uint8_t protocolVersion = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    uint16_t build = 0;
};

class ClientError : public std::runtime_error {
  public:
    enum Kind {
        ConnectFailed,   // no connection could be made
        HelloRefused,    // the daemon refused the hello; see helloResult()
        Timeout,         // no answer within the time-out
        ConnectionLost,  // the daemon closed the connection
    };
    ClientError(Kind kind, const std::string& message, int helloResult = -1)
        : std::runtime_error(message), errorKind(kind), result(helloResult) {}
    Kind kind() const { return errorKind; }
    // 1 bad length, 3 bad token, 4 bad version; -1 for other errors.
    int helloResult() const { return result; }

  private:
    Kind errorKind;
    int result;
};

// "ok", "bad length", "bad token", "bad version" or "unknown".
std::string helloResultName(int result);

class Client {
  public:
    // Connects and authenticates; throws ClientError.
    explicit Client(const ClientOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The daemon's versions, answered by the daemon itself.
    Info info();
    // Sends a manager command (type 21-255) and waits for its response.
    // Notifications that arrive meanwhile are kept for nextNotification.
    Response command(uint8_t type, const Bytes& payload);
    // Asks for the notification types whose bits are set in `filter`.
    Response subscribe(uint32_t filter, uint32_t unreliable = 0);
    // The next notification; nothing when none came within `wait`.
    std::optional<Notification> nextNotification(std::chrono::milliseconds wait);

    // The protocol version the daemon expects, learned in the hello.
    uint8_t protocolVersion() const;
    void close();

  private:
    struct Connection;
    static std::unique_ptr<Connection> greet(const ClientOptions& options, uint8_t version,
                                             int& result, uint8_t& expected);

    std::unique_ptr<Connection> connection;
    ClientOptions options;
};

}  // namespace tethra
