#include "CBoostClient.h"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "log.h"
#include "timeouts.h"

namespace ArdoTethra {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 256;
// A client whose unsent frames reach this size is closed at once: memory per
// client stays bounded however fast notifications come.
constexpr std::size_t CLIENT_UNSENT_LIMIT = 1 << 20;
// How often the I/O thread retries a client whose socket is full.
constexpr std::chrono::milliseconds FLUSH_RETRY{10};

std::string errorText(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

}  // namespace

CBoostClient::CBoostClient(boost::asio::io_context& ioService, ISimpleClientList& clientList,
                           const ClientToken& token, uint8_t protocolVersion)
    : socket(ioService),
      parser(*this),
      readBuffer(READ_BUFFER_SIZE),
      clientList(clientList),
      token(token),
      protocolVersion(protocolVersion),
      authTimer(ioService),
      flushTimer(ioService) {}

CBoostClient::~CBoostClient() {
    logInfo(name.empty() ? std::string("closing client") : "closing client " + name);
    // The socket and the timer close themselves; nothing else uses them now.
}

void CBoostClient::start() {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) {
        // The peer left before its connection was started: end quietly.
        leaveAwaitingHello(Failed);
        std::lock_guard<CTimedLock> lock(writeLock);
        shutdownLocked();
        return;
    }
    name = peer.address().to_string() + ":" + std::to_string(peer.port());
    // Frames are small and written whole, one at a time. With Nagle's
    // algorithm on, an answer written while an earlier frame (a notification)
    // waits for the client's delayed acknowledgement is held back for up to
    // 40 ms. A refusal only leaves the socket as it was.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    if (getState() != AwaitingHello) {
        return;  // closed by the listener's stop before it started
    }
    logInfo("client connection from " + name);
    try {
        authTimer.expires_after(CLIENT_AUTH_TIMEOUT);
    } catch (const boost::system::system_error& e) {
        // Without its time-out the client must not be served: end it here.
        logInfo("client " + name + " timer error: " + e.what());
        close();
        return;
    }
    const boost::weak_ptr<CBoostClient> weak(shared_from_this());
    authTimer.async_wait(
        [weak](const boost::system::error_code& error) { handleAuthTimeout(weak, error); });
    startRead();
}

void CBoostClient::startRead() {
    const CBoostClientPtr self = shared_from_this();
    socket.async_read_some(boost::asio::buffer(readBuffer),
                           [self](const boost::system::error_code& error, std::size_t count) {
                               self->handleRead(error, count);
                           });
}

void CBoostClient::handleRead(const boost::system::error_code& error, std::size_t count) {
    if (!error && count != 0) {
        if (getState() == Closed) {
            return;  // closed from another thread: the connection ends here
        }
        if (logEnabled(LOG_TRACE)) {
            logBytes(LOG_TRACE, "read from " + name + ": ", readBuffer, 0, count);
        }
        parser.feed(readBuffer.data(), count);
        const State now = getState();
        if (now == AwaitingHello || now == Active) {
            startRead();
        }
        return;
    }
    // A Closed client may belong to a connection cycle that has ended; its
    // client list must not be called then.
    if (getState() == Active) {
        clientList.removeClient(shared_from_this());
    }
    cancelAuthTimer();
    {
        // Later writes then fail at once. A write in progress ends within its
        // limit by itself, so the I/O thread does not wait for it.
        std::unique_lock<CTimedLock> lock(writeLock, std::try_to_lock);
        if (lock.owns_lock()) {
            shutdownLocked();
        }
    }
    const boost::system::error_code reported =
        error ? error : boost::system::error_code(boost::asio::error::eof);
    logInfo("client " + name + " read error: " + errorText(reported));
}

void CBoostClient::handleCommand(const ClientMessage& message) {
    switch (getState()) {
        case Active:
            clientList.queueCommand(shared_from_this(), message);
            break;
        case AwaitingHello:
            if (message.type == CLIENT_HELLO) {
                handleHello(message);
            }
            // Anything else before the hello is dropped unanswered.
            break;
        default:
            break;  // Failed or Closed: dropped
    }
}

void CBoostClient::handleHello(const ClientMessage& message) {
    const uint8_t result = evaluateHello(message.payload, protocolVersion, token);
    write(
        encodeClientFrame(encodeClientBody(CLIENT_HELLO, 0, result, ByteVector{protocolVersion})));
    cancelAuthTimer();
    if (result == HELLO_OK) {
        // The reset may have closed this client meanwhile; then it must not
        // join a client list that is about to go.
        if (leaveAwaitingHello(Active)) {
            clientList.addClient(shared_from_this());
        }
        return;
    }
    if (leaveAwaitingHello(Failed)) {
        std::lock_guard<CTimedLock> lock(writeLock);
        shutdownLocked();
    }
    logInfo("client hello error. closing connection");
}

void CBoostClient::handleAuthTimeout(const boost::weak_ptr<CBoostClient>& weak,
                                     const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    const CBoostClientPtr client = weak.lock();
    if (!client || client->getState() != AwaitingHello) {
        return;  // gone, or the hello (or a close) came first
    }
    logInfo("client authentication timeout from " + client->name);
    client->leaveAwaitingHello(Failed);
    client->close();
}

void CBoostClient::cancelAuthTimer() {
    try {
        authTimer.cancel();
    } catch (const boost::system::system_error&) {
        // Nothing to undo: an expiry that still comes finds the state changed.
    }
}

bool CBoostClient::leaveAwaitingHello(State next) {
    int expected = AwaitingHello;
    return state.compare_exchange_strong(expected, next);
}

boost::system::error_code CBoostClient::write(const ByteVector& frame) {
    if (logEnabled(LOG_TRACE)) {
        logBytes(LOG_TRACE, "write to " + name + ": ", frame);
    }
    std::lock_guard<CTimedLock> lock(writeLock);
    if (shutDown) {
        return boost::asio::error::shut_down;
    }
    if (!unsent.empty()) {
        // Behind earlier frames: queued, so that frames keep their order.
        if (unsent.size() + frame.size() > CLIENT_UNSENT_LIMIT) {
            logInfo("client " + name + " not reading: closing connection");
            shutdownLocked();
            return boost::asio::error::no_buffer_space;
        }
        unsent.insert(unsent.end(), frame.begin(), frame.end());
        return boost::system::error_code();
    }
    std::size_t sent = 0;
    const boost::system::error_code error = sendLocked(frame.data(), frame.size(), sent);
    if (error || sent == frame.size()) {
        return error;  // a broken connection is noticed and handled by the read side
    }
    unsent.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    unsentSince = std::chrono::steady_clock::now();
    if (!flushing) {
        flushing = true;
        const CBoostClientPtr self = shared_from_this();
        boost::asio::post(socket.get_executor(), [self] { self->flushUnsent(); });
    }
    return boost::system::error_code();
}

boost::system::error_code CBoostClient::sendLocked(const uint8_t* bytes, std::size_t size,
                                                   std::size_t& sent) {
    const int fd = socket.native_handle();
    while (sent < size) {
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return boost::system::error_code(errno, boost::system::system_category());
        }
    }
    return boost::system::error_code();
}

void CBoostClient::flushUnsent() {
    std::lock_guard<CTimedLock> lock(writeLock);
    const auto now = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    const boost::system::error_code error =
        shutDown ? boost::system::error_code(boost::asio::error::shut_down)
                 : sendLocked(unsent.data(), unsent.size(), sent);
    unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(sent));
    if (sent > 0) {
        unsentSince = now;
    }
    if (!error && !unsent.empty() && now - unsentSince >= CLIENT_WRITE_LIMIT) {
        logInfo("client " + name + " not reading: closing connection");
        shutdownLocked();
    }
    if (error || shutDown || unsent.empty()) {
        // Written, or the connection is over: its read side ends the client.
        unsent.clear();
        flushing = false;
        return;
    }
    try {
        flushTimer.expires_after(FLUSH_RETRY);
    } catch (const boost::system::system_error& e) {
        // Without its retry the client would wait for ever: end it here.
        logInfo("client " + name + " timer error: " + e.what());
        shutdownLocked();
        unsent.clear();
        flushing = false;
        return;
    }
    const CBoostClientPtr self = shared_from_this();
    flushTimer.async_wait([self](const boost::system::error_code&) { self->flushUnsent(); });
}

void CBoostClient::close() {
    std::lock_guard<CTimedLock> lock(writeLock);
    state = Closed;
    shutdownLocked();
    // The authentication timer belongs to the I/O thread; an expiry that
    // still comes finds the client Closed and does nothing.
}

void CBoostClient::shutdownLocked() {
    if (shutDown || !socket.is_open()) {
        return;
    }
    shutDown = true;
    if (::shutdown(socket.native_handle(), SHUT_RDWR) != 0) {
        // The peer may have reset the connection already; the socket itself
        // is closed by the destructor either way.
    }
}

}  // namespace ArdoTethra
