/*
 * Runs the real UDP and serial transports against a tethra-sim child process, with readLoop on its
 * own thread as in normal operation. The parameterised fixture repeats each test over UDP and over
 * a pseudo-terminal. It steers the simulator through SimProcess::control and checks responses and
 * notifications through CRecordingCallback, log lines through LogCapture, and resets through a
 * counting reset handler. Two pty-only tests cover line noise, and a hang-up after which the
 * device reappears behind the same symlink.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "LinkTestSupport.h"
#include "SimProcess.h"
#include "TestSupport.h"
#include "link/CTorvelBoost_Serial.h"
#include "link/CTorvelBoost_UDP.h"

using namespace ArdoTethra;
using namespace linktest;
using testsupport::waitUntil;

namespace {

constexpr int READ_TIMEOUT_MS = 100;
constexpr uint8_t ECHO_COMMAND = 0x21;
constexpr uint8_t SUBSCRIBE_COMMAND = 22;

ClientMessage command(uint8_t type, ByteVector payload) {
    ClientMessage message;
    message.type = type;
    message.payload = std::move(payload);
    return message;
}

// Reads the first four data bytes as a big-endian counter, so 00 00 01 02 gives 258. at() throws
// if the notification carries fewer bytes.
uint32_t counterOf(const Notification& n) {
    return (uint32_t(n.data.at(0)) << 24) | (uint32_t(n.data.at(1)) << 16) |
           (uint32_t(n.data.at(2)) << 8) | n.data.at(3);
}

std::size_t countOf(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    // The search restarts one byte past each hit, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

enum class Transport { Udp, Pty };

// A real transport against a real tethra-sim, with the read loop on its own
// thread as the connection cycle runs it.
class LinkAgainstSim : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        if (GetParam() == Transport::Udp) {
            // The UDP port the link uses is read back from the simulator's output by SimProcess.
            // Over the pty, the simulator places its link at linkPath.
            sim.reset(new SimProcess({"--udp", "0"}));
        } else {
            sim.reset(new SimProcess({"--pty", "--link", linkPath}));
        }
        openLink();
    }

    void TearDown() override { closeLink(); }

    void openLink() {
        if (GetParam() == Transport::Udp) {
            link.reset(new CTorvelBoost_UDP(io, sim->udpPort, READ_TIMEOUT_MS));
        } else {
            link.reset(new CTorvelBoost_Serial(io, linkPath, 5, false, READ_TIMEOUT_MS));
        }
        link->setCallback(&callback);
        // The handler counts resets and stops the link, which ends readLoop and sets readEnded.
        link->setResetHandler([this] {
            ++resets;
            link->stop();  // as resetConnection does
        });
        link->start();
        // Cleared before the new reader starts, so a flag left by an earlier loop is not taken as
        // this loop's end.
        readEnded = false;
        reader = std::thread([this] {
            link->readLoop();
            readEnded = true;
        });
    }

    void closeLink() {
        if (!link) {
            return;
        }
        // The callback is detached first, and the reader is joined before the link is destroyed,
        // because that thread runs inside the link.
        link->setCallback(nullptr);
        link->stop();
        reader.join();
        link.reset();
    }

    // Sends a command and waits for its response.
    Response roundTrip(uint8_t type, const ByteVector& payload) {
        const std::size_t before = callback.responsesSoFar().size();
        uint8_t seq = 0;
        link->sendCmd(command(type, payload), &seq, false);
        // Waits for the response count to grow, then takes the newest response, which must carry
        // the number sendCmd assigned.
        EXPECT_TRUE(waitUntil([&] { return callback.responsesSoFar().size() > before; }));
        const auto responses = callback.responsesSoFar();
        EXPECT_EQ(responses.back().seqNo, seq);
        return responses.back();
    }

    LogCapture log;
    testsupport::TempDir dir;
    // dir is declared before linkPath, so the directory exists when the path is built. io is
    // declared before link, so the transport is destroyed before the context it was built on.
    const std::string linkPath = dir.file("manager");
    std::unique_ptr<SimProcess> sim;
    boost::asio::io_context io;
    std::unique_ptr<CBaseTorvelIO> link;
    CRecordingCallback callback;
    std::thread reader;
    std::atomic<bool> readEnded{false};
    std::atomic<int> resets{0};
};

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Udp ? "Udp" : "Pty";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Transports, LinkAgainstSim,
                         ::testing::Values(Transport::Udp, Transport::Pty), transportName);

TEST_P(LinkAgainstSim, SessionCommandsAndNotifications) {
    ASSERT_TRUE(waitUntil([&] { return link->isUp(); }));
    EXPECT_EQ(link->protocolVersion(), 4);
    // The first hello, as it went on the line.
    if (GetParam() == Transport::Udp) {
        // Over UDP, the write log omits the first byte and shows the 7-byte hello. Over the pty,
        // the same hello goes out as its 11-byte HDLC frame.
        EXPECT_TRUE(log.waitFor(",UDP:Write (first byte excluded) [len=7]:\n0 1 0 3 4 0 0 \n"));
        EXPECT_TRUE(log.waitFor(",UDP:Read (read loop) [len=9]:\n0 2 0 5 0 4 40 0 0 \n"));
    } else {
        EXPECT_TRUE(log.waitFor(",Serial:Write [len=11]:\n7e 0 1 0 3 4 0 0 f7 ce 7e \n"));
        EXPECT_TRUE(log.waitFor(",Serial:Read (read loop) [len="));
    }

    const ByteVector payload{0x7E, 0x7D, 0x00, 0x42};  // flag and escape bytes too
    const Response echoed = roundTrip(ECHO_COMMAND, payload);
    EXPECT_EQ(echoed.cmdType, ECHO_COMMAND);
    EXPECT_EQ(echoed.responseCode, 0);
    EXPECT_EQ(echoed.data, payload);

    // The simulator is set to answer type 45 with code 7, and the round trip checks that code.
    sim->control("code 45 7");
    EXPECT_EQ(roundTrip(45, {}).responseCode, 7);

    // Type 5 reliably, type 6 unreliably.
    EXPECT_EQ(roundTrip(SUBSCRIBE_COMMAND, {0, 0, 0, 0x60, 0, 0, 0, 0x40}).responseCode, 0);
    ASSERT_EQ(sim->control("burst 5 50"), "ok");
    ASSERT_EQ(sim->control("burst 6 20 u"), "ok");
    // 50 type-5 and 20 type-6 notifications arrive. Within each type the counters must run in
    // order from 0, though the two types may interleave.
    ASSERT_TRUE(waitUntil([&] { return callback.notificationsSoFar().size() == 70; }));
    uint32_t next[2] = {0, 0};
    for (const auto& n : callback.notificationsSoFar()) {
        ASSERT_TRUE(n.notifType == 5 || n.notifType == 6);
        EXPECT_EQ(counterOf(n), next[n.notifType - 5]++) << "type " << n.notifType;
    }
    // The simulator must have seen one acknowledgement per reliable notification and none it could
    // not match.
    EXPECT_TRUE(waitUntil([&] { return sim->stat("acks") == 50; }));
    EXPECT_EQ(sim->stat("stray_acks"), 0);
}

TEST_P(LinkAgainstSim, SilentManagerDoesNotHoldUpStop) {
    ASSERT_TRUE(waitUntil([&] { return link->isUp(); }));
    ASSERT_EQ(sim->control("silent on"), "ok");
    link->stop();
    // Bounded by the read time-out; the deadline only guards against a hang.
    EXPECT_TRUE(waitUntil([&] { return readEnded.load(); }, std::chrono::seconds(3)));
    EXPECT_EQ(resets.load(), 0);
    if (GetParam() == Transport::Udp) {
        // A read that times out is logged, and is no reason for a reset.
        EXPECT_TRUE(log.waitFor(",exception (UDP read) "));
    } else {
        // Over the pty, the stop leaves no read exception in the log.
        EXPECT_EQ(log.text().find("exception (Serial read)"), std::string::npos);
    }
}

TEST_P(LinkAgainstSim, ManagerRestartResetsTheSession) {
    ASSERT_TRUE(waitUntil([&] { return link->isUp(); }));
    ASSERT_EQ(sim->control("restart"), "ok");
    // The restart ends the session through the reset handler, whose stop makes readLoop return.
    EXPECT_TRUE(waitUntil([&] { return resets.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return readEnded.load(); }));
}

TEST(LinkAgainstSimPty, NoiseOnTheLineCostsOnlyTheBadFrames) {
    testsupport::TempDir dir;
    const std::string path = dir.file("manager");
    SimProcess sim({"--pty", "--link", path, "--all-subscribed"});
    boost::asio::io_context io;
    CTorvelBoost_Serial link(io, path, 5, false, READ_TIMEOUT_MS);
    CRecordingCallback callback;
    link.setCallback(&callback);
    link.start();
    std::thread reader([&] { link.readLoop(); });
    ASSERT_TRUE(waitUntil([&] { return link.isUp(); }));
    // Each round sends noise, five unreliable type-9 notifications, then a corrupt command; ten
    // rounds make 50 notifications.
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(sim.control("noise 40"), "ok");
        ASSERT_EQ(sim.control("burst 9 5 u"), "ok");
        ASSERT_EQ(sim.control("corrupt 2"), "ok");
    }
    EXPECT_TRUE(waitUntil([&] { return callback.notificationsSoFar().size() == 50; }));
    uint32_t next = 0;
    for (const auto& n : callback.notificationsSoFar()) {
        // Counters run from 0 to 49 with no gap, so the noise cost none of the notification
        // frames.
        EXPECT_EQ(counterOf(n), next++);
    }
    link.setCallback(nullptr);
    link.stop();
    reader.join();
    EXPECT_GE(link.framesDiscarded(), 20u);  // at least the corrupted frames
    EXPECT_EQ(link.framesReceived(), 51u);   // hello response and the notifications
}

TEST(LinkAgainstSimPty, HangUpResetsAndTheLinkReopensBehindTheSymlink) {
    testsupport::TempDir dir;
    const std::string path = dir.file("manager");
    SimProcess sim({"--pty", "--link", path});
    LogCapture log;
    boost::asio::io_context io;
    std::atomic<int> resets{0};
    // Each pass uses a fresh transport on the same path. The first pass ends through the hang-up
    // and its reset; the second must come up again and is stopped by the test.
    for (int pass = 0; pass < 2; ++pass) {
        CTorvelBoost_Serial link(io, path, 5, false, READ_TIMEOUT_MS);
        // The handler captures this pass's link, and it must fire exactly once across both passes.
        link.setResetHandler([&] {
            ++resets;
            link.stop();
        });
        link.start();
        std::thread reader([&] { link.readLoop(); });
        ASSERT_TRUE(waitUntil([&] { return link.isUp(); }));
        if (pass == 0) {
            ASSERT_EQ(sim.control("hangup 200"), "ok");
            EXPECT_TRUE(waitUntil([&] { return resets.load() == 1; }));
            EXPECT_TRUE(log.waitFor(",exception (Serial read)\n"));
        } else {
            link.stop();
        }
        reader.join();
        // A second "pty /dev/" line in the simulator's output marks the new pseudo-terminal, which
        // the next pass opens through path.
        if (pass == 0) {
            // The device comes back on a new pseudo-terminal behind the same path.
            ASSERT_TRUE(waitUntil([&] { return countOf(sim.process.out(), "pty /dev/") == 2; }));
        }
    }
    EXPECT_EQ(resets.load(), 1);
}
