// CBoostClient and CBoostClientListener over real loopback TCP sockets, with
// a client list that only records what the sessions report.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "clients/CBoostClient.h"
#include "clients/CBoostClientListener.h"
#include "timeouts.h"

using namespace ArdoTethra;
using namespace clienttest;
using testsupport::waitUntil;

namespace {

// Records the calls of the sessions; keeps the clients it was given.
class RecordingList : public ISimpleClientList {
  public:
    // Session callbacks come from the I/O thread while the test thread reads, so every member
    // takes the lock.
    void addClient(const CBoostClientPtr& client) override {
        std::lock_guard<std::mutex> guard(lock);
        added.push_back(client);
    }
    void removeClient(const CBoostClientPtr& client) override {
        std::lock_guard<std::mutex> guard(lock);
        removed.push_back(client);
    }
    // Only the message is kept; the client argument is ignored.
    void queueCommand(const CBoostClientPtr&, const ClientMessage& message) override {
        std::lock_guard<std::mutex> guard(lock);
        queued.push_back(message);
    }
    std::size_t addedCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return added.size();
    }
    std::size_t removedCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return removed.size();
    }
    std::vector<ClientMessage> queuedMessages() const {
        std::lock_guard<std::mutex> guard(lock);
        return queued;
    }
    // Counts calls of every kind, so a test can show that a session made none.
    std::size_t calls() const {
        std::lock_guard<std::mutex> guard(lock);
        return added.size() + removed.size() + queued.size();
    }
    // Empties only the added and removed records, dropping the client pointers they hold; queued
    // messages are left as they are.
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        added.clear();
        removed.clear();
    }

  private:
    // Declared mutable so the const accessors can lock it.
    mutable std::mutex lock;
    std::vector<CBoostClientPtr> added;
    std::vector<CBoostClientPtr> removed;
    std::vector<ClientMessage> queued;
};

class Sessions : public ::testing::Test {
  protected:
    // Each test gets a fresh free port and a listener whose true argument binds it to loopback, as
    // the listening test shows, with the default token and TEST_PROTOCOL_VERSION.
    void SetUp() override {
        testLog();
        port = testsupport::freeTcpPort();
        listener.reset(new CBoostClientListener(io.context(), port, true, list, defaultToken(),
                                                TEST_PROTOCOL_VERSION));
        listener->start();
    }
    // The listener is stopped before the I/O thread, and destroyed before the list is cleared.
    void TearDown() override {
        listener->stop();
        io.stop();
        listener.reset();
        list.clear();
    }

    IoThread io;
    RecordingList list;
    uint16_t port = 0;
    std::unique_ptr<CBoostClientListener> listener;
};

// Builds the version byte, then the token, then extra bytes. A negative extra shrinks the payload
// and copies only as much of the token as fits: 7 of 8 bytes for -1.
ByteVector helloPayload(uint8_t version, ClientToken token, int extra = 0) {
    ByteVector payload(1 + token.size() + extra, 0);
    payload[0] = version;
    std::copy(token.begin(), token.begin() + std::min<int>(token.size(), token.size() + extra),
              payload.begin() + 1);
    return payload;
}

struct HelloCase {
    const char* name;
    ByteVector payload;
    uint8_t result;
};

// The reply always echoes CLIENT_HELLO with id 0 and the expected protocol version as data,
// whatever id the client used (0x5555).
TEST_F(Sessions, HelloResultsOverTcp) {
    ClientToken wrongToken = defaultToken();
    wrongToken[0] ^= 0xFF;
    // bad_token also carries the wrong version, so the token error must take precedence over the
    // version error.
    const HelloCase cases[] = {
        {"ok", helloPayload(4, defaultToken()), HELLO_OK},
        {"bad_length", helloPayload(4, defaultToken(), 1), HELLO_BAD_LENGTH},
        {"short", helloPayload(4, defaultToken(), -1), HELLO_BAD_LENGTH},
        {"bad_token", helloPayload(3, wrongToken), HELLO_BAD_TOKEN},
        {"bad_version", helloPayload(3, defaultToken()), HELLO_BAD_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t addedBefore = list.addedCount();
        TestSocket client(port);
        ASSERT_TRUE(client.connected());
        client.sendMessage(CLIENT_HELLO, c.payload, 0x5555);
        const auto answer = client.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, 0) << "the daemon's frames always carry id 0";
        EXPECT_EQ(answer->type, CLIENT_HELLO);
        EXPECT_EQ(answer->code, c.result);
        EXPECT_EQ(answer->data, bytes({TEST_PROTOCOL_VERSION}));
        // Only an accepted client joins the list. After that, every message, a second hello
        // included, is queued to the list instead of being answered.
        if (c.result == HELLO_OK) {
            ASSERT_TRUE(waitUntil([&] { return list.addedCount() == addedBefore + 1; }));
            // Every later message goes to the list, a second hello included.
            client.sendMessage(CLIENT_HELLO, c.payload);
            client.sendMessage(0x21, bytes({1, 2}));
            ASSERT_TRUE(waitUntil([&] { return list.queuedMessages().size() == 2; }));
            EXPECT_EQ(list.queuedMessages()[0].type, CLIENT_HELLO);
            EXPECT_EQ(list.queuedMessages()[1].payload, bytes({1, 2}));
            client.close();
            EXPECT_TRUE(waitUntil([&] { return list.removedCount() == 1; }))
                << "an active client's end is reported";
        } else {
            EXPECT_TRUE(client.waitClosed()) << "a refused client is disconnected";
            EXPECT_EQ(list.addedCount(), addedBefore);
        }
    }
    EXPECT_TRUE(logContains("client hello error. closing connection"));
}

// Before the hello, other messages get no reply. Once CLIENT_AUTH_TIMEOUT passes, the session
// closes without calling the list.
TEST_F(Sessions, NoHelloWithinTheTimeOutClosesWithoutAFrame) {
    TestSocket client(port);
    ASSERT_TRUE(client.connected());
    const auto start = std::chrono::steady_clock::now();
    client.sendMessage(CLIENT_INFO, {});  // dropped: not a hello
    EXPECT_FALSE(client.readFrame(5s)) << "no answer before the hello, and closed";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The 100 ms allows for timer and scheduling slack.
    EXPECT_GE(elapsed, CLIENT_AUTH_TIMEOUT - 100ms);
    EXPECT_EQ(list.calls(), 0u);
    EXPECT_TRUE(logContains("client authentication timeout from 127.0.0.1:"));
}

TEST_F(Sessions, ListensOnLoopbackOnlyUnlessAskedOtherwise) {
    EXPECT_EQ(listener->localEndpoint().address().to_string(), "127.0.0.1");
    EXPECT_TRUE(TestSocket(port, "127.0.0.1").connected());
    EXPECT_FALSE(TestSocket(port, "127.0.0.2").connected());

    const uint16_t anyPort = testsupport::freeTcpPort();
    CBoostClientListener any(io.context(), anyPort, false, list, defaultToken(), 4);
    any.start();
    EXPECT_EQ(any.localEndpoint().address().to_string(), "0.0.0.0");
    EXPECT_TRUE(TestSocket(anyPort, "127.0.0.2").connected());
    any.stop();
}

// A new listener must bind the same port while the old server-side socket is still in TIME_WAIT.
TEST_F(Sessions, PortIsReboundWhileOldConnectionsLinger) {
    {
        auto client = std::make_unique<TestSocket>(port);
        client->sendHello(TEST_PROTOCOL_VERSION, defaultToken());
        ASSERT_TRUE(client->readFrame());
        listener->stop();  // the daemon closes first: its side lingers in TIME_WAIT
        ASSERT_TRUE(client->waitClosed());
    }
    listener.reset(new CBoostClientListener(io.context(), port, true, list, defaultToken(),
                                            TEST_PROTOCOL_VERSION));
    listener->start();
    TestSocket again(port);
    again.sendHello(TEST_PROTOCOL_VERSION, defaultToken());
    const auto answer = again.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, HELLO_OK);
}

// The reset's stop closes every connection of the cycle, whatever its state,
// and after it no session reports to the (soon deleted) client list.
TEST_F(Sessions, StopClosesEveryAcceptedClientAndSilencesThem) {
    TestSocket active(port);
    active.sendHello(TEST_PROTOCOL_VERSION, defaultToken());
    ASSERT_TRUE(active.readFrame());
    ASSERT_TRUE(waitUntil([&] { return list.addedCount() == 1; }));
    TestSocket waiting(port);
    ASSERT_TRUE(waiting.connected());
    // Waiting for the log line with the waiting socket's own local port makes sure its session
    // exists before stop.
    ASSERT_TRUE(logContains("client connection from 127.0.0.1:" + [&] {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(waiting.fd(), reinterpret_cast<sockaddr*>(&local), &length);
        return std::to_string(ntohs(local.sin_port));
    }()));

    const std::size_t callsBefore = list.calls();
    // Stop must close both the active session and the one still waiting for its hello.
    listener->stop();
    EXPECT_TRUE(active.waitClosed());
    // The hello is too late: the session is closed and must not join the list.
    waiting.sendHello(TEST_PROTOCOL_VERSION, defaultToken());
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_FALSE(TestSocket(port).connected()) << "no more accepting after stop";
    EXPECT_EQ(list.calls(), callsBefore) << "a closed client never calls its list";
}

TEST_F(Sessions, PeerGoneBeforeStartEndsQuietly) {
    // Hold the I/O thread so the connection is reset before it is started.
    std::atomic<bool> release{false};
    // A blocking handler occupies the I/O thread, so the aborted connection is handled only after
    // release.
    boost::asio::post(io.context(), [&] { waitUntil([&] { return release.load(); }); });
    {
        TestSocket gone(port);
        ASSERT_TRUE(gone.connected());
        gone.abort();
    }
    release = true;
    TestSocket next(port);
    next.sendHello(TEST_PROTOCOL_VERSION, defaultToken());
    const auto answer = next.readFrame();
    ASSERT_TRUE(answer) << "the listener goes on accepting";
    EXPECT_EQ(answer->code, HELLO_OK);
    EXPECT_TRUE(waitUntil([&] { return list.addedCount() == 1; }));
}

// 500 clients are spread over 10 threads. Each thread connects its whole share before reading any
// reply, so many hellos are pending at once.
TEST_F(Sessions, FiveHundredClientsAuthenticateConcurrently) {
    constexpr int CLIENTS = 500;
    constexpr int THREADS = 10;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Each connection uses a descriptor on both ends in this process, so the open-file limit is
    // raised to 2 × 500 + 100 = 1100, capped by the hard limit.
    if (limit.rlim_cur < 2 * CLIENTS + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * CLIENTS + 100);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::atomic<int> accepted{0};
    std::vector<std::unique_ptr<TestSocket>> sockets(CLIENTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < CLIENTS; i += THREADS) {
                sockets[i] = std::make_unique<TestSocket>(port);
                sockets[i]->sendHello(TEST_PROTOCOL_VERSION, defaultToken());
            }
            for (int i = t; i < CLIENTS; i += THREADS) {
                // Each reply gets up to 30 s; anything other than an accepted hello simply isn't
                // counted.
                const auto answer = sockets[i]->readFrame(30s);
                if (answer && answer->type == CLIENT_HELLO && answer->code == HELLO_OK) {
                    ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), CLIENTS);
    // The list's records arrive apart from the replies, so the test polls until all 500 clients
    // are added.
    EXPECT_TRUE(waitUntil([&] { return list.addedCount() == CLIENTS; }));
}

}  // namespace
