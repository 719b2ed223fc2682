// Client faults under load, CI-sized: a thousand clients authenticate at once
// and stay while well-behaved clients subscribe and send commands, and
// faulty clients never say hello, stop reading, send garbage or endless
// frames, disconnect mid-frame or mid-command, or come and go in a loop.
// bench/clients/client_load runs the same for as long as asked.

#include <sys/resource.h>

#include <iostream>

#include <gtest/gtest.h>

#include "ClientLoad.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using namespace clientload;

namespace {

TEST(ClientFaults, WellBehavedClientsLoseNothingWhileOthersMisbehave) {
    const long fileLimit = raiseFileLimit();
    ASSERT_GE(fileLimit, 2200) << "the test and the daemon each need a descriptor per client";
    LoadOptions load;
    load.duration = 20s;
    load.held = 1000;
    load.good = 8;
    load.churn = 4;
    load.silent = 10;
    load.stuck = 2;
    load.garbage = 4;
    load.endless = 4;
    load.midFrame = 4;
    load.midCommand = 4;

    testsupport::TempDir dir;
    StackOptions options;
    options.daemonPath = testsupport::programPath("TETHRA_BIN", TETHRA_BIN);
    options.simPath = testsupport::programPath("TETHRA_SIM", TETHRA_SIM);
    options.workDir = dir.path();
    options.simArgs = loadSimArgs(load, 20, 1500, 250);
    options.logLevel = "warning";
    Stack stack(options);
    ASSERT_TRUE(stack.waitServing());
    rlimit daemonLimit{};
    ASSERT_EQ(::prlimit(stack.daemonPid(), RLIMIT_NOFILE, nullptr, &daemonLimit), 0);
    EXPECT_GE(static_cast<long>(daemonLimit.rlim_cur), 2200);

    const LoadReport report = runLoad(stack.port(), load);
    std::cout << "[ load     ] " << report.summary() << std::endl;
    EXPECT_TRUE(report.faultless()) << report.summary();
    EXPECT_EQ(report.heldAuthenticated, 1000);
    EXPECT_EQ(report.heldAtEnd, 1000);
    EXPECT_GT(report.responses, 0);
    EXPECT_GT(report.notificationTotal(), 0);
    EXPECT_GT(report.churnCycles, 0);
    EXPECT_GT(report.silentClosed, 0);
    EXPECT_GT(report.stuckClosed, 0);
    EXPECT_GT(report.garbageConnections, 0);
    EXPECT_GT(report.endlessConnections, 0);
    EXPECT_GT(report.midFrameConnections, 0);
    EXPECT_GT(report.midCommandConnections, 0);
    // Nothing a client did reached the manager link.
    EXPECT_EQ(stack.logCount("torvel connection reset"), 0u);
    EXPECT_EQ(stack.stat("hellos"), 1);
    EXPECT_EQ(stack.sanitizerReport(), "");
}

}  // namespace
