// The client library and tethra-client against the daemon's client side
// (listener, client manager) around a fake manager link.

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "TethraClient.h"
#include "version.h"

using namespace clienttest;
using testsupport::Process;
using testsupport::waitUntil;

namespace {

// Port and timeout come from the test; every other option keeps its default.
tethra::ClientOptions optionsFor(const ClientSide& side, std::chrono::milliseconds timeout = 5s) {
    tethra::ClientOptions options;
    options.port = side.port();
    options.timeout = timeout;
    return options;
}

TEST(ClientLibrary, ParsesTokensLikeTheDaemon) {
    struct Case {
        const char* text;
        bool ok;
        tethra::Token token;
    };
    const tethra::Token chars = {'5', '8', '2', '0', '6', '1', '4', '9'};
    // Plain hex, colon-separated and dash-separated notation give the same token. With separators,
    // groups may be short and missing bytes are filled with zero. An odd digit count, a non-hex
    // digit, empty text and an empty group are refused.
    const Case cases[] = {
        {"3538323036313439", true, chars},
        {"35:38:32:30:36:31:34:39", true, chars},
        {"35-38-32-30-36-31-34-39", true, chars},
        {"1:2:3", true, {1, 2, 3, 0, 0, 0, 0, 0}},
        {"01020304050607080", false, {}},
        {"0102x3", false, {}},
        {"", false, {}},
        {"01::02", false, {}},
    };
    for (const auto& c : cases) {
        tethra::Token token{};
        EXPECT_EQ(tethra::parseToken(c.text, token), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(token, c.token) << c.text;
        }
    }
    EXPECT_EQ(tethra::defaultToken(), chars);
}

TEST(ClientLibrary, InfoCommandsAndNotifications) {
    ClientSide side;
    side.answerEverything();
    tethra::Client client(optionsFor(side));
    EXPECT_EQ(client.protocolVersion(), TEST_PROTOCOL_VERSION);

    const tethra::Info info = client.info();
    EXPECT_EQ(info.protocolVersion, TEST_PROTOCOL_VERSION);
    EXPECT_EQ(info.major, ArdoTethra::TETHRA_VERSION.major);
    EXPECT_EQ(info.minor, ArdoTethra::TETHRA_VERSION.minor);
    EXPECT_EQ(info.patch, ArdoTethra::TETHRA_VERSION.patch);
    EXPECT_EQ(info.build, ArdoTethra::TETHRA_VERSION.build);

    // Bit 6 selects notification type 6, which handleNotif sends next.
    EXPECT_EQ(client.subscribe(1u << 6).code, 0);
    ASSERT_TRUE(waitUntil([&] { return side.manager().getCombinedFilter().filter == 1u << 6; }));
    side.manager().handleNotif(6, bytes({0xC0, 0xDE}));
    // The notification arrives while the client waits for this answer. The response is still
    // matched, and the notification is queued rather than lost.
    const tethra::Response response = client.command(0x2B, {9, 8});
    EXPECT_EQ(response.type, 0x2B);
    EXPECT_EQ(response.code, 0);
    EXPECT_EQ(response.data, (tethra::Bytes{9, 8}));
    const auto notification = client.nextNotification(5s);
    ASSERT_TRUE(notification) << "kept while the command waited";
    EXPECT_EQ(notification->type, 6);
    EXPECT_EQ(notification->data, (tethra::Bytes{0xC0, 0xDE}));
    EXPECT_FALSE(client.nextNotification(100ms));

    // Type 3 reaches the daemon and comes back with a command error code, while type 20 is refused
    // by the library before anything is sent.
    EXPECT_EQ(client.command(3, {}).code, ArdoTethra::CODE_COMMAND_ERROR);
    EXPECT_THROW(client.command(20, {}), std::invalid_argument);
}

TEST(ClientLibrary, LearnsTheProtocolVersionTheDaemonExpects) {
    ClientSide side(2, 3000, 3);
    tethra::Client client(optionsFor(side));
    EXPECT_EQ(client.protocolVersion(), 3);
    EXPECT_EQ(client.info().protocolVersion, 3);
}

TEST(ClientLibrary, ReportsEachFailureByItsKind) {
    // One retry and a 60-second daemon timeout, so the client's own 300 ms timeout is the one that
    // fires.
    ClientSide side(1, 60000);
    tethra::ClientOptions wrong = optionsFor(side);
    // Flipping one bit in byte 3 makes the token wrong while keeping its length.
    wrong.token[3] ^= 1;
    try {
        tethra::Client refused(wrong);
        ADD_FAILURE() << "a wrong token must be refused";
    } catch (const tethra::ClientError& e) {
        EXPECT_EQ(e.kind(), tethra::ClientError::HelloRefused);
        EXPECT_EQ(e.helloResult(), ArdoTethra::HELLO_BAD_TOKEN);
        EXPECT_STREQ(e.what(), "hello refused: bad token (result 3)");
    }

    tethra::Client client(optionsFor(side, 300ms));
    try {
        client.command(0x21, {});  // the fake manager never answers
        ADD_FAILURE() << "expected a time-out";
    } catch (const tethra::ClientError& e) {
        EXPECT_EQ(e.kind(), tethra::ClientError::Timeout);
    }

    tethra::Client other(optionsFor(side));
    // Closing all clients ends the other connection while it waits for a notification.
    side.reset();
    try {
        other.nextNotification(10s);
        ADD_FAILURE() << "expected the connection to end";
    } catch (const tethra::ClientError& e) {
        EXPECT_EQ(e.kind(), tethra::ClientError::ConnectionLost);
    }

    tethra::ClientOptions nobody;
    // A free port that nothing listens on makes the connect itself fail.
    nobody.port = testsupport::freeTcpPort();
    try {
        tethra::Client none(nobody);
        ADD_FAILURE() << "nothing listens there";
    } catch (const tethra::ClientError& e) {
        EXPECT_EQ(e.kind(), tethra::ClientError::ConnectFailed);
    }
}

// tethra-client, the program.

std::vector<std::string> cli(const ClientSide& side, std::vector<std::string> args) {
    // Every run targets the test listener's port.
    args.insert(args.begin(), {TETHRA_CLIENT_BIN, "--port", std::to_string(side.port())});
    return args;
}

TEST(ClientProgram, InfoAndSend) {
    ClientSide side;
    side.answerEverything();
    Process info(cli(side, {"info"}));
    EXPECT_EQ(info.wait(), 0) << info.err();
    EXPECT_EQ(info.out(), "protocol 4, tethra 1.1.2 (build 17)\n");

    // The type may be hex or decimal (0x21 is 33). Data hex is read in either case and printed in
    // lower case.
    Process send(cli(side, {"send", "0x21", "0a0B"}));
    EXPECT_EQ(send.wait(), 0) << send.err();
    EXPECT_EQ(send.out(), "code=0 data=0a0b\n");
    const auto sent = side.link().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.type, 0x21);
    EXPECT_EQ(sent[0].message.payload, bytes({0x0A, 0x0B}));

    Process json(cli(side, {"--json", "send", "33"}));
    EXPECT_EQ(json.wait(), 0) << json.err();
    // An empty payload prints as an empty data string.
    EXPECT_EQ(json.out(), "{\"type\":33,\"code\":0,\"data\":\"\"}\n");
}

TEST(ClientProgram, TokenSourcesAndRefusal) {
    testsupport::TempDir dir;
    ClientSide side;
    Process wrong(cli(side, {"--token", "0102030405060708", "info"}));
    // Exit status 3 marks a refused hello.
    EXPECT_EQ(wrong.wait(), 3);
    EXPECT_NE(wrong.err().find("hello refused: bad token (result 3)"), std::string::npos)
        << wrong.err();

    Process fromEnvironment(cli(side, {"info"}), "", {"TETHRA_TOKEN=0102030405060708"});
    EXPECT_EQ(fromEnvironment.wait(), 3);

    testsupport::writeFile(dir.file("token"), "35:38:32:30:36:31:34:39\n");
    // The token file wins over TETHRA_TOKEN, and its token matches the daemon's default, so the
    // hello is accepted.
    Process fromFile(cli(side, {"--token-file", dir.file("token"), "info"}), "",
                     {"TETHRA_TOKEN=0102030405060708"});
    EXPECT_EQ(fromFile.wait(), 0) << fromFile.err();
}

TEST(ClientProgram, WatchPrintsNotificationsAsLines) {
    ClientSide side;
    // The filter 0x30 sets bits 4 and 5, so types 4 and 5 are printed and type 3 is not.
    Process watch(cli(side, {"watch", "0x30", "--json", "--count", "2"}));
    ASSERT_TRUE(side.link().waitForSent(1));
    EXPECT_EQ(side.link().sent()[0].message.payload, subscribePayload(0x30, 0));
    side.link().answer(side.manager(), 0, 0);      // the client's filter is active from here
    side.manager().handleNotif(3, bytes({0xFF}));  // not selected
    side.manager().handleNotif(5, bytes({0xAB}));
    side.manager().handleNotif(4, bytes({1, 2}));
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "{\"type\":5,\"data\":\"ab\"}\n{\"type\":4,\"data\":\"0102\"}\n");

    // Its departure empties the union: the daemon subscribes to nothing.
    ASSERT_TRUE(side.link().waitForSent(2));
    EXPECT_EQ(side.link().sent()[1].message.payload, subscribePayload(0, 0));
    side.link().answer(side.manager(), 1, 0);

    Process plain(cli(side, {"watch", "--count", "1"}));
    ASSERT_TRUE(side.link().waitForSent(3));
    EXPECT_EQ(side.link().sent()[2].message.payload, subscribePayload(0xFFFFFFFF, 0))
        << "every type by default";
    side.link().answer(side.manager(), 2, 0);
    side.manager().handleNotif(0, bytes({7}));
    EXPECT_EQ(plain.wait(), 0) << plain.err();
    EXPECT_EQ(plain.out(), "type=0 data=07\n");
}

TEST(ClientProgram, DistinctExitStatuses) {
    ClientSide side(1, 60000);
    // Exit status 2 covers both a missing argument and an out-of-range type.
    Process usage(cli(side, {"send"}));
    EXPECT_EQ(usage.wait(), 2);
    Process badType(cli(side, {"send", "20"}));
    EXPECT_EQ(badType.wait(), 2);

    Process timeout(cli(side, {"--timeout", "300", "send", "0x40"}));
    EXPECT_EQ(timeout.wait(), 4);
    EXPECT_NE(timeout.err().find("no answer within 300 ms"), std::string::npos);
    // The command sent before the client exited is index 0, so the next process's subscribe is
    // index 1.
    side.link().answer(side.manager(), 0, 0);  // its command runs on after it left

    Process lost(cli(side, {"watch"}));
    ASSERT_TRUE(side.link().waitForSent(2));  // its subscribe is out
    // The watch's subscribe is left unanswered; the reset ends its connection, which gives exit
    // status 5.
    side.reset();
    EXPECT_EQ(lost.wait(), 5);
    EXPECT_NE(lost.err().find("connection lost"), std::string::npos);

    Process nobody(
        {TETHRA_CLIENT_BIN, "--port", std::to_string(testsupport::freeTcpPort()), "info"});
    // Exit status 1 means no connection could be made.
    EXPECT_EQ(nobody.wait(), 1);
    EXPECT_NE(nobody.err().find("cannot connect to 127.0.0.1:"), std::string::npos);
}

}  // namespace
