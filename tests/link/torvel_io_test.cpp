/*
 * Drives the link protocol through CFakeLink, whose written() records outgoing packets. Tests hand
 * it decoded packets with handleFrame and check three things: what it writes, what
 * CRecordingCallback receives, and the sequence number the next command gets. As the cases show, a
 * packet is a control byte, a type, a sequence number, a length byte and that many payload bytes.
 * A hello response brings the link up and sets the command sequence, responses advance it, and
 * reliable notifications are acknowledged and delivered once per session. The read-loop tests run
 * readLoop on a thread and check the first hello and how waitConnected returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "LinkTestSupport.h"
#include "TestSupport.h"

using namespace ArdoTethra;
using namespace linktest;

namespace {

ByteVector bytes(std::initializer_list<int> values) {
    ByteVector out;
    for (const int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

ClientMessage command(uint8_t type, ByteVector payload) {
    ClientMessage message;
    message.type = type;
    message.payload = std::move(payload);
    return message;
}

// The good hello response of the manager: version 4, its sequence number
// 0x2A, our sequence number 0 echoed.
const ByteVector GOOD_HELLO_RESPONSE =
    bytes({0x00, 0x02, 0x33, 0x05, 0x00, 0x04, 0x2A, 0x00, 0x99});

// A link with a recording callback, fed directly with handleFrame.
class LinkTest : public ::testing::Test {
  protected:
    LinkTest() { link.setCallback(&callback); }

    // The packet the next command (type 0x22, payload 01 02) goes out as.
    ByteVector nextCommand() {
        const std::size_t before = link.writeCount();
        // Preset to 0xEE so the check below shows that sendCmd wrote back the number it used.
        // Exactly one new packet must also have been written.
        uint8_t seq = 0xEE;
        const uint8_t used = link.sendCmd(command(0x22, bytes({0x01, 0x02})), &seq, false);
        EXPECT_EQ(seq, used);
        const auto writes = link.written();
        EXPECT_EQ(writes.size(), before + 1);
        return writes.empty() ? ByteVector{} : writes.back();
    }

    void bringUp() {
        link.handleFrame(GOOD_HELLO_RESPONSE);
        ASSERT_TRUE(link.isUp());
    }

    CFakeLink link;
    CRecordingCallback callback;
};

}  // namespace

TEST_F(LinkTest, HelloResponses) {
    struct Case {
        const char* name;
        ByteVector packet;
        bool up;
        uint8_t version;
        uint8_t nextSeq;
    };
    // After the four header bytes, the payload holds the response code, the version, the manager's
    // sequence number and our echoed number. The next command gets the echo plus one, with 0xFF
    // wrapping to 0. A hello with a nonzero code or a wrong control byte still records its version
    // but leaves the link down and the sequence at 0. A length byte that disagrees with the
    // payload size records nothing. Version 5 brings the link up, yet protocolVersion reads 0.
    const std::vector<Case> cases = {
        {"good", GOOD_HELLO_RESPONSE, true, 4, 1},
        {"version 3", bytes({0x00, 0x02, 0x00, 0x05, 0x00, 0x03, 0x2A, 0x10, 0x00}), true, 3, 0x11},
        {"echo 0xFF wraps", bytes({0x00, 0x02, 0x00, 0x05, 0x00, 0x04, 0x2A, 0xFF, 0x00}), true, 4,
         0},
        {"unknown version still comes up",
         bytes({0x00, 0x02, 0x00, 0x05, 0x00, 0x05, 0x2A, 0x00, 0x00}), true, 0, 1},
        {"response code 1", bytes({0x00, 0x02, 0x00, 0x05, 0x01, 0x04, 0x2A, 0x00, 0x00}), false, 4,
         0},
        {"control 0x02", bytes({0x02, 0x02, 0x00, 0x05, 0x00, 0x04, 0x2A, 0x00, 0x00}), false, 4,
         0},
        {"four payload bytes", bytes({0x00, 0x02, 0x00, 0x04, 0x00, 0x04, 0x2A, 0x00}), false, 0,
         0},
        {"length byte lies", bytes({0x00, 0x02, 0x00, 0x06, 0x00, 0x04, 0x2A, 0x00, 0x00}), false,
         0, 0},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh link so no session state carries over. Byte 2 of the written
        // command is its sequence number.
        CFakeLink fresh;
        fresh.handleFrame(c.packet);
        EXPECT_EQ(fresh.isUp(), c.up) << c.name;
        EXPECT_EQ(fresh.protocolVersion(), c.version) << c.name;
        uint8_t seq = 0;
        fresh.sendCmd(command(0x22, {}), &seq, false);
        EXPECT_EQ(seq, c.nextSeq) << c.name;
        EXPECT_EQ(fresh.written().back()[2], c.nextSeq) << c.name;
    }
}

TEST_F(LinkTest, CommandAfterHelloAndRetransmit) {
    bringUp();
    // The header is control 0x02, type 0x22, sequence 1 (the echoed 0 plus one) and length 2,
    // followed by the payload.
    EXPECT_EQ(nextCommand(), bytes({0x02, 0x22, 0x01, 0x02, 0x01, 0x02}));
    // No answer in between: the retransmission is the same packet.
    uint8_t seq = 0;
    // With retransmit set, sendCmd reuses sequence 1 instead of taking 2, and writes the identical
    // packet.
    link.sendCmd(command(0x22, bytes({0x01, 0x02})), &seq, true);
    EXPECT_EQ(link.written().back(), bytes({0x02, 0x22, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_EQ(seq, 1);
}

TEST_F(LinkTest, OverlongCommandIsNotSent) {
    bringUp();
    const std::size_t before = link.writeCount();
    uint8_t seq = 0xEE;
    // 256 payload bytes cannot fit the one-byte length, so sendCmd still returns and reports
    // sequence 1 but writes nothing.
    EXPECT_EQ(link.sendCmd(command(0x30, ByteVector(256, 0xAB)), &seq, false), 1);
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(link.writeCount(), before);
    // 255 bytes still fit the length byte.
    link.sendCmd(command(0x30, ByteVector(255, 0xAB)), &seq, false);
    ASSERT_EQ(link.writeCount(), before + 1);
    // The packet is four header bytes plus the payload, with 255 in the length byte.
    EXPECT_EQ(link.written().back().size(), 4u + 255u);
    EXPECT_EQ(link.written().back()[3], 255);
}

TEST_F(LinkTest, Responses) {
    struct Case {
        const char* name;
        ByteVector packet;
        std::vector<Response> reported;
        uint8_t nextSeq;  // of the command after it
    };
    // A response is control 0x03, the command type, its sequence number, a length byte, then the
    // response code and any data. Each accepted response moves the next command to its number plus
    // one, so 7 gives 8 and 0xFF wraps to 0. Rejected ones (a wrong control byte, no payload, a
    // short length, type 0x04) leave the sequence at 1 from the hello, while type 0x15 is still
    // accepted.
    const std::vector<Case> cases = {
        {"response",
         bytes({0x03, 0x22, 0x07, 0x03, 0x00, 0x11, 0x33}),
         {{0x22, 7, 0, bytes({0x11, 0x33})}},
         8},
        {"code only", bytes({0x03, 0x40, 0xFF, 0x01, 0x05}), {{0x40, 0xFF, 5, {}}}, 0},
        {"lowest command type", bytes({0x03, 0x15, 0x09, 0x01, 0x00}), {{0x15, 9, 0, {}}}, 10},
        {"control 0x01", bytes({0x01, 0x22, 0x07, 0x03, 0x00, 0x11, 0x33}), {}, 1},
        {"control 0x02", bytes({0x02, 0x22, 0x07, 0x03, 0x00, 0x11, 0x33}), {}, 1},
        {"no payload", bytes({0x03, 0x22, 0x07, 0x00}), {}, 1},
        {"length byte short", bytes({0x03, 0x22, 0x07, 0x02, 0x00, 0x11, 0x33}), {}, 1},
        {"type 4 is not a command", bytes({0x03, 0x04, 0x07, 0x01, 0x00}), {}, 1},
    };
    for (const auto& c : cases) {
        CFakeLink fresh;
        CRecordingCallback record;
        fresh.setCallback(&record);
        fresh.handleFrame(GOOD_HELLO_RESPONSE);
        fresh.handleFrame(c.packet);
        EXPECT_EQ(record.responsesSoFar(), c.reported) << c.name;
        uint8_t seq = 0;
        fresh.sendCmd(command(0x22, {}), &seq, false);
        EXPECT_EQ(seq, c.nextSeq) << c.name;
        // Responses are never acknowledged: hello and the command only.
        EXPECT_EQ(fresh.writeCount(), 1u) << c.name;
    }
}

TEST_F(LinkTest, Notifications) {
    struct Case {
        const char* name;
        ByteVector packet;
        std::vector<ByteVector> writes;
        std::vector<Notification> reported;
    };
    // A notification payload is its type byte followed by at least one data byte. Control 0x02
    // marks it reliable and earns an acknowledgement: control 0x03, the same type and sequence
    // number, length 1 and code 0. Control 0x00 is delivered with no acknowledgement. Any control
    // byte with bit 0x01 set gets the notification dropped.
    const std::vector<Case> cases = {
        {"reliable",
         bytes({0x02, 0x14, 0x05, 0x03, 0x0A, 0x01, 0x02}),
         {bytes({0x03, 0x14, 0x05, 0x01, 0x00})},
         {{0x0A, bytes({0x01, 0x02})}}},
        {"unreliable",
         bytes({0x00, 0x14, 0x05, 0x03, 0x0A, 0x01, 0x02}),
         {},
         {{0x0A, bytes({0x01, 0x02})}}},
        {"ack bit", bytes({0x01, 0x14, 0x05, 0x03, 0x0A, 0x01, 0x02}), {}, {}},
        {"ack and reliable bits", bytes({0x03, 0x14, 0x05, 0x03, 0x0A, 0x01, 0x02}), {}, {}},
        {"type byte only", bytes({0x02, 0x14, 0x05, 0x01, 0x0A}), {}, {}},
        {"length byte long", bytes({0x02, 0x14, 0x05, 0x04, 0x0A, 0x01, 0x02}), {}, {}},
    };
    for (const auto& c : cases) {
        CFakeLink fresh;
        CRecordingCallback record;
        fresh.setCallback(&record);
        std::size_t writesAtDelivery = 0;
        // Records how many packets had been written at the moment the callback runs.
        record.onNotif = [&] { writesAtDelivery = fresh.writeCount(); };
        fresh.handleFrame(c.packet);
        EXPECT_EQ(fresh.written(), c.writes) << c.name;
        EXPECT_EQ(record.notificationsSoFar(), c.reported) << c.name;
        if (!c.reported.empty()) {
            // The acknowledgement goes out before the notification is handed on.
            EXPECT_EQ(writesAtDelivery, c.writes.size()) << c.name;
        }
    }
}

TEST_F(LinkTest, RepeatedReliableNotificationIsDeliveredOnce) {
    bringUp();
    // The first notification carries the manager's sequence number from the
    // hello response: still delivered.
    const ByteVector first = bytes({0x02, 0x14, 0x2A, 0x02, 0x07, 0x01});
    const ByteVector second = bytes({0x02, 0x14, 0x2B, 0x02, 0x07, 0x02});
    const ByteVector unreliable = bytes({0x00, 0x14, 0x2C, 0x02, 0x08, 0x03});
    // Two copies of first and three of second deliver one notification each. The two unreliable
    // copies share sequence 0x2C and are both delivered.
    for (const ByteVector& p : {first, first, second, second, second, unreliable, unreliable}) {
        link.handleFrame(p);
    }
    const std::vector<Notification> expected = {
        {7, bytes({0x01})}, {7, bytes({0x02})}, {8, bytes({0x03})}, {8, bytes({0x03})}};
    EXPECT_EQ(callback.notificationsSoFar(), expected);
    // Every reliable copy is acknowledged.
    EXPECT_EQ(link.writeCount(), 5u);

    // A new session: the same sequence number is a new notification.
    link.handleFrame(GOOD_HELLO_RESPONSE);
    // The count goes from four to five.
    link.handleFrame(second);
    EXPECT_EQ(callback.notificationsSoFar().size(), 5u);
}

TEST_F(LinkTest, WithoutCallbackAcknowledgesAndNumbersAsUsual) {
    link.setCallback(nullptr);
    bringUp();
    // Without a callback, the reliable notification is still acknowledged, and the response with
    // sequence 7 still moves the next command to 8.
    link.handleFrame(bytes({0x02, 0x14, 0x05, 0x02, 0x0A, 0x01}));
    link.handleFrame(bytes({0x03, 0x22, 0x07, 0x01, 0x00}));
    EXPECT_EQ(link.written(), std::vector<ByteVector>{bytes({0x03, 0x14, 0x05, 0x01, 0x00})});
    EXPECT_EQ(nextCommand()[2], 8);
}

TEST_F(LinkTest, ManagerHello) {
    // A manager hello is type 0x03 with the version in its first payload byte. Before the link is
    // up, it only sets the version and causes no reset.
    const ByteVector mgrHello3 = bytes({0x00, 0x03, 0x00, 0x02, 0x03, 0x00});
    link.handleFrame(mgrHello3);
    EXPECT_EQ(link.protocolVersion(), 3);
    EXPECT_FALSE(link.isUp());
    EXPECT_EQ(link.resetCount(), 0);

    link.handleFrame(bytes({0x00, 0x03, 0x00, 0x01, 0x04}));        // too short: ignored
    link.handleFrame(bytes({0x00, 0x03, 0x00, 0x02, 0x09, 0x00}));  // unknown version
    EXPECT_EQ(link.protocolVersion(), 3);

    bringUp();
    EXPECT_EQ(link.resetCount(), 0);
    // Once the link is up, the same kind of hello changes the version and counts one reset.
    link.handleFrame(bytes({0x00, 0x03, 0x00, 0x02, 0x04, 0x00}));
    EXPECT_EQ(link.protocolVersion(), 4);
    EXPECT_EQ(link.resetCount(), 1);
}

TEST_F(LinkTest, MalformedPacketsAreDropped) {
    bringUp();
    // The malformed packets are: empty, a lone control byte, a response and a notification with
    // length 0, length bytes that disagree with the payload in both directions, and the two wrong
    // types. Each counts once in packetsDropped, and none writes anything or triggers a reset.
    const std::vector<ByteVector> malformed = {
        {},
        bytes({0x03}),
        bytes({0x03, 0x22, 0x07, 0x00}),
        bytes({0x02, 0x14, 0x05, 0x00}),
        bytes({0x03, 0x22, 0x07, 0x05, 0x00}),
        bytes({0x00, 0x14, 0x05, 0x01, 0x0A, 0x01}),
        bytes({0x00, 0x01, 0x00, 0x03, 0x04, 0x00, 0x00}),  // a hello from the manager
        bytes({0x02, 0x13, 0x05, 0x02, 0x0A, 0x01}),        // type 19
    };
    const uint64_t droppedBefore = link.packetsDropped();
    for (const auto& p : malformed) {
        link.handleFrame(p);
    }
    EXPECT_TRUE(link.written().empty());
    EXPECT_TRUE(callback.responsesSoFar().empty());
    EXPECT_TRUE(callback.notificationsSoFar().empty());
    EXPECT_EQ(link.packetsDropped() - droppedBefore, malformed.size());
    EXPECT_EQ(link.resetCount(), 0);
}

TEST(LinkReadLoop, HelloUntilUpThenWaitConnected) {
    CFakeLink link;
    link.start();
    // readLoop blocks, so it runs on its own thread, and it writes the first hello shortly after
    // starting.
    std::thread reader([&] { link.readLoop(); });
    // The first hello offers version 4 with our sequence number 0.
    ASSERT_TRUE(testsupport::waitUntil([&] { return link.writeCount() >= 1; }));
    EXPECT_EQ(link.written().front(), bytes({0x00, 0x01, 0x00, 0x03, 0x04, 0x00, 0x00}));

    bool connected = false;
    // waitConnected blocks until the hello response delivered below brings the link up.
    std::thread waiter([&] { connected = link.waitConnected(); });
    link.deliver(GOOD_HELLO_RESPONSE);
    waiter.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(link.waitConnected());  // already up: at once

    link.stop();
    reader.join();
    // After stop it still returns true, because the link had come up.
    EXPECT_TRUE(link.waitConnected());
}

TEST(LinkReadLoop, StopReleasesWaiterOfALinkThatNeverCameUp) {
    CFakeLink link;
    link.start();
    std::thread reader([&] { link.readLoop(); });
    bool connected = true;
    std::thread waiter([&] { connected = link.waitConnected(); });
    link.stop();
    // After stop, notifyWaiters wakes the blocked waiter, which returns false because the link
    // never came up. Later calls return false at once.
    link.notifyWaiters();
    waiter.join();
    reader.join();
    EXPECT_FALSE(connected);
    EXPECT_FALSE(link.waitConnected());
}

TEST(LinkLog, InfoLines) {
    LogCapture log;
    CFakeLink link;
    link.handleFrame(bytes({0x00, 0x02, 0x00, 0x05, 0x01, 0x04, 0x2A, 0x00, 0x00}));
    link.handleFrame(bytes({0x00, 0x02, 0x00, 0x05, 0x00, 0x05, 0x2A, 0x00, 0x00}));
    uint8_t seq = 0;
    link.sendCmd(command(0x22, {}), &seq, true);
    // Each line is matched by its ending: the hello with code 1, the hello with version 5, and the
    // retransmit of sequence 1 each log one line.
    EXPECT_TRUE(log.waitFor(",Bad Hello Response\n"));
    EXPECT_TRUE(log.waitFor(",mgrHello: unknown protocol version=5\n"));
    EXPECT_TRUE(log.waitFor(",sendCmd: retransmit seq=1\n"));
}
