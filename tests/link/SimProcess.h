/*
 * Starts tethra-sim with a control port plus the test's own options and blocks until its output
 * says ready. It then reads the UDP and control ports the child printed. Each command is one
 * datagram to the control port on loopback, and one datagram comes back as the answer. stat sends
 * "stats" and pulls a single counter out of the answer.
 */
#pragma once

// A tethra-sim child process with its control port, for the link's
// integration tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace linktest {

class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> options) {
        std::vector<std::string> argv{testsupport::programPath("TETHRA_SIM", TETHRA_SIM),
                                      "--control-port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        process.start(argv);
        // If the child never reports ready, construction throws with its stderr text, so no test
        // runs against a simulator that did not start.
        if (!process.waitForOutput("ready")) {
            throw std::runtime_error("tethra-sim did not start: " + process.err());
        }
        const std::string out = process.out();
        udpPort = static_cast<uint16_t>(numberAfter(out, "udp 127.0.0.1 "));
        controlPort = static_cast<uint16_t>(numberAfter(out, "control 127.0.0.1 "));
        controlFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // With a five-second receive limit, a command the simulator ignores makes recv fail, and
        // control then returns "(no answer)" instead of blocking the test.
        timeval limit{5, 0};
        ::setsockopt(controlFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~SimProcess() {
        ::close(controlFd);
        process.stop();
    }
    // Copies are deleted because the object owns both the socket and the child process, and two
    // destructors would close and stop them twice.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Sends one control command and returns the answer.
    std::string control(const std::string& command) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(controlPort);
        ::sendto(controlFd, command.data(), command.size(), 0,
                 reinterpret_cast<sockaddr*>(&address), sizeof address);
        char answer[1024];
        const ssize_t n = ::recv(controlFd, answer, sizeof answer, 0);
        // A reply longer than the 1024-byte buffer comes back cut to that size.
        return n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : "(no answer)";
    }
    // One counter of the "stats" answer, -1 when missing.
    long stat(const std::string& name) { return numberAfter(control("stats"), " " + name + "="); }

    // The decimal number that follows `prefix` in `text`, -1 when there is none.
    static long numberAfter(const std::string& text, const std::string& prefix) {
        const auto at = text.find(prefix);
        if (at == std::string::npos) {
            return -1;
        }
        const auto start = at + prefix.size();
        const auto end = text.find_first_not_of("0123456789", start);
        const std::string digits = text.substr(start, end - start);
        return digits.empty() ? -1 : std::stol(digits);
    }

    testsupport::Process process;
    uint16_t udpPort = 0;
    uint16_t controlPort = 0;

  private:
    int controlFd = -1;
};

}  // namespace linktest
