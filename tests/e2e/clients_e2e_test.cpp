// The real daemon between the real manager simulator (UDP) and real clients:
// the client library and tethra-client.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"
#include "TethraClient.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::waitUntil;

namespace {

// The simulator, and the daemon connected to it over UDP.
class Daemon {
    // The simulator always gets "--udp 0" ahead of the caller's options, and the daemon is then
    // pointed at sim.udpPort.
    static std::vector<std::string> withUdp(std::vector<std::string> options) {
        options.insert(options.begin(), {"--udp", "0"});
        return options;
    }

  public:
    // Members start in declaration order, so dir and sim exist before the daemon is launched in
    // the body. Caller options come after the defaults, which set info logging into the temporary
    // directory and a 100 ms read timeout.
    explicit Daemon(std::vector<std::string> simOptions = {},
                    std::vector<std::string> daemonOptions = {})
        : sim(withUdp(std::move(simOptions))), listen(testsupport::freeTcpPort()) {
        std::vector<std::string> argv{testsupport::programPath("TETHRA_BIN", TETHRA_BIN),
                                      "--port",
                                      std::to_string(sim.udpPort),
                                      "--listen",
                                      std::to_string(listen),
                                      "--log-file",
                                      dir.file("tethra.log"),
                                      "--log-level",
                                      "info",
                                      "--read-timeout",
                                      "100"};
        argv.insert(argv.end(), daemonOptions.begin(), daemonOptions.end());
        daemon.start(argv, dir.path());
    }

    // A connected library client, once the daemon accepts connections.
    std::unique_ptr<tethra::Client> connect(std::chrono::milliseconds timeout = 5s) {
        tethra::ClientOptions options;
        options.port = listen;
        options.timeout = timeout;
        std::unique_ptr<tethra::Client> client;
        // Construction is retried for up to 20 seconds; if it never succeeds, client stays null
        // and the error carries the daemon's log.
        waitUntil(
            [&] {
                try {
                    client = std::make_unique<tethra::Client>(options);
                    return true;
                } catch (const tethra::ClientError&) {
                    return false;  // the manager's hello is not through yet
                }
            },
            20s);
        if (!client) {
            throw std::runtime_error("the daemon never accepted a client: " +
                                     testsupport::readFile(dir.file("tethra.log")));
        }
        return client;
    }

    // Whether a client connected after a reset gets `check` through. A client
    // that reaches the old cycle just before its listener closes is closed
    // with that cycle, so each try uses a new connection.
    template <class Check>
    bool worksAfterReset(Check check) {
        // A ClientError from connecting or from check counts as a failed try, and the next try
        // opens a new connection.
        return waitUntil(
            [&] {
                try {
                    return check(*connect());
                } catch (const tethra::ClientError&) {
                    return false;
                }
            },
            20s);
    }

    // Builds the argv for tethra-client pointed at this daemon's listening port.
    std::vector<std::string> cli(std::vector<std::string> args) const {
        args.insert(args.begin(), {testsupport::programPath("TETHRA_CLIENT_BIN", TETHRA_CLIENT_BIN),
                                   "--port", std::to_string(listen)});
        return args;
    }

    testsupport::TempDir dir;
    linktest::SimProcess sim;
    uint16_t listen;
    Process daemon;
};

// Command 0x21 returns the data it was sent with code 0, both through the library and through
// tethra-client.
TEST(ClientsEndToEnd, CommandsReachTheManagerAndComeBack) {
    Daemon d;
    auto client = d.connect();
    const tethra::Info info = client->info();
    EXPECT_EQ(info.protocolVersion, 4);
    EXPECT_EQ(info.build, 17);
    const tethra::Response echo = client->command(0x21, {1, 2, 3});
    EXPECT_EQ(echo.code, 0);
    EXPECT_EQ(echo.data, (tethra::Bytes{1, 2, 3}));

    Process send(d.cli({"send", "0x21", "cafe"}));
    EXPECT_EQ(send.wait(), 0) << send.err();
    EXPECT_EQ(send.out(), "code=0 data=cafe\n");
}

// The simulator's filter is the union of the subscriptions, 1<<3 | 1<<5 = 0x28; "watch 8" uses
// mask 1<<3 and so receives type 3.
TEST(ClientsEndToEnd, NotificationsFollowEachClientsFilter) {
    Daemon d({"--notify", "3:50", "--notify", "5:50:u"});
    auto three = d.connect();
    auto five = d.connect();
    EXPECT_EQ(three->subscribe(1u << 3).code, 0);
    EXPECT_EQ(five->subscribe(1u << 5, 1u << 5).code, 0);
    EXPECT_TRUE(
        waitUntil([&] { return d.sim.control("stats").find("filter=0x28") != std::string::npos; }));
    for (int i = 0; i < 5; ++i) {
        const auto a = three->nextNotification(5s);
        const auto b = five->nextNotification(5s);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->type, 3);
        EXPECT_EQ(b->type, 5);
    }

    Process watch(d.cli({"watch", "8", "--json", "--count", "3"}));
    EXPECT_EQ(watch.wait(20s), 0) << watch.err();
    EXPECT_NE(watch.out().find("{\"type\":3,\"data\":\""), std::string::npos);
}

// A watch without a mask subscribes to every type (0xffffffff); after the restart it exits with
// status 5 and the open client fails.
TEST(ClientsEndToEnd, AManagerRestartClosesEveryClientAndTheDaemonComesBack) {
    Daemon d;
    auto client = d.connect();
    Process watch(d.cli({"watch"}));
    ASSERT_TRUE(waitUntil(
        [&] { return d.sim.control("stats").find("filter=0xffffffff") != std::string::npos; }));
    EXPECT_EQ(d.sim.control("restart").substr(0, 2), "ok");
    EXPECT_EQ(watch.wait(20s), 5) << "connection lost";
    EXPECT_THROW(client->nextNotification(10s), tethra::ClientError);
    EXPECT_TRUE(d.worksAfterReset(
        [](tethra::Client& again) { return again.command(0x21, {7}).data == tethra::Bytes{7}; }));
}

// The simulator drops command 0x30, so after 200 ms waits and 2 retries the client gets code 5,
// every client is closed and the daemon resets.
TEST(ClientsEndToEnd, AnUnansweredCommandTimesOutAndResets) {
    Daemon d({"--drop", "0x30"}, {"--torvel-timeout", "200", "--torvel-retries", "2"});
    auto client = d.connect();
    const tethra::Response answer = client->command(0x30, {});
    EXPECT_EQ(answer.code, 5);
    EXPECT_THROW(client->nextNotification(10s), tethra::ClientError);
    EXPECT_TRUE(waitUntil([&] { return d.sim.stat("commands") >= 2; }));
    EXPECT_TRUE(
        d.worksAfterReset([](tethra::Client& again) { return again.info().protocolVersion == 4; }));
}

// A token the daemon refuses makes tethra-client exit with status 3 and report result 3.
TEST(ClientsEndToEnd, WrongTokenIsRefused) {
    Daemon d;
    d.connect();
    Process refused(d.cli({"--token", "0000000000000000", "info"}));
    EXPECT_EQ(refused.wait(), 3);
    EXPECT_NE(refused.err().find("bad token (result 3)"), std::string::npos);
}

}  // namespace
