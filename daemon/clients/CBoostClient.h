#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <mutex>
#include <string>

#include "CClientFrameParser.h"
#include "CSubscriber.h"
#include "CTimedLock.h"
#include "ClientProtocol.h"
#include "ICommandCallback.h"
#include "ISimpleClientList.h"
#include "types.h"

namespace ArdoTethra {

// One accepted client connection: reads and cuts its byte stream into
// messages, authenticates the peer by its hello within CLIENT_AUTH_TIMEOUT,
// hands every later message to the client list and writes the frames the
// daemon sends back.
//
// Threads and the socket. Reads, the hello and the time-out run on the I/O
// thread; write() and close() may come from any thread. The socket object
// is changed only by the accept (before anyone else knows the client) and
// the destructor; the read path only starts reads on it. Every write and
// every shutdown goes through the file descriptor under `writeLock`, so
// frames never interleave and no two threads use the socket's state at
// once. write() never waits: what the socket does not take at once is kept
// in `unsent`, in order, and the I/O thread writes it as the peer reads. A
// peer that takes no byte for the write limit, or lets CLIENT_UNSENT_LIMIT
// bytes pile up, is shut down: the pending read then ends, and the I/O
// thread removes the client as for any other lost connection. So a client
// that stops reading holds up no thread, the manager link's included.
//
// Lifetime. Pending reads, the list of the client manager and queued
// commands own the object; the time-out handler holds a weak reference.
// close() (from the reset, or from the listener's stop) marks the client
// Closed before the I/O service stops; a Closed client never calls its
// client list again, so handlers that run late, even in the next connection
// cycle after the client manager is gone, do nothing but end.
class CBoostClient : public ICommandCallback,
                     public boost::enable_shared_from_this<CBoostClient>,
                     public CSubscriber {
  public:
    enum State { AwaitingHello = 0, Active = 1, Failed = 2, Closed = 3 };

    CBoostClient(boost::asio::io_context& ioService, ISimpleClientList& clientList,
                 const ClientToken& token, uint8_t protocolVersion);

    void handleCommand(const ClientMessage& message) override;
    virtual ~CBoostClient();

    // Starts the session on an accepted socket (I/O thread).
    void start();
    // "address:port" of the peer, known once start() ran; empty before.
    std::string peerName() const { return name; }
    // Writes one whole frame, or keeps what the socket does not take at once
    // for the I/O thread; never waits for the peer.
    boost::system::error_code write(const ByteVector& frame);
    // Shuts the connection down and marks the client Closed; any thread.
    void close();

    boost::asio::ip::tcp::socket& getSocket() { return socket; }
    uint8_t getProtocolVersion() const { return protocolVersion; }
    State getState() const { return static_cast<State>(state.load()); }

  private:
    void startRead();
    void handleRead(const boost::system::error_code& error, std::size_t count);
    void handleHello(const ClientMessage& message);
    static void handleAuthTimeout(const boost::weak_ptr<CBoostClient>& client,
                                  const boost::system::error_code& error);
    void cancelAuthTimer();
    // Shuts the socket down in both directions once; `writeLock` held.
    void shutdownLocked();
    // Sends from `bytes` until the socket takes no more; adds the count sent.
    // An error other than a full socket is returned. `writeLock` held.
    boost::system::error_code sendLocked(const uint8_t* bytes, std::size_t size, std::size_t& sent);
    // Writes what it can of `unsent` and waits again, on the I/O thread.
    void flushUnsent();
    // Moves from AwaitingHello to `next`; false when the client left that state.
    bool leaveAwaitingHello(State next);

    boost::asio::ip::tcp::socket socket;
    std::atomic<int> state{AwaitingHello};
    CClientFrameParser parser;
    ByteVector readBuffer;
    ISimpleClientList& clientList;
    const ClientToken token;
    const uint8_t protocolVersion;
    std::string name;
    boost::asio::steady_timer authTimer;
    CTimedLock writeLock;
    bool shutDown = false;  // guarded by writeLock
    // Frames the socket has not taken yet, since when no byte could be sent,
    // and whether the I/O thread is on it; guarded by writeLock.
    ByteVector unsent;
    std::chrono::steady_clock::time_point unsentSince;
    bool flushing = false;
    boost::asio::steady_timer flushTimer;  // I/O thread only
};

}  // namespace ArdoTethra
