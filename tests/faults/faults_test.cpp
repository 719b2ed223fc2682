// Manager faults against the real daemon and the real simulator: a silent
// manager, restarts in the middle of a command or a notification burst, line
// noise, wrong sequence numbers and a device that is unplugged and comes back.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "FaultRig.h"

using namespace std::chrono_literals;
using faults::FaultRig;
using faults::Line;
using testsupport::waitUntil;

namespace {

constexpr uint8_t NOTIFY_TYPE = 3;
constexpr uint8_t CODE_TIMEOUT = 5;

uint32_t counterOf(const tethra::Notification& n) {
    return (uint32_t(n.data.at(0)) << 24) | (uint32_t(n.data.at(1)) << 16) |
           (uint32_t(n.data.at(2)) << 8) | n.data.at(3);
}

// Reads notifications until the daemon closes the connection; false when it
// stays open past the deadline.
bool drainUntilClosed(tethra::Client& client, std::chrono::milliseconds limit = 15s) {
    return waitUntil(
        [&] {
            try {
                client.nextNotification(100ms);
                return false;
            } catch (const tethra::ClientError& e) {
                return e.kind() == tethra::ClientError::ConnectionLost;
            }
        },
        limit);
}

TEST(ManagerFaults, SilentManagerTimesOutResetsAndTheSessionReturnsWhenItAnswers) {
    FaultRig rig(Line::Udp, {}, {"--torvel-timeout", "300", "--torvel-retries", "2"});
    auto client = rig.connect();
    ASSERT_TRUE(FaultRig::echoes(*client, {1}));

    ASSERT_EQ(rig.sim.control("silent on"), "ok");
    const long before = rig.sim.stat("received");
    EXPECT_EQ(client->command(faults::ECHO_COMMAND, {2}).code, CODE_TIMEOUT);
    EXPECT_TRUE(drainUntilClosed(*client));
    // Both attempts reached the manager; the new cycle greets it in vain.
    EXPECT_GE(rig.sim.stat("received"), before + 2);
    const long sent = rig.sim.stat("received");
    ASSERT_TRUE(waitUntil([&] { return rig.sim.stat("received") > sent; }));
    EXPECT_EQ(rig.tryConnect(2s), nullptr) << "clients are accepted without a manager session";

    // The daemon keeps greeting: the session comes back on its own.
    ASSERT_EQ(rig.sim.control("silent off"), "ok");
    EXPECT_TRUE(rig.commandsWork());
    EXPECT_TRUE(rig.daemon.running());
    EXPECT_EQ(rig.stopDaemon(), "");
}

TEST(ManagerFaults, RestartInTheMiddleOfACommandEndsItAndTheDaemonComesBack) {
    FaultRig rig(Line::Udp, {"--delay", "33:1500"});
    auto client = rig.connect();
    const long commands = rig.sim.stat("commands");
    auto pending = std::async(std::launch::async, [&] {
        return FaultRig::echoes(*client, {0xc0, 0xde});
    });
    ASSERT_TRUE(waitUntil([&] { return rig.sim.stat("commands") > commands; }));
    ASSERT_EQ(rig.sim.control("restart"), "ok");
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the command never ended";
    EXPECT_FALSE(pending.get()) << "an answer from the old session was delivered";

    // The old session's late answer, if any, must not confuse the new one.
    ASSERT_EQ(rig.sim.control("delay 33 -1"), "ok");
    auto again = rig.connect();
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(FaultRig::echoes(*again, {i, i}));
    }
    EXPECT_GE(rig.resets(), 1u);
    EXPECT_EQ(rig.stopDaemon(), "");
}

TEST(ManagerFaults, RestartInTheMiddleOfANotificationBurstLeavesACleanSession) {
    FaultRig rig(Line::Udp);
    auto client = rig.connect();
    ASSERT_EQ(client->subscribe(1u << NOTIFY_TYPE).code, 0);
    ASSERT_EQ(rig.sim.control("burst 3 3000 r"), "ok");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client->nextNotification(5s)) << "notification " << i;
    }
    ASSERT_EQ(rig.sim.control("restart"), "ok");
    EXPECT_TRUE(drainUntilClosed(*client));

    auto again = rig.connect();
    ASSERT_EQ(again->subscribe(1u << NOTIFY_TYPE).code, 0);
    ASSERT_EQ(rig.sim.control("burst 3 50 r"), "ok");
    auto first = again->nextNotification(5s);
    ASSERT_TRUE(first);
    uint32_t next = counterOf(*first) + 1;
    for (int i = 1; i < 50; ++i) {
        auto n = again->nextNotification(5s);
        ASSERT_TRUE(n) << "notification " << i;
        EXPECT_EQ(counterOf(*n), next++) << "lost or repeated";
    }
    EXPECT_TRUE(FaultRig::echoes(*again, {9}));
    EXPECT_EQ(rig.stopDaemon(), "");
}

TEST(ManagerFaults, NoiseAndCorruptFramesBetweenGoodOnesCostNothing) {
    FaultRig rig(Line::Pty, {"--noise-period", "15"});
    auto client = rig.connect();
    const std::size_t resets = rig.resets();
    for (int i = 0; i < 60; ++i) {
        if (i == 20) {
            ASSERT_EQ(rig.sim.control("noise 300"), "ok");
        }
        if (i == 40) {
            ASSERT_EQ(rig.sim.control("corrupt 20"), "ok");
        }
        const tethra::Bytes payload(static_cast<std::size_t>(i % 40 + 1), uint8_t(i));
        ASSERT_TRUE(FaultRig::echoes(*client, payload)) << "command " << i;
    }
    EXPECT_EQ(rig.resets(), resets);
    EXPECT_EQ(rig.stopDaemon(), "");
}

TEST(ManagerFaults, WrongSequenceNumbersAreRetriedThenTimeOut) {
    FaultRig rig(Line::Udp, {}, {"--torvel-timeout", "500", "--torvel-retries", "3"});
    auto client = rig.connect();
    // One wrong answer: the retry is answered properly, on the same connection.
    ASSERT_EQ(rig.sim.control("wrongseq 1"), "ok");
    EXPECT_TRUE(FaultRig::echoes(*client, {1, 2, 3}));
    EXPECT_EQ(rig.resets(), 0u);

    // Nothing but wrong answers: a time-out and a reset, then a good session.
    ASSERT_EQ(rig.sim.control("wrongseq 3"), "ok");
    EXPECT_EQ(client->command(faults::ECHO_COMMAND, {4}).code, CODE_TIMEOUT);
    EXPECT_TRUE(drainUntilClosed(*client));
    EXPECT_TRUE(rig.commandsWork());
    EXPECT_EQ(rig.stopDaemon(), "");
}

// Unplugged in the middle of a command, then restarts and hang-ups in quick
// succession while the daemon is still rebuilding: it always settles.
TEST(ManagerFaults, FaultsInQuickSuccessionWhileTheDaemonRebuilds) {
    FaultRig rig(Line::Pty, {"--delay", "33:800", "--notify", "3:200"});
    auto client = rig.connect();
    ASSERT_EQ(client->subscribe(1u << NOTIFY_TYPE).code, 0);
    auto pending = std::async(std::launch::async, [&] { return FaultRig::echoes(*client, {1}); });
    ASSERT_TRUE(waitUntil([&] { return rig.sim.stat("commands") >= 1; }));
    ASSERT_EQ(rig.sim.control("hangup 100"), "ok");
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    ASSERT_EQ(rig.sim.control("delay 33 -1"), "ok");
    ASSERT_TRUE(rig.commandsWork());
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(rig.sim.control("restart"), "ok");
        rig.tryConnect(1s);  // a client arriving in the middle of it
    }
    EXPECT_TRUE(rig.commandsWork());
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig.sim.control("hangup 30"), "ok");
        ASSERT_EQ(rig.sim.control("restart"), "ok");
    }
    EXPECT_TRUE(rig.commandsWork());
    EXPECT_EQ(rig.stopDaemon(), "");
}

// The device is unplugged and comes back, again and again: the daemon
// reconnects every time, and keeps no descriptor, thread or memory per cycle.
TEST(ManagerFaults, UnpluggedDeviceReconnectsEveryTimeWithoutLeaking) {
    constexpr int CYCLES = 10;
    FaultRig rig(Line::Pty);
    ASSERT_TRUE(rig.commandsWork());
    // One cycle first, so that what is allocated once is counted before.
    ASSERT_EQ(rig.sim.control("hangup 100"), "ok");
    ASSERT_TRUE(rig.commandsWork());
    const faults::Usage before = rig.usage();
    ASSERT_GT(before.fds, 0);

    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        const std::size_t resets = rig.resets();
        ASSERT_EQ(rig.sim.control("hangup 200"), "ok");
        ASSERT_TRUE(waitUntil([&] { return rig.resets() > resets; })) << "cycle " << cycle;
        ASSERT_TRUE(rig.commandsWork(15s)) << "cycle " << cycle << ": " << rig.log();
    }

    // The probe's connection closes asynchronously: poll until it is gone.
    faults::Usage after;
    EXPECT_TRUE(waitUntil([&] {
        after = rig.usage();
        return after.fds <= before.fds && after.threads <= before.threads;
    })) << "fds "
        << before.fds << " -> " << after.fds << ", threads " << before.threads << " -> "
        << after.threads;
    // Allocator caches may grow a little; a leak per cycle would show here.
    EXPECT_LT(after.rssKb, before.rssKb + 8 * 1024)
        << "RSS " << before.rssKb << " kB -> " << after.rssKb << " kB";
    EXPECT_EQ(rig.sim.stat("hangups"), CYCLES + 1);
    EXPECT_EQ(rig.stopDaemon(), "");
}

}  // namespace
