// Resets the daemon's manager connection many times and checks after each
// cycle that a new client's commands work again. Reports the daemon's open
// descriptors, threads and resident memory at the start, every 100 cycles
// and at the end, and the time to reconnect.
//
//   reset_cycles --line pty|udp [--cycles N]
//
// pty: the device is unplugged (the simulator closes its pseudo-terminal)
// and returns after 200 ms; the time runs from its return. udp: the manager
// restarts; the time runs from the restart. Exit 1 when a cycle fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FaultRig.h"

using Clock = std::chrono::steady_clock;
using faults::FaultRig;
using faults::Line;

namespace {

constexpr int HANGUP_MS = 200;
constexpr int REPORT_EVERY = 100;

void report(const char* when, int cycle, const faults::Usage& usage) {
    std::printf("%-6s cycle %4d: fds %d threads %d rss %ld kB\n", when, cycle, usage.fds,
                usage.threads, usage.rssKb);
    std::fflush(stdout);
}

std::size_t ptyLines(const FaultRig& rig) {
    const std::string out = rig.sim.process.out();
    std::size_t count = 0;
    for (auto at = out.find("pty /dev/"); at != std::string::npos;
         at = out.find("pty /dev/", at + 1)) {
        ++count;
    }
    return count;
}

int usage() {
    std::fprintf(stderr, "usage: reset_cycles --line pty|udp [--cycles N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Line line = Line::Pty;
    int cycles = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--line" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value != "pty" && value != "udp") {
                return usage();
            }
            line = value == "pty" ? Line::Pty : Line::Udp;
        } else if (arg == "--cycles" && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }

    // No log rotation: cycles are told apart by the resets the log records.
    FaultRig rig(line, {"--quiet"}, {"--log-max-size", "0"});
    if (!rig.commandsWork()) {
        std::fprintf(stderr, "the daemon never took a command:\n%s", rig.log().c_str());
        return 1;
    }
    std::printf("%s, %d cycles\n", line == Line::Pty ? "pty hang-up" : "udp manager restart",
                cycles);
    const faults::Usage start = rig.usage();
    report("start", 0, start);

    std::vector<double> seconds;
    const std::string fault =
        line == Line::Pty ? "hangup " + std::to_string(HANGUP_MS) : std::string("restart");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const std::size_t resets = rig.resets();
        const std::size_t returns = ptyLines(rig);
        if (rig.sim.control(fault) != "ok") {
            std::fprintf(stderr, "cycle %d: the simulator refused '%s'\n", cycle, fault.c_str());
            return 1;
        }
        Clock::time_point from = Clock::now();
        if (line == Line::Pty) {
            if (!testsupport::waitUntil([&] { return ptyLines(rig) > returns; })) {
                std::fprintf(stderr, "cycle %d: the device did not come back\n", cycle);
                return 1;
            }
            from = Clock::now();
        }
        if (!testsupport::waitUntil([&] { return rig.resets() > resets; }) ||
            !rig.commandsWork(std::chrono::seconds(30))) {
            std::fprintf(stderr, "cycle %d: no reset or no working session\n%s", cycle,
                         rig.log().c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - from).count());
        if (cycle % REPORT_EVERY == 0 && cycle != cycles) {
            report("", cycle, rig.usage());
        }
    }
    // The last probe's connection closes asynchronously.
    testsupport::waitUntil([&] { return rig.usage().fds <= start.fds; }, std::chrono::seconds(2));
    report("end", cycles, rig.usage());

    std::sort(seconds.begin(), seconds.end());
    std::printf("reconnect: median %.2f s, max %.2f s, min %.2f s\n", seconds[seconds.size() / 2],
                seconds.back(), seconds.front());
    return 0;
}
