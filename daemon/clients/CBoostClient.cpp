#include "CBoostClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "log.h"
#include "timeouts.h"

namespace ArdoTethra {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 256;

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
      authTimer(ioService) {}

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
    const auto deadline = std::chrono::steady_clock::now() + CLIENT_WRITE_LIMIT;
    std::unique_lock<CTimedLock> lock(writeLock, std::defer_lock);
    if (!lock.try_lock_until(deadline)) {
        // Another write has held this client for the whole limit; it shuts
        // the connection down itself.
        return boost::asio::error::timed_out;
    }
    if (shutDown) {
        return boost::asio::error::shut_down;
    }
    const int fd = socket.native_handle();
    const uint8_t* data = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A broken connection is noticed and handled by the read side.
            return boost::system::error_code(errno, boost::system::system_category());
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLOUT, 0};
        if (remaining.count() <= 0 || ::poll(&entry, 1, static_cast<int>(remaining.count())) == 0) {
            logInfo("client " + name + " not reading: closing connection");
            shutdownLocked();
            return boost::asio::error::timed_out;
        }
        // Writable, an error or an interrupted poll: the next send tells.
    }
    return boost::system::error_code();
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
