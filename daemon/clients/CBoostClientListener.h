#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "ClientProtocol.h"
#include "ISimpleClientList.h"

namespace ArdoTethra {

// Owns the TCP port clients connect to. Each accepted connection becomes a
// CBoostClient that is given the client list, the token and the protocol
// version and started; exactly one accept is outstanding at a time.
//
// Teardown. stop() may come from any thread while the I/O thread runs. It
// closes the acceptor and then every client this listener ever accepted
// that still exists, whatever its state (still awaiting its hello, or having
// it answered at this moment), so that no connection outlives its cycle and
// none of them calls a client manager that is about to be destroyed. The
// acceptor, the list of accepted clients and the settings live in a shared
// record that pending accept handlers hold: a handler that runs after the
// listener was deleted (the I/O service stopped before it ran) finds the
// record stopped and only releases its client.
class CBoostClientListener {
  public:
    // Binds 127.0.0.1:port, or 0.0.0.0:port when localhostOnly is false, with
    // reuse-address and a backlog of 128. Throws boost::system::system_error.
    CBoostClientListener(boost::asio::io_context& ioService, uint16_t port, bool localhostOnly,
                         ISimpleClientList& clientList, const ClientToken& token,
                         uint8_t protocolVersion);
    virtual ~CBoostClientListener();

    void start();
    void stop();

    // The address and port listened on.
    boost::asio::ip::tcp::endpoint localEndpoint() const;

  private:
    struct Shared;
    static void startAccept(const std::shared_ptr<Shared>& shared);
    static void handleAccept(const std::shared_ptr<Shared>& shared, const CBoostClientPtr& client,
                             const boost::system::error_code& error);

    std::shared_ptr<Shared> shared;
};

}  // namespace ArdoTethra
