#pragma once

// The real daemon connected to the real manager simulator over UDP or a
// pseudo-terminal, with what the fault tests and the long reset run need:
// control of the simulator, a probe that a client's commands work, and the
// daemon's use of descriptors, threads and memory.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "TestSupport.h"
#include "TethraClient.h"

namespace faults {

enum class Line { Udp, Pty };

constexpr uint8_t ECHO_COMMAND = 0x21;

// What the daemon holds, read from /proc.
struct Usage {
    int fds = -1;
    int threads = -1;
    long rssKb = -1;
};

inline Usage usageOf(pid_t pid) {
    Usage usage;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
        usage.fds = 0;
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.') {
                ++usage.fds;
            }
        }
        ::closedir(fds);
        --usage.fds;  // the descriptor opendir itself used
    }
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            usage.threads = std::stoi(line.substr(8));
        } else if (line.rfind("VmRSS:", 0) == 0) {
            usage.rssKb = std::stol(line.substr(6));
        }
    }
    return usage;
}

class FaultRig {
    static std::vector<std::string> simOptions(Line line, const std::string& linkPath,
                                               std::vector<std::string> extra) {
        std::vector<std::string> options;
        if (line == Line::Udp) {
            options = {"--udp", "0"};
        } else {
            options = {"--pty", "--link", linkPath};
        }
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

  public:
    explicit FaultRig(Line line, std::vector<std::string> simExtra = {},
                      std::vector<std::string> daemonExtra = {})
        : line(line),
          linkPath(dir.file("manager")),
          sim(simOptions(line, linkPath, std::move(simExtra))),
          listen(testsupport::freeTcpPort()) {
        std::vector<std::string> argv{testsupport::programPath("TETHRA_BIN", TETHRA_BIN),
                                      "--port",
                                      line == Line::Udp ? std::to_string(sim.udpPort) : linkPath,
                                      "--listen",
                                      std::to_string(listen),
                                      "--log-file",
                                      dir.file("tethra.log"),
                                      "--log-level",
                                      "info",
                                      "--read-timeout",
                                      "100"};
        argv.insert(argv.end(), daemonExtra.begin(), daemonExtra.end());
        daemon.start(argv, dir.path());
    }

    // A client connected and greeted, or nothing when the daemon does not
    // accept one now (no session with the manager).
    std::unique_ptr<tethra::Client> tryConnect(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        tethra::ClientOptions options;
        options.port = listen;
        options.timeout = timeout;
        try {
            return std::make_unique<tethra::Client>(options);
        } catch (const tethra::ClientError&) {
            return nullptr;
        }
    }

    // Waits for a client that the daemon accepts; throws after `limit`.
    std::unique_ptr<tethra::Client> connect(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_ptr<tethra::Client> client;
        testsupport::waitUntil([&] { return (client = tryConnect()) != nullptr; }, limit);
        if (!client) {
            throw std::runtime_error("the daemon accepted no client: " + log());
        }
        return client;
    }

    // True when `client` gets its echo back unchanged.
    static bool echoes(tethra::Client& client, const tethra::Bytes& payload) {
        try {
            const tethra::Response answer = client.command(ECHO_COMMAND, payload);
            return answer.code == 0 && answer.data == payload;
        } catch (const tethra::ClientError&) {
            return false;
        }
    }

    // True once a new client's command works, polled until `limit`.
    bool commandsWork(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testsupport::waitUntil(
            [&] {
                auto client = tryConnect(std::chrono::seconds(2));
                return client && echoes(*client, {0x5a, 0xa5});
            },
            limit);
    }

    // Stops the daemon and returns what a sanitizer reported on its standard
    // error (races, memory errors, undefined behaviour), or "".
    std::string stopDaemon() {
        daemon.stop();
        const std::string err = daemon.err();
        for (const char* mark : {"Sanitizer", "runtime error:"}) {
            const auto at = err.find(mark);
            if (at != std::string::npos) {
                const auto line = err.rfind('\n', at);
                return err.substr(line == std::string::npos ? 0 : line + 1);
            }
        }
        return "";
    }

    Usage usage() const { return usageOf(daemon.pid()); }
    std::string log() const { return testsupport::readFile(dir.file("tethra.log")); }
    // How often the daemon tore its connection down so far.
    std::size_t resets() const {
        const std::string text = log();
        std::size_t count = 0;
        for (auto at = text.find("torvel connection reset"); at != std::string::npos;
             at = text.find("torvel connection reset", at + 1)) {
            ++count;
        }
        return count;
    }

    const Line line;
    testsupport::TempDir dir;
    const std::string linkPath;
    linktest::SimProcess sim;
    const uint16_t listen;
    testsupport::Process daemon;
};

}  // namespace faults
