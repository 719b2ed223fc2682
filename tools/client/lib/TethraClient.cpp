/*
 * Implements a TCP client for the daemon. Connection owns a non-blocking socket and a frame parser
 * that hands each decoded message back through handleCommand into a queue. The Client constructor
 * opens a connection and exchanges a hello carrying a protocol version and the token; when the
 * daemon names another version, it greets once more on a fresh connection. After that, command
 * sends a message and takes the first queued message of the same type as its answer, leaving other
 * messages queued. nextNotification pops the queue from its front and drops anything that is not a
 * notification. Each call measures its own deadline from the options' timeout.
 */
#include "TethraClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>

#include "CClientFrameParser.h"
#include "ClientProtocol.h"
#include "SubscriptionFilter.h"

namespace tethra {

namespace proto = ArdoTethra;

Token defaultToken() {
    // Each of the eight characters becomes one token byte holding that character's value.
    static_assert(sizeof(TETHRA_DEFAULT_TOKEN) - 1 == 8, "the default token has 8 characters");
    Token token{};
    for (std::size_t i = 0; i < token.size(); ++i) {
        token[i] = static_cast<uint8_t>(TETHRA_DEFAULT_TOKEN[i]);
    }
    return token;
}

bool parseToken(const std::string& text, Token& token) {
    Token parsed{};
    std::size_t index = 0;
    // Hex digits fill bytes two at a time, and ':' or '-' after at least one digit ends a byte
    // early. So "0011aabb" gives 00 11 aa bb, "1:2" gives 01 02, and "abc" gives ab 0c. Bytes not
    // given stay zero.
    int digits = 0;  // digits in the current byte
    bool any = false;
    for (const char raw : text) {
        const unsigned char c = static_cast<unsigned char>(raw);
        if (std::isxdigit(c)) {
            if (digits == 2) {
                ++index;
                digits = 0;
            }
            if (index >= parsed.size()) {
                return false;
            }
            const int value = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
            parsed[index] = static_cast<uint8_t>((parsed[index] << 4) | value);
            ++digits;
            any = true;
        } else if ((c == ':' || c == '-') && digits > 0) {
            ++index;
            digits = 0;
        } else {
            // Any other character makes the parse fail, and token is left unchanged.
            return false;
        }
    }
    // Fails on an empty text and on a text ending in a separator, since digits is 0 then. Leading
    // or doubled separators already failed in the loop.
    if (!any || digits == 0) {
        return false;
    }
    token = parsed;
    return true;
}

std::string helloResultName(int result) {
    switch (result) {
        case proto::HELLO_OK:
            return "ok";
        case proto::HELLO_BAD_LENGTH:
            return "bad length";
        case proto::HELLO_BAD_TOKEN:
            return "bad token";
        case proto::HELLO_BAD_VERSION:
            return "bad version";
        default:
            return "unknown";
    }
}

// One TCP connection: the socket, the frame parser and what it delivered.
struct Client::Connection : proto::ICommandCallback {
    int fd = -1;
    // The parser gets this object as its callback, so each frame it completes lands in received
    // through handleCommand.
    proto::CClientFrameParser parser{*this};
    std::deque<proto::ClientMessage> received;
    // Holds the version sent in the accepted hello, as recorded by greet.
    uint8_t version = DEFAULT_PROTOCOL_VERSION;

    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void handleCommand(const proto::ClientMessage& message) override {
        received.push_back(message);
    }

    using Clock = std::chrono::steady_clock;

    static int remainingMs(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamps to 0, because poll treats a negative timeout as waiting forever. A passed
        // deadline therefore makes poll return at once.
        return left.count() < 0 ? 0 : static_cast<int>(left.count());
    }

    void open(const ClientOptions& options) {
        const auto deadline = Clock::now() + options.timeout;
        addrinfo hints{};
        // AF_UNSPEC accepts both IPv4 and IPv6 addresses. They are tried in resolver order until
        // one connects.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string where = options.host + ":" + std::to_string(options.port);
        const int status = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(),
                                         &hints, &found);
        if (status != 0) {
            throw ClientError(ClientError::ConnectFailed,
                              "cannot resolve " + options.host + ": " + ::gai_strerror(status));
        }
        std::string reason = "no address";
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            // SOCK_CLOEXEC keeps the socket out of programs this process executes.
            const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) {
                reason = std::strerror(errno);
                continue;
            }
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
            int error = 0;
            if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
                error = errno;
                if (error == EINPROGRESS) {
                    pollfd entry{s, POLLOUT, 0};
                    // One deadline covers resolution and every address tried, and a time-out on
                    // one address ends all further tries.
                    if (::poll(&entry, 1, remainingMs(deadline)) <= 0) {
                        ::close(s);
                        ::freeaddrinfo(found);
                        throw ClientError(ClientError::Timeout,
                                          "no connection to " + where + " within the time-out");
                    }
                    // After POLLOUT, SO_ERROR gives the connect's outcome, with 0 meaning
                    // connected.
                    socklen_t length = sizeof error;
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
            if (error != 0) {
                // reason keeps the last failure, so the final error names the last address's
                // cause.
                reason = std::strerror(error);
                ::close(s);
                continue;
            }
            fd = s;
        }
        ::freeaddrinfo(found);
        if (fd < 0) {
            throw ClientError(ClientError::ConnectFailed,
                              "cannot connect to " + where + ": " + reason);
        }
    }

    void send(const proto::ClientMessage& message, Clock::time_point deadline) {
        // The message is encoded first, then wrapped in a frame, and the loop sends until every
        // byte of the frame is out.
        const Bytes frame = proto::encodeClientFrame(proto::encodeClientMessage(message));
        std::size_t done = 0;
        while (done < frame.size()) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd entry{fd, POLLOUT, 0};
                // A full send buffer waits for room until the deadline.
                if (::poll(&entry, 1, remainingMs(deadline)) == 0) {
                    throw ClientError(ClientError::Timeout, "the daemon does not read");
                }
                continue;
            }
            // A send returning 0 or failing with any other error ends here.
            throw ClientError(ClientError::ConnectionLost, "connection lost");
        }
    }

    // One read from the socket into the parser; false when nothing came
    // before the deadline.
    bool readMore(Clock::time_point deadline) {
        while (true) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            // recv returns 0 when the daemon closed the connection.
            if (n <= 0) {
                throw ClientError(ClientError::ConnectionLost, "connection lost");
            }
            // Up to 4096 bytes go to the parser, which may queue no message, one, or several. A
            // true result only means bytes arrived.
            parser.feed(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Reads until a message is queued; false when none came before the deadline.
    bool receive(Clock::time_point deadline) {
        // A message already queued returns at once without reading.
        while (received.empty()) {
            if (!readMore(deadline)) {
                return false;
            }
        }
        return true;
    }
};

namespace {

// The daemon's answers carry the code as the first payload byte.
Response toResponse(const proto::ClientMessage& message) {
    Response response;
    response.type = message.type;
    if (!message.payload.empty()) {
        // With an empty payload, code and data keep their defaults. A payload of 00 c0 ff ee gives
        // code 0 and data c0 ff ee.
        response.code = message.payload[0];
        response.data.assign(message.payload.begin() + 1, message.payload.end());
    }
    return response;
}

}  // namespace

Client::Client(const ClientOptions& clientOptions) : options(clientOptions) {
    int result = 0;
    uint8_t expected = DEFAULT_PROTOCOL_VERSION;
    connection = greet(options, DEFAULT_PROTOCOL_VERSION, result, expected);
    if (result == proto::HELLO_BAD_VERSION) {
        // The daemon named the version it expects: greet again with that.
        connection = greet(options, expected, result, expected);
    }
    if (result != proto::HELLO_OK) {
        // The connection is dropped before throwing, and the hello's result code goes into the
        // error.
        connection.reset();
        throw ClientError(ClientError::HelloRefused,
                          "hello refused: " + helloResultName(result) + " (result " +
                              std::to_string(result) + ")",
                          result);
    }
}

std::unique_ptr<Client::Connection> Client::greet(const ClientOptions& options, uint8_t version,
                                                  int& result, uint8_t& expected) {
    auto connection = std::make_unique<Connection>();
    connection->open(options);
    const auto deadline = Connection::Clock::now() + options.timeout;
    proto::ClientMessage hello;
    hello.type = proto::CLIENT_HELLO;
    // Every payload byte starts as the version, then the token is copied from offset 1, so byte 0
    // carries the version.
    hello.payload.assign(proto::CLIENT_HELLO_PAYLOAD_SIZE, version);
    std::copy(options.token.begin(), options.token.end(), hello.payload.begin() + 1);
    connection->send(hello, deadline);
    while (true) {
        if (!connection->receive(deadline)) {
            throw ClientError(ClientError::Timeout, "no answer to the hello within the time-out");
        }
        const proto::ClientMessage message = connection->received.front();
        connection->received.pop_front();
        if (message.type != proto::CLIENT_HELLO) {
            // Messages of other types that arrive before the hello answer are discarded.
            continue;
        }
        const Response response = toResponse(message);
        result = response.code;
        // A refusal without data leaves expected at the version just sent.
        expected = response.data.empty() ? version : response.data[0];
        connection->version = version;
        return connection;
    }
}

Client::~Client() = default;

void Client::close() {
    // Afterwards command and nextNotification throw "not connected", and protocolVersion returns
    // 0.
    connection.reset();
}

uint8_t Client::protocolVersion() const {
    return connection ? connection->version : 0;
}

Info Client::info() {
    const Response response = command(proto::CLIENT_INFO, {});
    if (response.data.size() < 6) {
        throw ClientError(ClientError::ConnectionLost, "malformed info response");
    }
    Info info;
    info.protocolVersion = response.data[0];
    info.major = response.data[1];
    info.minor = response.data[2];
    info.patch = response.data[3];
    // The build number is big-endian in data bytes 4 and 5, so 01 02 gives 258.
    info.build = static_cast<uint16_t>((response.data[4] << 8) | response.data[5]);
    return info;
}

Response Client::command(uint8_t type, const Bytes& payload) {
    if (!connection) {
        throw ClientError(ClientError::ConnectionLost, "not connected");
    }
    if (type == proto::CLIENT_NOTIFICATION) {
        // Its answer could not be told from a notification.
        throw std::invalid_argument("type 20 is reserved for notifications");
    }
    // Each command gets the full timeout from its own start.
    const auto deadline = Connection::Clock::now() + options.timeout;
    proto::ClientMessage message;
    message.type = type;
    message.payload = payload;
    connection->send(message, deadline);
    // The answer carries the command's type; notifications wait in the queue.
    auto& received = connection->received;
    while (true) {
        // The whole queue is searched, so notifications queued ahead of the answer stay for
        // nextNotification.
        for (auto it = received.begin(); it != received.end(); ++it) {
            if (it->type == type) {
                const Response response = toResponse(*it);
                received.erase(it);
                return response;
            }
        }
        if (!connection->readMore(deadline)) {
            throw ClientError(
                ClientError::Timeout,
                "no answer within " + std::to_string(options.timeout.count()) + " ms");
        }
    }
}

Response Client::subscribe(uint32_t filter, uint32_t unreliable) {
    Bytes payload;
    // The filter and unreliable masks are encoded into the payload, and the result is sent as an
    // ordinary command.
    proto::encodeSubscription({filter, unreliable}, payload);
    return command(proto::SUBSCRIBE, payload);
}

std::optional<Notification> Client::nextNotification(std::chrono::milliseconds wait) {
    if (!connection) {
        throw ClientError(ClientError::ConnectionLost, "not connected");
    }
    // A zero wait returns only what is queued or what poll finds already readable.
    const auto deadline = Connection::Clock::now() + wait;
    auto& received = connection->received;
    while (true) {
        while (!received.empty()) {
            const proto::ClientMessage message = received.front();
            received.pop_front();
            if (message.type == proto::CLIENT_NOTIFICATION) {
                const Response r = toResponse(message);
                return Notification{r.code, r.data};
            }
            // A stray answer to nothing we wait for: dropped.
        }
        // A lost connection throws from readMore, and a passed deadline yields nullopt.
        if (!connection->receive(deadline)) {
            return std::nullopt;
        }
    }
}

}  // namespace tethra
