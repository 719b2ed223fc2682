/*
 * Accepts TCP connections on one port, on the loopback address or on every address, and creates a
 * CBoostClient for each. Each accepted client is recorded by weak reference and started, then the
 * next accept is queued, so one accept is pending at a time until an accept fails or the listener
 * stops. The state lives in a Shared object that pending handlers also hold, so it stays valid
 * after the listener object is gone. stop() closes the acceptor and every recorded client still
 * alive; it acts once, and the destructor calls it.
 */
#include "CBoostClientListener.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "CBoostClient.h"
#include "log.h"

namespace ArdoTethra {

namespace {

constexpr int LISTEN_BACKLOG = 128;

}  // namespace

// Captured by every pending accept handler, so it lives as long as any of them does.
struct CBoostClientListener::Shared {
    Shared(boost::asio::io_context& ioService, uint16_t port, bool localhostOnly,
           ISimpleClientList& clientList, const ClientToken& token, uint8_t protocolVersion)
        : port(port),
          clientList(clientList),
          token(token),
          protocolVersion(protocolVersion),
          ioService(ioService),
          endpoint(localhostOnly ? boost::asio::ip::address_v4::loopback()
                                 : boost::asio::ip::address_v4::any(),
                   port),
          acceptor(ioService) {}

    const uint16_t port;
    ISimpleClientList& clientList;
    const ClientToken token;
    const uint8_t protocolVersion;
    boost::asio::io_context& ioService;
    const boost::asio::ip::tcp::endpoint endpoint;
    // The acceptor, `stopped` and `accepted` are used by the I/O thread and
    // by whichever thread stops the listener: always under `lock`.
    std::mutex lock;
    boost::asio::ip::tcp::acceptor acceptor;
    bool stopped = false;
    // Weak references only: the clients' lifetime stays with their reads and the client list, and
    // expired entries are pruned on each accept.
    std::vector<boost::weak_ptr<CBoostClient>> accepted;
};

CBoostClientListener::CBoostClientListener(boost::asio::io_context& ioService, uint16_t port,
                                           bool localhostOnly, ISimpleClientList& clientList,
                                           const ClientToken& token, uint8_t protocolVersion)
    : shared(std::make_shared<Shared>(ioService, port, localhostOnly, clientList, token,
                                      protocolVersion)) {
    auto& acceptor = shared->acceptor;
    // These overloads throw on failure, so a port that cannot be bound makes construction throw.
    acceptor.open(shared->endpoint.protocol());
    // reuse_address lets a restart bind the port while earlier connections linger in TIME_WAIT.
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(shared->endpoint);
    acceptor.listen(LISTEN_BACKLOG);
}

CBoostClientListener::~CBoostClientListener() {
    stop();
}

boost::asio::ip::tcp::endpoint CBoostClientListener::localEndpoint() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    boost::system::error_code error;
    const auto local = shared->acceptor.local_endpoint(error);
    // Once stopped, the acceptor is closed and the query fails, so the configured endpoint is
    // returned. While open, an endpoint given port 0 reports the port the system chose.
    return error ? shared->endpoint : local;
}

void CBoostClientListener::start() {
    startAccept(shared);
}

void CBoostClientListener::startAccept(const std::shared_ptr<Shared>& shared) {
    std::lock_guard<std::mutex> guard(shared->lock);
    // Checked under the lock, so no accept is started on an acceptor that stop() has closed.
    if (shared->stopped) {
        return;
    }
    logInfo("listening for connections");
    const auto client = boost::make_shared<CBoostClient>(shared->ioService, shared->clientList,
                                                         shared->token, shared->protocolVersion);
    // The handler holds both `shared` and `client`, keeping them alive until it runs.
    shared->acceptor.async_accept(client->getSocket(),
                                  [shared, client](const boost::system::error_code& error) {
                                      handleAccept(shared, client, error);
                                  });
}

void CBoostClientListener::handleAccept(const std::shared_ptr<Shared>& shared,
                                        const CBoostClientPtr& client,
                                        const boost::system::error_code& error) {
    if (error) {
        return;  // stopped, or out of descriptors: accepting ends for this cycle
    }
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->stopped) {
            // The lock is released first because close() takes the client's write lock, as in
            // stop().
            guard.unlock();
            client->close();
            return;
        }
        auto& accepted = shared->accepted;
        accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                      [](const boost::weak_ptr<CBoostClient>& weak) {
                                          return weak.expired();
                                      }),
                       accepted.end());
        accepted.push_back(client);
    }
    // Started and re-armed outside the lock: startAccept takes the non-recursive mutex itself.
    client->start();
    startAccept(shared);
}

void CBoostClientListener::stop() {
    std::vector<boost::weak_ptr<CBoostClient>> clients;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->stopped) {
            return;
        }
        // Set before the acceptor closes, so an accept completing now is closed by handleAccept
        // rather than recorded.
        shared->stopped = true;
        boost::system::error_code error;
        // Closing cancels the pending accept, whose handler then sees an error and ends the chain.
        shared->acceptor.close(error);
        if (error) {
            logInfo("Error while stopping listener: " + std::string(error.category().name()) + ":" +
                    std::to_string(error.value()));
        }
        // Swapped out so the clients are closed after the lock is released.
        clients.swap(shared->accepted);
    }
    // Outside the lock: a close waits while a write to that client is in
    // progress, and the I/O thread must not wait on the listener meanwhile.
    for (const auto& weak : clients) {
        if (const CBoostClientPtr client = weak.lock()) {
            client->close();
        }
    }
}

}  // namespace ArdoTethra
