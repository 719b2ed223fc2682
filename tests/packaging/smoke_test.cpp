// Smoke test of a build: the daemon, the simulator and the command-line
// client together, over UDP and over a pseudo-terminal, one echoed command
// each. The cross build runs it under qemu-arm.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace testsupport;

namespace {

// Emulated programs start slowly; a native run takes a fraction of this.
constexpr std::chrono::seconds STARTUP_LIMIT{60};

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

class Smoke : public ::testing::TestWithParam<const char*> {
  protected:
    // Starts the simulator on the transport, then the daemon pointed at it.
    void startBoth() {
        const std::string sim = programPath("TETHRA_SIM", TETHRA_SIM);
        std::string port;
        if (std::string(GetParam()) == "udp") {
            port = std::to_string(freeUdpPort());
            simulator.start({sim, "--udp", port, "--no-stdin", "--quiet"});
        } else {
            port = dir.file("manager");
            simulator.start({sim, "--pty", "--link", port, "--no-stdin", "--quiet"});
        }
        ASSERT_TRUE(simulator.waitForOutput("ready", STARTUP_LIMIT)) << simulator.err();

        writeFile(dir.file("tethra.cfg"), "log-level=info\n");
        daemon.start(
            {programPath("TETHRA_BIN", TETHRA_BIN), "--config", dir.file("tethra.cfg"), "--port",
             port, "--listen", std::to_string(listenPort), "--log-file", dir.file("tethra.log")},
            dir.path());
        ASSERT_TRUE(
            waitUntil([&] { return tcpAccepts(listenPort) || !daemon.running(); }, STARTUP_LIMIT));
        ASSERT_TRUE(daemon.running()) << daemon.err() << readFile(dir.file("tethra.log"));
    }

    TempDir dir;
    const unsigned short listenPort = freeTcpPort();
    Process simulator;
    Process daemon;
};

TEST_P(Smoke, ClientCommandIsAnsweredThroughTheDaemon) {
    startBoth();
    if (HasFatalFailure()) {
        return;
    }
    // Type 0x21 is echoed by the simulator: the payload travels client ->
    // daemon -> manager and back.
    Process client({programPath("TETHRA_CLIENT", TETHRA_CLIENT), "--port",
                    std::to_string(listenPort), "send", "0x21", "c0ffee"});
    EXPECT_EQ(client.wait(STARTUP_LIMIT), 0) << client.err();
    EXPECT_EQ(client.out(), "code=0 data=c0ffee\n") << readFile(dir.file("tethra.log"));
}

INSTANTIATE_TEST_SUITE_P(Transports, Smoke, ::testing::Values("udp", "pty"));

}  // namespace
