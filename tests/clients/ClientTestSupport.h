#pragma once

// Shared pieces of the client-side tests: an I/O thread, a fake manager link,
// a raw test client on a real loopback socket and a whole client side of the
// daemon (listener, client manager, command thread) around a fake link.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/CBoostClientListener.h"
#include "clients/CBoostClientManager.h"
#include "clients/ClientProtocol.h"
#include "link/ITorvelIO.h"
#include "types.h"

namespace clienttest {

using ArdoTethra::ByteVector;
using ArdoTethra::ClientMessage;
using ArdoTethra::ClientToken;
using namespace std::chrono_literals;

constexpr uint8_t TEST_PROTOCOL_VERSION = 4;

// The built-in token the daemon expects when none is configured.
ClientToken defaultToken();

// Sets the log up once per test program (trace level, into a temporary
// file) and returns the file's path.
const std::string& testLog();
// Waits until the log holds `text`.
bool logContains(const std::string& text, std::chrono::milliseconds timeout = 10s);

// An io_context run on a thread of its own until stop() or destruction.
class IoThread {
  public:
    IoThread();
    ~IoThread();
    boost::asio::io_context& context() { return io; }
    void stop();

  private:
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

// The manager link as the client manager sees it: records every command, and
// answers only when the test says so. Like the real link, the sequence number
// advances when an answer arrives.
class FakeLink : public ArdoTethra::ITorvelIO {
  public:
    struct Sent {
        ClientMessage message;
        uint8_t seqNo;
        bool retransmit;
    };

    uint8_t sendCmd(const ClientMessage& command, uint8_t* seqOut, bool retransmit) override;
    void sendAck(uint8_t, uint8_t) override {}

    // Waits until at least `count` commands were sent.
    bool waitForSent(std::size_t count, std::chrono::milliseconds timeout = 10s);
    std::vector<Sent> sent() const;
    std::size_t sentCount() const;
    // Answers command number `index` through the callback, as the link's read
    // thread would.
    void answer(ArdoTethra::ITorvelCallback& callback, std::size_t index, uint8_t code,
                const ByteVector& data = {});

  private:
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Sent> commands;
    uint8_t nextSeq = 7;
};

// One frame from the daemon: type, code, data.
struct Frame {
    uint16_t id = 0;
    uint8_t type = 0;
    uint8_t code = 0;
    ByteVector data;
};

// A client on a real blocking loopback TCP socket.
class TestSocket {
  public:
    // Connects to address:port; `receiveBuffer` > 0 shrinks SO_RCVBUF first.
    explicit TestSocket(uint16_t port, const std::string& address = "127.0.0.1",
                        int receiveBuffer = 0);
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    bool connected() const { return isConnected; }
    int fd() const { return socketFd; }
    void sendBytes(const ByteVector& bytes);
    void sendMessage(uint8_t type, const ByteVector& payload, uint16_t id = 0);
    void sendHello(uint8_t version, const ClientToken& token);
    // The next frame, or nothing when none came within the time or the
    // connection ended.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 10s);
    // Reads and discards until the peer closes; false on time-out.
    bool waitClosed(std::chrono::milliseconds timeout = 10s);
    // Resets the connection (RST) and forgets the socket.
    void abort();
    void close();

  private:
    int socketFd = -1;
    bool isConnected = false;
    ByteVector pending;
};

// The client side of the daemon around a fake link: listener, client
// manager and its command thread, on an I/O thread of their own.
class ClientSide {
  public:
    explicit ClientSide(int retries = 2, int timeoutMs = 3000,
                        uint8_t protocolVersion = TEST_PROTOCOL_VERSION);
    ~ClientSide();

    uint16_t port() const { return listenPort; }
    ArdoTethra::CBoostClientManager& manager() { return *clientManager; }
    FakeLink& link() { return fakeLink; }
    int resets() const { return resetCount.load(); }

    // A connected client whose hello was accepted and that is listed.
    std::unique_ptr<TestSocket> connectClient();
    // Subscribes `client` and answers the subscribe with code 0.
    void subscribe(TestSocket& client, uint32_t filter, uint32_t unreliable = 0);
    // What the cycle's reset does to the client side.
    void reset();
    // Answers every command from now on with code 0 and its own payload as
    // data, from a thread of its own, as a manager would.
    void answerEverything();

  private:
    IoThread io;
    FakeLink fakeLink;
    std::unique_ptr<ArdoTethra::CBoostClientManager> clientManager;
    std::unique_ptr<ArdoTethra::CBoostClientListener> listener;
    std::thread commandThread;
    std::thread answerThread;
    std::atomic<bool> answering{false};
    std::atomic<int> resetCount{0};
    uint16_t listenPort = 0;
};

ByteVector bytes(std::initializer_list<int> values);
ByteVector subscribePayload(uint32_t filter, uint32_t unreliable);

}  // namespace clienttest
