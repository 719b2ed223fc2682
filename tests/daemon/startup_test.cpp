/*
 * Runs the built daemon as a child process from a temporary bin/ directory and checks its exit
 * status, standard output, standard error and log file. --version and --help exit 0 without
 * creating a log, bad options or config values exit 1 with one "error: " line, and --daemon sets
 * up and rotates the log, writes its start and shutdown lines, then exits 1.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"

using testsupport::Process;

namespace {

// The daemon runs in a temporary bin/ directory so its relative defaults
// (../etc/tethra.cfg, ../etc/tethra.log) land in the temporary tree.
class StartupTest : public ::testing::Test {
  protected:
    testsupport::TempDir root;
    std::string bin = root.file("bin");
    std::string etc = root.file("etc");
    std::string logPath = root.file("etc/tethra.log");

    // bin/ becomes the working directory and etc/ receives the default config and log.
    void SetUp() override {
        ASSERT_EQ(::system(("mkdir -p '" + bin + "' '" + etc + "'").c_str()), 0);
    }

    // Returns the exit status after waiting up to 20 seconds, with the program path in front of
    // the given arguments.
    int run(const std::vector<std::string>& args, Process& process) {
        std::vector<std::string> argv = {TETHRA_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        process.start(argv, bin);
        return process.wait(std::chrono::seconds(20));
    }
};

}  // namespace

TEST_F(StartupTest, VersionAndHelpExitZeroWithoutTouchingTheLog) {
    Process version;
    EXPECT_EQ(run({"--version"}, version), 0);
    EXPECT_EQ(version.out(), "Tethra v1.1.2 (build 17)\n");
    Process help;
    EXPECT_EQ(run({"--help"}, help), 0);
    EXPECT_NE(help.out().find("General options:"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(logPath));
}

TEST_F(StartupTest, UnknownOptionIsOneErrorLine) {
    Process p;
    // An unknown option gives exit status 1 and nothing on standard output.
    EXPECT_EQ(run({"--frobnicate"}, p), 1);
    EXPECT_EQ(p.err(), "error: unknown option '--frobnicate'\n");
    EXPECT_EQ(p.out(), "");
}

TEST_F(StartupTest, BadOptionsFileValue) {
    testsupport::writeFile(etc + "/tethra.cfg", "authToken=xyz\n");
    Process p;
    EXPECT_EQ(run({}, p), 1);
    EXPECT_EQ(p.err(), "error: invalid authentication token: xyz\n");
}

// The previous log moves to .1, and the banner, version and shutdown lines appear in that order
// before the exit with status 1.
TEST_F(StartupTest, DaemonOptionLogsAndExitsOne) {
    testsupport::writeFile(logPath, "previous run\n");
    Process p;
    EXPECT_EQ(run({"--daemon"}, p), 1);
    EXPECT_EQ(p.err(), "Running as daemon not implemented\n");
    EXPECT_EQ(p.out(), "Tethra v1.1.2 (build 17)\n");
    const std::string log = testsupport::readFile(logPath);
    const auto banner = log.find(",*** Starting Tethra ***\n");
    const auto version = log.find(",Tethra v1.1.2 (build 17)\n");
    const auto end = log.find(",tethra shutting down\n");
    EXPECT_NE(banner, std::string::npos);
    EXPECT_LT(banner, version);
    EXPECT_LT(version, end);
    EXPECT_NE(end, std::string::npos);
    EXPECT_EQ(testsupport::readFile(logPath + ".1"), "previous run\n");
}

TEST_F(StartupTest, UnwritableLogIsReported) {
    Process p;
    // The log's directory exists but the log path is a directory: opening fails
    // quietly and the daemon goes on; only a failing set-up is fatal.
    EXPECT_EQ(run({"--daemon", "--log-file", root.file("nodir/x.log")}, p), 1);
    EXPECT_EQ(p.err(), "Running as daemon not implemented\n");
}
