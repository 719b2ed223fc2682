// The router's start-up script with the real daemon and the simulator over
// UDP: start, status, restart and stop on an installation root of its own,
// under Debian's sh and under busybox ash with only busybox's applets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>

#include "TestSupport.h"

using namespace testsupport;

namespace {

// The script's path comes from TETHRA_INIT in the environment when that is set and not empty, else
// from the path built in.
std::string initScript() {
    return programPath("TETHRA_INIT", TETHRA_INIT);
}

// Whether process `pid` runs and has not ended (a zombie has ended).
bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The state letter follows the last ") " because the program name inside the parentheses may
    // itself hold spaces or parentheses. 'Z' is a zombie and 'X' a dead process. A pid with no
    // /proc entry already gives false at the getline.
    const auto close = line.rfind(") ");
    return close != std::string::npos && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::string programOf(pid_t pid) {
    char buffer[PATH_MAX];
    // readlink does not end the text with a null byte, so the string is built from the returned
    // length. A process that is gone or unreadable gives an empty string, which never equals the
    // daemon's path.
    const ssize_t length =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
}

// True once something listens on the loopback port. A refused connection means the daemon has not
// opened its listening socket yet.
bool tcpAccepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// status is the script's exit code, or -1 when it did not end within its time-out. out and err are
// its captured standard output and error.
struct InitResult {
    int status;
    std::string out;
    std::string err;
};

// The suite runs once with the system's /bin/sh and once with busybox's sh. Each test gets its own
// root, daemon copy, simulator and ports, all set up before the script first runs.
class InitScript : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "busybox") {
            const std::string busybox =
                fileExists("/usr/bin/busybox") ? "/usr/bin/busybox" : "/bin/busybox";
            if (!fileExists(busybox)) {
                GTEST_SKIP() << "no busybox";
            }
            // busybox --install -s makes one symlink per applet in this directory. With PATH set
            // to it alone, the script can call no program that busybox lacks.
            const std::string applets = root.file("busybox");
            ASSERT_EQ(::mkdir(applets.c_str(), 0755), 0);
            Process install({busybox, "--install", "-s", applets});
            ASSERT_EQ(install.wait(), 0) << install.err();
            shell = applets + "/sh";
            path = applets;
        }
        const std::string bin = root.file("bin");
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(root.file("etc").c_str(), 0755), 0);
        // A copy, so that the script's "is this our daemon" check sees the
        // installation's own program.
        writeFile(daemon, readFile(programPath("TETHRA_BIN", TETHRA_BIN)));
        ASSERT_EQ(::chmod(daemon.c_str(), 0755), 0);
        // This logger script appends its arguments as one line to root/syslog, so a test can read
        // what the init script sent to the system log.
        writeFile(root.file("logger"),
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + root.file("syslog") + "'\n");
        ASSERT_EQ(::chmod(root.file("logger").c_str(), 0755), 0);

        // The simulator answers on this UDP port, and tethra.local.cfg points the daemon at it.
        // The settings file gives the TCP port the daemon must listen on, plus the log level.
        const unsigned short udpPort = freeUdpPort();
        sim.start({programPath("TETHRA_SIM", TETHRA_SIM), "--udp", std::to_string(udpPort),
                   "--no-stdin", "--quiet"});
        ASSERT_TRUE(sim.waitForOutput("ready")) << sim.err();
        writeFile(root.file("etc/settings"),
                  "TETHRA_LISTEN=" + std::to_string(listenPort) + "\nTETHRA_LOG_LEVEL=2\n");
        writeFile(root.file("etc/tethra.local.cfg"), "port=" + std::to_string(udpPort) + "\n");
    }

    // Stops the daemon through the script first. If a pid is still left in the file, it is killed
    // by hand, but only when /proc shows it runs this installation's daemon copy, so an unrelated
    // process that reused the pid is spared.
    void TearDown() override {
        run("stop");
        // Whatever a failed test left behind.
        const pid_t pid = pidFromFile();
        if (pid > 0 && programOf(pid) == daemon) {
            ::kill(pid, SIGKILL);
        }
    }

    // Only these variables are added to the inherited environment: PATH, the installation root,
    // systemd switched off and the logger. The run is given up to 30 s.
    InitResult run(const std::string& command) {
        Process init({shell, initScript(), command}, "",
                     {"PATH=" + path, "TETHRA_ROOT=" + root.path(), "TETHRA_SYSTEMD=0",
                      "TETHRA_LOGGER=" + root.file("logger")});
        const int status = init.wait(std::chrono::seconds(30));
        return {status, init.out(), init.err()};
    }

    pid_t pidFromFile() const {
        if (!fileExists(root.file("etc/tethra.pid"))) {
            return -1;
        }
        // atol reads the leading digits, so a file without any yields 0. Callers test for pid > 0,
        // so 0 counts as no daemon.
        return static_cast<pid_t>(std::atol(readFile(root.file("etc/tethra.pid")).c_str()));
    }

    // root must stay declared before daemon, because daemon's initialiser calls root.file and
    // members are built in declaration order.
    TempDir root;
    std::string shell = "/bin/sh";
    std::string path = "/usr/bin:/bin";
    const std::string daemon = root.file("bin/tethra");
    // The port is chosen when the fixture is built, so it is only likely, not certain, to be free
    // when the daemon binds it.
    const unsigned short listenPort = freeTcpPort();
    Process sim;
};

TEST_P(InitScript, StartsStatusRestartsAndStopsTheDaemon) {
    const InitResult start = run("start");
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    const pid_t first = pidFromFile();
    ASSERT_GT(first, 0);
    // The pid file must name a process that runs the installation's copy, not the build's own
    // binary.
    EXPECT_EQ(programOf(first), daemon);
    // The settings reached the daemon: it listens on the configured port once
    // the simulator has answered.
    EXPECT_TRUE(waitUntil([&] { return tcpAccepts(listenPort); }))
        << readFile(root.file("etc/tethra.log"));
    const std::string log = readFile(root.file("etc/tethra.log"));
    EXPECT_NE(log.find("*** Starting Tethra ***"), std::string::npos) << log;

    InitResult status = run("status");
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "tethra is running (pid " + std::to_string(first) + ")\n");

    // A start on a running daemon must exit 0 and leave the pid file unchanged.
    const InitResult again = run("start");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(pidFromFile(), first) << "a second start must not start a second daemon";

    const InitResult restart = run("restart");
    ASSERT_EQ(restart.status, 0) << restart.out << restart.err;
    const pid_t second = pidFromFile();
    // After a restart the pid file names a new process and the old one has ended.
    EXPECT_NE(second, first);
    EXPECT_FALSE(processRuns(first));
    EXPECT_TRUE(processRuns(second));
    EXPECT_TRUE(waitUntil([&] { return tcpAccepts(listenPort); }));
    // The log was rotated by the new start.
    EXPECT_TRUE(fileExists(root.file("etc/tethra.log.1")));

    const InitResult stop = run("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(processRuns(second));
    EXPECT_FALSE(fileExists(root.file("etc/tethra.pid")));
    status = run("status");
    // With the daemon stopped, status exits 3.
    EXPECT_EQ(status.status, 3) << status.out;
    EXPECT_EQ(run("stop").status, 0) << "stopping a stopped daemon is no error";
}

TEST_P(InitScript, StopLeavesAProcessThatIsNotOurDaemonAlone) {
    // The pid of a foreign process is written to the pid file. Status must then exit 1, and stop
    // must remove the file without signalling the process.
    Process other({"/bin/sleep", "30"});
    writeFile(root.file("etc/tethra.pid"), std::to_string(other.pid()) + "\n");

    const InitResult status = run("status");
    EXPECT_EQ(status.status, 1) << status.out;
    const InitResult stop = run("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(other.running());
    EXPECT_FALSE(fileExists(root.file("etc/tethra.pid")));

    // The pid file now holds text that is not a plain number. Stop must still exit 0 and the
    // foreign process must keep running.
    writeFile(root.file("etc/tethra.pid"), "12ab; kill 1\n");
    EXPECT_EQ(run("stop").status, 0);
    EXPECT_TRUE(other.running());
}

TEST_P(InitScript, ADaemonThatEndsAtOnceFailsTheStart) {
    // The daemon rejects this option and ends at once. The start must then exit 1, pass the
    // daemon's message to both standard error and the logger, and leave no pid file.
    writeFile(root.file("etc/tethra.local.cfg"), "no-such-option=1\n");
    const InitResult start = run("start");
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("unknown option 'no-such-option'"), std::string::npos) << start.err;
    EXPECT_NE(readFile(root.file("syslog")).find("unknown option 'no-such-option'"),
              std::string::npos);
    EXPECT_FALSE(fileExists(root.file("etc/tethra.pid")));
}

TEST_P(InitScript, TheDaemonKeepsNoDescriptorOfItsCaller) {
    // The settings page runs the script with a copy of its response pipe
    // open under a low number; a daemon that kept it would hold the web
    // server's response open for as long as it runs.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    int inherited = -1;
    // The first closed descriptor from 3 to 9 receives a copy of the pipe's write end.
    // Process::start does not close it, so the script and everything it starts inherit it.
    for (int fd = 3; fd <= 9 && inherited < 0; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            inherited = ::dup2(ends[1], fd);
        }
    }
    ::close(ends[1]);
    if (inherited < 0) {
        ::close(ends[0]);
        GTEST_SKIP() << "no free descriptor below 10";
    }
    const InitResult start = run("start");
    ::close(inherited);
    ASSERT_EQ(start.status, 0) << start.err;
    // Once the test's own copies are closed, a non-blocking read returns 0 only when no process
    // holds the write end. While the daemon still keeps it, read fails with EAGAIN and waitUntil
    // keeps polling for up to 10 s.
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    EXPECT_TRUE(waitUntil([&] {
        char byte;
        return ::read(ends[0], &byte, 1) == 0;  // end of file: no writer left
    }));
    ::close(ends[0]);
}

// "sh" keeps the fixture's defaults. "busybox" makes SetUp switch shell and PATH, or skip the test
// when busybox is absent.
INSTANTIATE_TEST_SUITE_P(Shells, InitScript, ::testing::Values("sh", "busybox"));

}  // namespace
