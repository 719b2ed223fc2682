// The real daemon between the real manager simulator and raw protocol
// clients, over UDP and over a pseudo-terminal: what a client sees on the
// wire, from the hello to the resets.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientLoad.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using namespace clientload;
using testsupport::waitUntil;

namespace {

// The whole frame the daemon sends for an INFO command once a hello has been accepted; it is
// compared byte for byte, so any change in the daemon's info answer must be made here too.
const Bytes INFO_ANSWER{0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x0A, 0x00, 0x00,
                        0x02, 0x00, 0x04, 0x01, 0x01, 0x02, 0x00, 0x11};

// The frame the daemon sends when it answers command `type` with `code` itself.
Bytes errorFrame(uint8_t type, uint8_t code) {
    return {0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x04, 0x00, 0x00, type, code};
}

// Starts the daemon and simulator through a Stack in a temporary directory and waits until the
// daemon serves clients. On destruction it checks the daemon's sanitizer report and prints the
// daemon log if the current test has failed.
class Deployment {
  public:
    Deployment(Transport transport, std::vector<std::string> simArgs = {},
               std::vector<std::string> daemonArgs = {}, const std::string& logLevel = "info") {
        StackOptions options;
        options.transport = transport;
        options.daemonPath = testsupport::programPath("TETHRA_BIN", TETHRA_BIN);
        options.simPath = testsupport::programPath("TETHRA_SIM", TETHRA_SIM);
        options.workDir = dir.path();
        options.simArgs = std::move(simArgs);
        options.daemonArgs = std::move(daemonArgs);
        options.logLevel = logLevel;
        stack = std::make_unique<Stack>(options);
        // The throw leaves the constructor, so the destructor never runs and no log is printed
        // there; that is why the log goes into the exception message.
        if (!stack->waitServing()) {
            throw std::runtime_error("the daemon never served a client: " + stack->daemonLog());
        }
    }

    // A client whose hello was accepted.
    std::unique_ptr<RawClient> client() {
        auto client = std::make_unique<RawClient>(stack->port());
        // EXPECT rather than ASSERT so the client is still returned after a refused hello, and the
        // test's later steps report their own failures.
        EXPECT_EQ(client->hello(), 0);
        return client;
    }

    // Sends a subscribe and checks its answer.
    static void subscribe(RawClient& client, uint32_t filter, uint32_t unreliable = 0) {
        client.send(SUBSCRIBE, subscribePayload(filter, unreliable));
        const auto answer = client.readResponse();
        // ASSERT inside a void helper returns from this helper only, not from the calling test.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, SUBSCRIBE);
        EXPECT_EQ(answer->code, 0);
    }

    ~Deployment() {
        EXPECT_EQ(stack->sanitizerReport(), "");
        // HasFailure counts every failure in the running test so far, including those from earlier
        // loop cases.
        if (::testing::Test::HasFailure()) {
            std::cout << "daemon log:\n" << stack->daemonLog() << std::endl;
        }
    }

    // Declared before `stack`, so the directory is built first and destroyed last; the stack's
    // work directory outlives the stack.
    testsupport::TempDir dir;
    std::unique_ptr<Stack> stack;
};

// Each test runs once per transport; the instantiation below supplies Udp and Pty.
class DaemonEndToEnd : public ::testing::TestWithParam<Transport> {};

TEST_P(DaemonEndToEnd, HelloResultsAndTheAuthenticationTimeOut) {
    Deployment d(GetParam());
    struct Case {
        const char* name;
        Bytes payload;
        int result;
    };
    // One byte short of and one byte past the default hello payload; both lengths are expected to
    // give result 1.
    Bytes eightBytes = helloPayload();
    eightBytes.pop_back();
    Bytes tenBytes = helloPayload();
    tenBytes.push_back('0');
    // When both the version and the token are wrong, the expected result is 3, the token's, not 4,
    // the version's.
    const std::vector<Case> cases{
        {"ok", helloPayload(), 0},
        {"8 bytes", eightBytes, 1},
        {"10 bytes", tenBytes, 1},
        {"bad token", helloPayload(4, "58206148"), 3},
        {"bad version and token", helloPayload(3, "00000000"), 3},
        {"bad version", helloPayload(3), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(d.stack->port());
        // Because this INFO gets no answer, the next frame read must be the hello's answer.
        client.send(INFO, {});  // before the hello: dropped unanswered
        client.send(HELLO, c.payload);
        const auto answer = client.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->raw, (Bytes{0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x05, 0x00, 0x00, HELLO,
                                      static_cast<uint8_t>(c.result), 0x04}));
        if (c.result == 0) {
            client.send(INFO, {});
            const auto info = client.read();
            ASSERT_TRUE(info);
            EXPECT_EQ(info->raw, INFO_ANSWER);
        } else {
            // Every nonzero hello result is expected to end with the daemon closing the
            // connection.
            EXPECT_TRUE(client.waitClosed());
        }
    }

    // No hello at all: closed after 2 seconds without a single frame.
    RawClient quiet(d.stack->port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quiet.read(15s));
    EXPECT_TRUE(quiet.closedByPeer());
    // 1900 ms leaves 100 ms of slack under the 2-second authentication limit; the 15 s read bounds
    // the wait if the daemon never closes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_P(DaemonEndToEnd, CommandsAndTheErrorsTheDaemonAnswersItself) {
    Deployment d(GetParam());
    auto client = d.client();

    // 128 bytes counting 0 to 127, so a dropped, repeated or reordered byte shows in the
    // comparison; the 129-byte echo below is expected to be refused.
    Bytes largest(128);
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<uint8_t>(i);
    }
    client->send(ECHO, largest);
    auto answer = client->read();
    ASSERT_TRUE(answer);
    Bytes expected{0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x84, 0x00, 0x00, ECHO, 0x00};
    expected.resize(expected.size() + largest.size());
    std::copy(largest.begin(), largest.end(), expected.end() - largest.size());
    EXPECT_EQ(answer->raw, expected);

    struct Case {
        uint8_t type;
        std::size_t payload;
    };
    // Each case is expected to be refused by the daemon itself with code 1, all on the same
    // connection, which stays usable between them.
    for (const Case c : {Case{ECHO, 129}, Case{0, 0}, Case{HELLO, 9}, Case{3, 0},
                         Case{NOTIFICATION, 4}, Case{SUBSCRIBE, 3}, Case{SUBSCRIBE, 0}}) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.payload) +
                     " bytes");
        client->send(c.type, Bytes(c.payload, 0xFF));
        answer = client->read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->raw, errorFrame(c.type, 1));
    }
    // The baseline is taken after the refused cases, so the single expected increase below comes
    // from the subscribe alone.
    const long commands = d.stack->stat("commands");

    // A 4-byte subscribe is a whole filter: it reaches the manager.
    Deployment::subscribe(*client, 1u << 3);
    EXPECT_EQ(d.stack->stat("commands"), commands + 1);
    // 1u << 3 prints as 0x8; the trailing space keeps a longer filter such as 0x80 from matching.
    EXPECT_NE(d.stack->control("stats").find("filter=0x8 "), std::string::npos);
    EXPECT_EQ(d.stack->logCount("torvel connection reset"), 0u);
}

TEST_P(DaemonEndToEnd, EachClientGetsExactlyTheTypesItSubscribed) {
    Deployment d(GetParam());
    auto three = d.client();
    auto fiveSeven = d.client();
    auto all = d.client();
    auto none = d.client();
    Deployment::subscribe(*three, 1u << 3);
    Deployment::subscribe(*fiveSeven, 1u << 5 | 1u << 7);
    Deployment::subscribe(*all, 0xFFFFFFFF);
    EXPECT_NE(d.stack->control("stats").find("filter=0xffffffff"), std::string::npos);

    // Queued in this order and delivered in it; type 40 lies outside every
    // filter, and the last type-3 one marks the end.
    for (const char* burst : {"burst 3 5", "burst 5 5", "burst 40 5", "burst 7 5", "burst 3 1"}) {
        EXPECT_EQ(d.stack->control(burst), "ok");
    }
    // Stops early when a read times out, so a short list shows in the equality check as exactly
    // what arrived.
    auto receive = [](RawClient& client, std::size_t count) {
        std::vector<std::pair<int, uint32_t>> got;
        while (got.size() < count) {
            const auto frame = client.readNotification(15s);
            if (!frame) {
                break;
            }
            EXPECT_EQ(frame->type, NOTIFICATION);
            // The first four data bytes are a count per type: the single type-3 marker carries 5,
            // after the burst's 0 to 4.
            got.emplace_back(frame->code, bigEndian32(frame->data.data()));
        }
        return got;
    };
    using Seen = std::vector<std::pair<int, uint32_t>>;
    const Seen fives{{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}};
    const Seen sevens{{7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}};
    const Seen threes{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}};
    Seen allExpected = threes;
    allExpected.insert(allExpected.end(), fives.begin(), fives.end());
    allExpected.insert(allExpected.end(), sevens.begin(), sevens.end());
    allExpected.push_back({3, 5});
    Seen threeExpected = threes;
    threeExpected.push_back({3, 5});
    Seen fiveSevenExpected = fives;
    fiveSevenExpected.insert(fiveSevenExpected.end(), sevens.begin(), sevens.end());

    EXPECT_EQ(receive(*all, allExpected.size()), allExpected);
    EXPECT_EQ(receive(*three, threeExpected.size()), threeExpected);
    EXPECT_EQ(receive(*fiveSeven, fiveSevenExpected.size()), fiveSevenExpected);
    // The marker went out after everything else: nothing more is coming.
    EXPECT_FALSE(fiveSeven->read(300ms));
    EXPECT_FALSE(all->read(300ms));
    // `none` subscribed to nothing; the echo after it shows its silence is filtering, not a dead
    // connection.
    EXPECT_FALSE(none->read(300ms));
    none->send(ECHO, {9});
    const auto answer = none->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, ECHO);
}

TEST_P(DaemonEndToEnd, ASilentManagerTimesTheCommandOutAndTheDaemonComesBack) {
    // A 300 ms command time-out with 2 retries keeps the whole time-out well inside the 15 s read
    // below.
    Deployment d(GetParam(), {}, {"--torvel-timeout", "300", "--torvel-retries", "2"});
    auto asker = d.client();
    auto bystander = d.client();
    EXPECT_EQ(d.stack->control("silent on"), "ok");
    asker->send(ECHO, {1});
    const auto answer = asker->read(15s);
    ASSERT_TRUE(answer);
    // Code 5 is the daemon's own answer once its attempts to reach the silent manager are used up.
    EXPECT_EQ(answer->raw, errorFrame(ECHO, 5));
    EXPECT_TRUE(asker->waitClosed());
    // The reset drops every authenticated client, not only the one whose command timed out.
    EXPECT_TRUE(bystander->waitClosed());
    // While the manager stays silent the daemon takes no clients.
    EXPECT_TRUE(waitUntil([&] { return !RawClient(d.stack->port()).connected(); }));
    EXPECT_EQ(d.stack->control("silent off"), "ok");
    // A hello taken by the cycle being torn down does not count.
    ASSERT_TRUE(d.stack->waitLog("deleting components"));
    ASSERT_TRUE(d.stack->waitServing());
    auto again = d.client();
    again->send(ECHO, {2});
    const auto echo = again->read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, Bytes{2});
    // Exactly one reset over the whole run: the recovery itself must not cause another.
    EXPECT_EQ(d.stack->logCount("torvel connection reset"), 1u);
}

TEST_P(DaemonEndToEnd, AManagerRestartDropsEveryClientAndTheDaemonComesBack) {
    Deployment d(GetParam());
    auto subscribed = d.client();
    Deployment::subscribe(*subscribed, 1u << 3);
    auto idle = d.client();
    // Not yet authenticated: the reset closes it too, long before its 2 s.
    RawClient waiting(d.stack->port());
    waiting.send(ECHO, {1});
    // An unauthenticated command is dropped unanswered, so after 200 ms this client is known to be
    // waiting but still open.
    EXPECT_FALSE(waiting.read(200ms));
    EXPECT_EQ(d.stack->control("restart"), "ok");
    // 1500 ms is below the 2-second authentication limit, so a close here comes from the reset.
    EXPECT_TRUE(waiting.waitClosed(1500ms));
    EXPECT_TRUE(subscribed->waitClosed());
    EXPECT_TRUE(idle->waitClosed());
    ASSERT_TRUE(d.stack->waitLog("deleting components"));
    ASSERT_TRUE(d.stack->waitServing());
    auto again = d.client();
    again->send(ECHO, {3});
    const auto echo = again->read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, Bytes{3});
    // Two hellos came before the restart and one after, so at least two must be counted.
    EXPECT_GE(d.stack->stat("hellos"), 2);
    EXPECT_EQ(d.stack->logCount("torvel connection reset"), 1u);
}

TEST_P(DaemonEndToEnd, AClientThatStopsReadingIsClosedAndHoldsUpNoOne) {
    // The busy stream fills the daemon's send buffer for that client (it
    // grows to megabytes on loopback) within a few seconds.
    LoadOptions load;
    load.duration = 5s;
    load.good = 3;
    load.stuck = 1;
    // The "warning" level keeps the log small under load.
    Deployment d(GetParam(), loadSimArgs(load, 20, 4000, 250), {}, "warning");
    const LoadReport report = runLoad(d.stack->port(), load);
    std::cout << "[ stuck    ] " << report.summary() << std::endl;
    EXPECT_TRUE(report.faultless()) << report.summary();
    EXPECT_EQ(report.stuckClosed, 1);
    // Were anyone waiting on the stuck client, it would be for the whole
    // write limit of 5 s.
    EXPECT_LT(report.maxResponseMs, 4500);
    EXPECT_GT(report.responses, 0);
    EXPECT_GT(report.notificationTotal(), 0);
    EXPECT_EQ(d.stack->logCount("torvel connection reset"), 0u);
}

TEST_P(DaemonEndToEnd, FiveHundredClientsAuthenticateAtOnce) {
    // 500 held connections at once need more open descriptors than a default limit may allow.
    raiseFileLimit();
    LoadOptions load;
    load.duration = 1s;
    load.held = 500;
    load.good = 2;
    Deployment d(GetParam(), loadSimArgs(load, 20, 0, 0));
    const LoadReport report = runLoad(d.stack->port(), load);
    EXPECT_TRUE(report.faultless()) << report.summary();
    EXPECT_EQ(report.heldAuthenticated, 500);
    // All 500 connections must still be open when the load ends, not only authenticated once.
    EXPECT_EQ(report.heldAtEnd, 500);
    EXPECT_EQ(d.stack->logCount("torvel connection reset"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, DaemonEndToEnd,
                         ::testing::Values(Transport::Udp, Transport::Pty),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             // Test names end in the transport's name, so each instance is told
                             // apart in the output.
                             return std::string(transportName(info.param));
                         });

// Another address of this host that is not 127.0.0.1: one more address of
// a loopback interface's network. Empty when there is none.
std::string otherLocalAddress() {
    ifaddrs* list = nullptr;
    // On failure the empty result makes the listener test skip.
    if (::getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    // The loop stops at the first usable address.
    for (const ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask ||
            !(entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        const uint32_t other = (address & mask) | ((address + 1) & ~mask);
        // ~mask > 2 rules out /31 and /32 networks, which hold no other usable host; the result
        // must differ from the interface's own address and from 127.0.0.1.
        if ((~mask) > 2 && other != address && other != INADDR_LOOPBACK) {
            in_addr text{htonl(other)};
            char buffer[INET_ADDRSTRLEN];
            found = ::inet_ntop(AF_INET, &text, buffer, sizeof buffer);
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST(DaemonListener, TakesConnectionsOn127001OnlyUnlessAnyHostIsAccepted) {
    const std::string other = otherLocalAddress();
    if (other.empty()) {
        GTEST_SKIP() << "this host has no local address besides 127.0.0.1";
    }
    {
        Deployment d(Transport::Udp);
        EXPECT_FALSE(RawClient(d.stack->port(), other).connected()) << other;
        EXPECT_EQ(RawClient(d.stack->port()).hello(), 0);
    }
    Deployment d(Transport::Udp, {}, {"--accept-anyhost"});
    RawClient client(d.stack->port(), other);
    ASSERT_TRUE(client.connected()) << other;
    EXPECT_EQ(client.hello(), 0);
}

}  // namespace
