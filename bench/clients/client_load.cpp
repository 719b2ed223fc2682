// Client faults and load against the real daemon and the real manager
// simulator: many clients authenticating at once and staying, well-behaved
// clients whose every response and notification is checked, and clients that
// never say hello, stop reading, send garbage or endless frames, disconnect
// mid-frame or mid-command, or connect and leave in a loop.
//
//   client_load [--seconds N] [--held N] [--good N] [--churn N] [--silent N]
//               [--stuck N] [--garbage N] [--endless N] [--mid-frame N]
//               [--mid-command N] [--rate N] [--busy-rate N] [--padding N]
//               [--transport udp|pty] [--tethra PATH] [--sim PATH] [--keep DIR]
//
// Prints one summary line; exit status 0 when nothing was lost, duplicated or
// refused and the daemon never reset, 1 otherwise, 2 on a usage error.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "ClientLoad.h"

using namespace clientload;

namespace {

const char* const USAGE =
    "usage: client_load [--seconds N] [--held N] [--good N] [--churn N] [--silent N]\n"
    "                   [--stuck N] [--garbage N] [--endless N] [--mid-frame N]\n"
    "                   [--mid-command N] [--rate N] [--busy-rate N] [--padding N]\n"
    "                   [--transport udp|pty] [--tethra PATH] [--sim PATH] [--keep DIR]\n";

long daemonFileLimit(pid_t pid) {
    rlimit limit{};
    return ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 ? static_cast<long>(limit.rlim_cur)
                                                               : -1;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions load;
    load.duration = std::chrono::seconds(60);
    load.held = 1000;
    load.good = 8;
    load.churn = 8;
    load.silent = 20;
    load.stuck = 3;
    load.garbage = 8;
    load.endless = 8;
    load.midFrame = 4;
    load.midCommand = 4;
    int rate = 20;
    int busyRate = 4000;
    int padding = 250;
    std::string transport = "udp";
    std::string tethra = TETHRA_BIN;
    std::string sim = TETHRA_SIM;
    std::string keep;

    std::map<std::string, int*> counts{{"--held", &load.held},
                                       {"--good", &load.good},
                                       {"--churn", &load.churn},
                                       {"--silent", &load.silent},
                                       {"--stuck", &load.stuck},
                                       {"--garbage", &load.garbage},
                                       {"--endless", &load.endless},
                                       {"--mid-frame", &load.midFrame},
                                       {"--mid-command", &load.midCommand},
                                       {"--rate", &rate},
                                       {"--busy-rate", &busyRate},
                                       {"--padding", &padding}};
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::cout << USAGE;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << USAGE;
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--seconds") {
            load.duration = std::chrono::seconds(std::atoi(value.c_str()));
        } else if (counts.count(option)) {
            *counts[option] = std::atoi(value.c_str());
        } else if (option == "--transport" && (value == "udp" || value == "pty")) {
            transport = value;
        } else if (option == "--tethra") {
            tethra = value;
        } else if (option == "--sim") {
            sim = value;
        } else if (option == "--keep") {
            keep = value;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }

    const long fileLimit = raiseFileLimit();
    char scratch[] = "/tmp/client_load.XXXXXX";
    StackOptions options;
    options.transport = transport == "udp" ? Transport::Udp : Transport::Pty;
    options.daemonPath = tethra;
    options.simPath = sim;
    options.workDir = keep.empty() ? ::mkdtemp(scratch) : keep;
    options.simArgs = loadSimArgs(load, rate, busyRate, padding);
    options.logLevel = "warning";

    auto stack = std::make_unique<Stack>(options);
    if (!stack->waitServing()) {
        std::cerr << "client_load: the daemon never served a client\n" << stack->daemonLog();
        return 1;
    }
    std::cout << "file limit: test " << fileLimit << ", daemon "
              << daemonFileLimit(stack->daemonPid()) << "; transport " << transport << "; "
              << load.duration.count() / 1000 << " s" << std::endl;
    const LoadReport report = runLoad(stack->port(), load);
    const std::size_t resets = stack->logCount("torvel connection reset");
    const long hellos = stack->stat("hellos");
    std::cout << report.summary() << "; daemon resets " << resets << ", manager hellos " << hellos
              << std::endl;
    const std::string sanitizer = stack->sanitizerReport();
    if (!sanitizer.empty()) {
        std::cout << sanitizer << "\n";
    }
    for (const auto& error : report.errors) {
        std::cout << "  " << error << "\n";
    }
    stack.reset();
    if (keep.empty()) {
        const std::string cleanup = "rm -rf '" + options.workDir + "'";
        if (std::system(cleanup.c_str()) != 0) {
            std::cerr << "client_load: could not remove " << options.workDir << "\n";
        }
    }
    return report.faultless() && resets == 0 && sanitizer.empty() ? 0 : 1;
}
