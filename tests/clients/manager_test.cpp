// The client manager between real client sessions on loopback sockets and a
// fake manager link that records commands and answers when told to.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "clients/ClientProtocol.h"
#include "timeouts.h"
#include "version.h"

using namespace ArdoTethra;
using namespace clienttest;
using testsupport::waitUntil;

namespace {

// Nothing comes within this time when nothing is expected.
constexpr auto QUIET = 300ms;

// Two clients share one link. a's command is answered through send 0, and b's goes out only after
// that, as send 1. Each response must reach only the client that asked, with its type echoed and
// id 0 on the reply, even though a sent id 0x1111.
TEST(ClientManager, CommandsGoOutOneAtATimeAndResponsesReachTheAsker) {
    ClientSide side;
    auto a = side.connectClient();
    auto b = side.connectClient();
    a->sendMessage(0x21, bytes({0xA1}), 0x1111);
    ASSERT_TRUE(side.link().waitForSent(1));
    b->sendMessage(0x22 + 1, bytes({0xB1}));
    // The false result within QUIET is the point: b's command is held back while a's is still
    // outstanding.
    EXPECT_FALSE(side.link().waitForSent(2, QUIET)) << "b waits while a's command is out";

    // Going by the assertions, the second argument picks the recorded send being answered and the
    // third becomes the reply code, followed by the data.
    side.link().answer(side.manager(), 0, 0, bytes({0x55, 0x66}));
    const auto toA = a->readFrame();
    ASSERT_TRUE(toA);
    EXPECT_EQ(toA->id, 0);
    EXPECT_EQ(toA->type, 0x21);
    EXPECT_EQ(toA->code, 0);
    EXPECT_EQ(toA->data, bytes({0x55, 0x66}));

    ASSERT_TRUE(side.link().waitForSent(2));
    const auto sent = side.link().sent();
    // b sent type 0x22 + 1, so the link must see 0x23 unchanged, and as a first attempt rather
    // than a retransmission.
    EXPECT_EQ(sent[1].message.type, 0x23);
    EXPECT_EQ(sent[1].message.payload, bytes({0xB1}));
    EXPECT_FALSE(sent[1].retransmit);
    side.link().answer(side.manager(), 1, 9);
    const auto toB = b->readFrame();
    ASSERT_TRUE(toB);
    EXPECT_EQ(toB->type, 0x23);
    EXPECT_EQ(toB->code, 9);
    EXPECT_TRUE(toB->data.empty());
    // After b's answer, a's socket stays silent for QUIET, so responses go only to their own
    // client and are not broadcast.
    EXPECT_FALSE(a->readFrame(QUIET)) << "a gets nothing of b's";
    EXPECT_EQ(side.resets(), 0);
}

// Nobody answers here, so the test expects exactly three sends of the same command, a CODE_TIMEOUT
// reply with no data to the client, and one link reset.
TEST(ClientManager, RetransmitsWithTheSameSequenceNumberThenTimesOutAndResets) {
    ClientSide side(3, 100);
    auto client = side.connectClient();
    client->sendMessage(0x30, bytes({1, 2, 3}));
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 0x30);
    EXPECT_EQ(answer->code, CODE_TIMEOUT);
    EXPECT_TRUE(answer->data.empty());
    // The reset is counted apart from the client's reply, so the test polls instead of reading
    // resets() once.
    EXPECT_TRUE(waitUntil([&] { return side.resets() == 1; }));

    const auto sent = side.link().sent();
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Every attempt reuses the first attempt's sequence number; only attempt 0 has retransmit
        // false.
        EXPECT_EQ(sent[i].seqNo, sent[0].seqNo) << "attempt " << i;
        EXPECT_EQ(sent[i].retransmit, i != 0) << "attempt " << i;
        EXPECT_EQ(sent[i].message.payload, bytes({1, 2, 3}));
    }

    // A response after the time-out matches nothing and reaches nobody.
    side.link().answer(side.manager(), 0, 0);
    // Type 0x30 appears in decimal as type=48. The late answer matches no outstanding command, so
    // it is only logged.
    EXPECT_TRUE(logContains("CommandComplete error: invalid response type=48 seq="));
    EXPECT_FALSE(client->readFrame(QUIET));
}

// The first attempt goes unanswered and the second is answered; that reply completes the command
// without a reset.
TEST(ClientManager, AnAnswerToTheRetransmissionCompletesTheCommand) {
    ClientSide side(2, 150);
    auto client = side.connectClient();
    client->sendMessage(0x30, {});
    // Waiting for two sends makes sure the answer below targets the retransmission.
    ASSERT_TRUE(side.link().waitForSent(2));
    side.link().answer(side.manager(), 1, 0, bytes({7}));
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0);
    EXPECT_EQ(answer->data, bytes({7}));
    EXPECT_EQ(side.resets(), 0);
    // A duplicate of the same response is not delivered twice.
    side.link().answer(side.manager(), 1, 0, bytes({7}));
    // A second identical answer finds no outstanding command, so the client receives nothing more.
    EXPECT_FALSE(client->readFrame(QUIET));
}

// The first command is answered after 600 ms of silence and the second goes out right away. The
// test then asserts no resend for 700 ms, a span that covers the moment when a 1000 ms deadline
// counted from the first send would fall.
TEST(ClientManager, ACommandRightBehindAnotherKeepsItsOwnDeadline) {
    ClientSide side(2, 1000);
    auto client = side.connectClient();
    client->sendMessage(0x21, {});
    ASSERT_TRUE(side.link().waitForSent(1));
    // Answered late, so that its deadline is near when the next one goes out.
    EXPECT_FALSE(side.link().waitForSent(2, 600ms));
    side.link().answer(side.manager(), 0, 0);
    ASSERT_TRUE(client->readFrame());
    client->sendMessage(0x22, {});
    ASSERT_TRUE(side.link().waitForSent(2));
    EXPECT_FALSE(side.link().waitForSent(3, 700ms)) << "not sent again at the first one's deadline";
    ASSERT_TRUE(side.link().waitForSent(3));
    const auto sent = side.link().sent();
    EXPECT_EQ(sent[2].message.type, 0x22);
    // The eventual third send is the second command's own retransmission, with its sequence number
    // kept.
    EXPECT_TRUE(sent[2].retransmit);
    EXPECT_EQ(sent[2].seqNo, sent[1].seqNo);
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, 0x22);
    // With both attempts used, the client gets CODE_TIMEOUT and the link is reset.
    EXPECT_EQ(answer->code, CODE_TIMEOUT);
    EXPECT_TRUE(waitUntil([&] { return side.resets() == 1; }));
}

// CLIENT_INFO and malformed messages are answered by the manager itself. sentCount stays 0 until
// the 128-byte command at the end.
TEST(ClientManager, AnswersInfoAndMalformedCommandsItself) {
    ClientSide side;
    auto client = side.connectClient();

    client->sendMessage(CLIENT_INFO, bytes({1, 2, 3}));
    const auto info = client->readFrame();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, CLIENT_INFO);
    EXPECT_EQ(info->code, 0);
    // The info reply holds the protocol version, then major, minor and patch, then the build split
    // into its high byte and its low byte.
    EXPECT_EQ(info->data, bytes({TEST_PROTOCOL_VERSION, TETHRA_VERSION.major, TETHRA_VERSION.minor,
                                 TETHRA_VERSION.patch, TETHRA_VERSION.build >> 8,
                                 TETHRA_VERSION.build & 0xFF}));

    struct Case {
        const char* name;
        uint8_t type;
        std::size_t payload;
    };
    // Each case must be refused with CODE_COMMAND_ERROR, its type echoed and no data: types 0 and
    // 3, a hello on an active session, a notification sent by the client, a 129-byte payload and a
    // 3-byte subscribe.
    const Case refused[] = {{"type_0", 0, 0},
                            {"second_hello", CLIENT_HELLO, 9},
                            {"type_3", 3, 0},
                            {"notification", CLIENT_NOTIFICATION, 2},
                            {"payload_of_129", 0x21, 129},
                            {"subscribe_of_3_bytes", SUBSCRIBE, 3}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The payload is c.payload bytes of 0xEE; only its length and the type decide the refusal.
        client->sendMessage(c.type, ByteVector(c.payload, 0xEE));
        const auto answer = client->readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, c.type);
        EXPECT_EQ(answer->code, CODE_COMMAND_ERROR);
        EXPECT_TRUE(answer->data.empty());
    }
    // A frame too short for a body is a message of type 0.
    client->sendBytes(bytes({0xA7, 0x40, 0xA0, 0xF5, 0, 1, 9}));
    const auto empty = client->readFrame();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, 0);
    EXPECT_EQ(empty->code, CODE_COMMAND_ERROR);

    EXPECT_EQ(side.link().sentCount(), 0u);
    client->sendMessage(0x21, ByteVector(128, 0x11));
    // 128 is the largest payload accepted, since 129 was refused above.
    ASSERT_TRUE(side.link().waitForSent(1)) << "128 bytes is still a command";
    EXPECT_EQ(side.link().sent()[0].message.payload.size(), 128u);
}

// An info request queued behind an outstanding command gets no reply until that command is
// answered. Both replies then arrive in queue order.
TEST(ClientManager, InfoWaitsItsTurnBehindACommand) {
    ClientSide side;
    auto client = side.connectClient();
    client->sendMessage(0x21, {});
    ASSERT_TRUE(side.link().waitForSent(1));
    client->sendMessage(CLIENT_INFO, {});
    EXPECT_FALSE(client->readFrame(QUIET));
    side.link().answer(side.manager(), 0, 0);
    const auto first = client->readFrame();
    const auto second = client->readFrame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, 0x21);
    EXPECT_EQ(second->type, CLIENT_INFO);
}

// Only one attempt is allowed, so an unanswered subscribe times out quickly. The link is always
// asked for the bitwise OR of every client's masks.
TEST(ClientManager, SubscribeAsksForTheUnionAndRevertsWhenRefusedOrUnanswered) {
    ClientSide side(1, 200);
    auto a = side.connectClient();
    auto b = side.connectClient();
    side.subscribe(*a, 0x0A, 0x02);
    side.subscribe(*b, 0x04);
    const auto sent = side.link().sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message.payload, subscribePayload(0x0A, 0x02));
    // The second request is 0x0A | 0x04 = 0x0E for the main mask, with a's unreliable 0x02 kept.
    EXPECT_EQ(sent[1].message.payload, subscribePayload(0x0E, 0x02));
    EXPECT_EQ(side.manager().getCombinedFilter(), (SubscriptionFilter{0x0E, 0x02}));

    // Refused: the union goes back, the client's own filter still changes.
    b->sendMessage(SUBSCRIBE, subscribePayload(0x30, 0));
    ASSERT_TRUE(side.link().waitForSent(3));
    // b's new 0x30 replaces its 0x04, so the request is 0x0A | 0x30 = 0x3A.
    EXPECT_EQ(side.link().sent()[2].message.payload, subscribePayload(0x3A, 0x02));
    // Code 3 is nonzero, so the request counts as refused and the combined filter falls back to
    // 0x0E.
    side.link().answer(side.manager(), 2, 3);
    const auto refused = b->readFrame();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 3);
    EXPECT_EQ(side.manager().getCombinedFilter(), (SubscriptionFilter{0x0E, 0x02}));
    // Type 5 is bit 0x20, which is set in b's refused 0x30 but not in the combined 0x0E. Its
    // arrival shows b's own filter took the new value.
    side.manager().handleNotif(5, bytes({1}));
    const auto notif = b->readFrame();
    ASSERT_TRUE(notif) << "b's active filter is the refused request";
    EXPECT_EQ(notif->code, 5);

    // Unanswered: union and the client's request both go back.
    a->sendMessage(SUBSCRIBE, subscribePayload(0x01, 0));
    const auto timedOut = a->readFrame();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->code, CODE_TIMEOUT);
    EXPECT_TRUE(waitUntil([&] { return side.resets() == 1; }));
    EXPECT_EQ(side.manager().getCombinedFilter(), (SubscriptionFilter{0x0E, 0x02}));
    // Type 0 would match only the unanswered 0x01. Type 3 is bit 0x08 of a's old 0x0A, so the
    // first frame a reads must be type 3.
    side.manager().handleNotif(0, bytes({1}));
    side.manager().handleNotif(3, bytes({2}));
    const auto kept = a->readFrame();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code, 3) << "a still has its old filter";
}

// Notification type t selects bit 1 << t of a client's committed mask. a holds bit 3, b holds bits
// 3 and 31, and none never subscribed.
TEST(ClientManager, NotificationsGoToEachClientWhoseFilterSelectsThem) {
    ClientSide side;
    auto a = side.connectClient();
    auto b = side.connectClient();
    auto none = side.connectClient();
    side.subscribe(*a, 1u << 3);
    side.subscribe(*b, (1u << 3) | (1u << 31));

    side.manager().handleNotif(3, bytes({0xAB, 0xCD}));
    side.manager().handleNotif(31, bytes({1}));
    side.manager().handleNotif(35, bytes({2}));  // 35 has no bit: nobody
    // Type 4 is bit 0x10, which is in nobody's mask.
    side.manager().handleNotif(4, bytes({3}));

    const auto a1 = a->readFrame();
    ASSERT_TRUE(a1);
    // A notification frame carries CLIENT_NOTIFICATION as its type and the notification's own type
    // as its code.
    EXPECT_EQ(a1->type, CLIENT_NOTIFICATION);
    EXPECT_EQ(a1->code, 3);
    EXPECT_EQ(a1->data, bytes({0xAB, 0xCD}));
    EXPECT_FALSE(a->readFrame(QUIET));
    const auto b1 = b->readFrame();
    const auto b2 = b->readFrame();
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b1->code, 3);
    EXPECT_EQ(b2->code, 31);
    EXPECT_FALSE(b->readFrame(QUIET));
    EXPECT_FALSE(none->readFrame(QUIET)) << "a client that never subscribed gets nothing";
}

// When b leaves, the manager sends its own subscribe as the third send, with the union dropping
// from 0x06 to 0x02.
TEST(ClientManager, ADepartingClientsFilterBitsAreDroppedFromTheUnion) {
    ClientSide side;
    auto a = side.connectClient();
    auto b = side.connectClient();
    side.subscribe(*a, 0x02);
    side.subscribe(*b, 0x04);
    b->close();
    ASSERT_TRUE(side.link().waitForSent(3));
    const auto own = side.link().sent()[2];
    EXPECT_EQ(own.message.type, SUBSCRIBE);
    EXPECT_EQ(own.message.payload, subscribePayload(0x02, 0));
    // The log prints the masks in decimal, and 6 is 0x02 | 0x04.
    EXPECT_TRUE(logContains("updating filter from 6 to 2, unreliable from 0 to 0"));
    side.link().answer(side.manager(), 2, 0);
    EXPECT_FALSE(a->readFrame(QUIET)) << "nobody receives the manager's own subscribe";
    EXPECT_EQ(side.manager().clientCount(), 1u);
}

// c's command keeps the link busy for up to 5000 ms while a's subscribe and then the departure
// subscribe queue behind it. The departure request must use the union as it stands when its turn
// comes.
TEST(ClientManager, TheManagersOwnSubscribeAsksForTheUnionAsItStandsOnItsTurn) {
    ClientSide side(1, 5000);
    auto a = side.connectClient();
    auto b = side.connectClient();
    auto c = side.connectClient();
    side.subscribe(*b, 0x04);
    c->sendMessage(0x21, {});
    ASSERT_TRUE(side.link().waitForSent(2));
    // Queued in this order: a's subscribe, then the one b's departure asks.
    a->sendMessage(SUBSCRIBE, subscribePayload(0x02, 0));
    // Waiting until two commands are counted before closing b puts a's subscribe ahead of the
    // departure request.
    ASSERT_TRUE(waitUntil([&] { return side.manager().commandsWaiting() == 2; }));
    b->close();
    ASSERT_TRUE(waitUntil([&] { return side.manager().commandsWaiting() == 3; }));

    side.link().answer(side.manager(), 1, 0);
    ASSERT_TRUE(c->readFrame());
    ASSERT_TRUE(side.link().waitForSent(3));
    // a's subscribe goes out as 0x02, because b's 0x04 has already left the union.
    EXPECT_EQ(side.link().sent()[2].message.payload, subscribePayload(0x02, 0));
    side.link().answer(side.manager(), 2, 0);
    ASSERT_TRUE(a->readFrame());
    ASSERT_TRUE(side.link().waitForSent(4));
    EXPECT_EQ(side.link().sent()[3].message.payload, subscribePayload(0x02, 0))
        << "b's bits are gone and a's are kept";
    side.link().answer(side.manager(), 3, 0);
    // The count reaching zero shows that all three queued commands completed.
    EXPECT_TRUE(waitUntil([&] { return side.manager().commandsWaiting() == 0; }));
}

// b's departure while a's command is in flight must leave that command running: the answer still
// reaches a, and no reset happens.
TEST(ClientManager, ADisconnectDoesNotAbortAnotherClientsCommand) {
    ClientSide side(1, 5000);
    auto a = side.connectClient();
    auto b = side.connectClient();
    a->sendMessage(0x21, {});
    ASSERT_TRUE(side.link().waitForSent(1));
    b->close();
    ASSERT_TRUE(waitUntil([&] { return side.manager().clientCount() == 1; }));
    side.link().answer(side.manager(), 0, 0, bytes({4}));
    const auto answer = a->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0);
    EXPECT_EQ(answer->data, bytes({4}));
    EXPECT_EQ(side.resets(), 0);
}

// a leaves with one command in flight and one queued. The in-flight answer is dropped, the queued
// command is never sent, and b's command becomes the second send.
TEST(ClientManager, ADepartedClientsCommandsEndQuietly) {
    ClientSide side(1, 5000);
    auto a = side.connectClient();
    auto b = side.connectClient();
    a->sendMessage(0x21, {});
    a->sendMessage(0x22 + 2, {});  // still queued when a leaves: never sent
    ASSERT_TRUE(side.link().waitForSent(1));
    a->close();
    ASSERT_TRUE(waitUntil([&] { return side.manager().clientCount() == 1; }));
    side.link().answer(side.manager(), 0, 0);  // its own, in flight: not delivered

    b->sendMessage(0x25, {});
    ASSERT_TRUE(side.link().waitForSent(2));
    EXPECT_EQ(side.link().sent()[1].message.type, 0x25);
    side.link().answer(side.manager(), 1, 0);
    ASSERT_TRUE(b->readFrame());
    // Exactly two sends took place, so a's queued 0x24 never went out.
    EXPECT_EQ(side.link().sentCount(), 2u);
    EXPECT_EQ(side.resets(), 0);
}

// A client that stops reading is closed after the write limit; the others
// keep receiving, and nobody waits on it again.
TEST(ClientManager, AStuckClientIsClosedWithinTheWriteLimit) {
    // Both clients subscribe to type 9 (bit 1 << 9), but only reader's socket is drained, by the
    // thread below.
    ClientSide side;
    auto stuck = side.connectClient();
    side.subscribe(*stuck, 1u << 9);
    auto reader = side.connectClient();
    side.subscribe(*reader, 1u << 9);

    std::atomic<long> received{0};
    std::atomic<bool> readerDone{false};
    std::thread readerThread([&] {
        // A 100 ms read wait lets the loop notice readerDone soon after it is set.
        while (!readerDone) {
            if (reader->readFrame(100ms)) {
                ++received;
            }
        }
    });

    const ByteVector data(200, 0x5A);
    long sent = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    // Notifications are pushed until the manager drops the stuck client or 60 s pass. slowest
    // records the longest single handleNotif call.
    while (side.manager().clientCount() == 2 && std::chrono::steady_clock::now() < giveUp) {
        const auto start = std::chrono::steady_clock::now();
        side.manager().handleNotif(9, data);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        ++sent;
    }
    ASSERT_TRUE(waitUntil([&] { return side.manager().clientCount() == 1; }));
    // No single call may block longer than CLIENT_WRITE_LIMIT plus a 2 s margin.
    EXPECT_LE(slowest, CLIENT_WRITE_LIMIT + 2s) << "no write waits much past the limit";
    EXPECT_TRUE(logContains("not reading: closing connection"));

    // Afterwards notifications flow without delay.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        side.manager().handleNotif(9, data);
    }
    sent += 100;
    // Once the stuck client is gone, 100 sends take less than half the write limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, CLIENT_WRITE_LIMIT / 2);
    // Every notification, sent before or after the close, must reach the reader, so none are lost.
    EXPECT_TRUE(waitUntil([&] { return received.load() == sent; }, 30s))
        << received.load() << " of " << sent;
    readerDone = true;
    readerThread.join();
    EXPECT_TRUE(stuck->waitClosed(30s)) << "the stuck client's connection ends";
    EXPECT_EQ(side.resets(), 0);
}

// A stop() issued before commandLoop starts must still make the loop return, here within 5 s.
TEST(ClientManager, StopEndsTheCommandLoopEvenBeforeItStarts) {
    CBoostClientManager manager(2, 3000);
    FakeLink link;
    manager.stop();
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        manager.commandLoop(link);
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 5s));
    loop.join();
}

// The response wait is 60000 ms, far beyond the 10 s bound, so destroying the side must end the
// wait itself instead of running out the timer.
TEST(ClientManager, StopEndsAWaitForAResponseWithoutAReset) {
    auto side = std::make_unique<ClientSide>(1, 60000);
    auto client = side->connectClient();
    client->sendMessage(0x21, {});
    ASSERT_TRUE(side->link().waitForSent(1));
    const auto start = std::chrono::steady_clock::now();
    side.reset();  // stops the manager and joins its command thread
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The client's socket is closed by the same teardown.
    EXPECT_TRUE(client->waitClosed());
}

}  // namespace
