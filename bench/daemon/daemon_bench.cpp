// The daemon measured against tethra-sim over UDP, side by side with the
// direct route, and its serial path side by side with ser2net forwarding the
// simulator's pseudo-terminal to a TCP port. Prints one Markdown table.
//
//   tethra_daemon_bench --tethra PATH --sim PATH [--ser2net PATH]
//                       [--round-trips N] [--seconds S] [--parallel N]
//                       [--rates R1,R10,R100] [--parts udp,memory,serial]
//
// Everything runs on 127.0.0.1 with ports chosen by the kernel.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchClients.h"
#include "BenchProcess.h"

using namespace bench;

namespace {

// The notification type the fan-out streams use.
constexpr uint8_t STREAM_TYPE = 3;
// Round trips are measured in alternating blocks of this many, so that a
// burst of load from other processes hits both routes alike.
constexpr int BLOCK = 500;
constexpr double TARGET_ADDED_US = 100.0;
constexpr double TARGET_DELIVERIES = 100000.0;
constexpr long TARGET_RSS_KIB = 8 * 1024;
constexpr std::size_t IDLE_CLIENTS = 500;
// Trials of each fan-out case; the best is reported.
constexpr int FANOUT_TRIALS = 3;
// Notifications per second while round trips share the connection.
constexpr int MIXED_RATE = 1000;

// Starts, changes (or with 0 stops) the simulator's unreliable stream.
std::string notifyCommand(int rate) {
    return "notify " + std::to_string(STREAM_TYPE) + " " + std::to_string(rate) + " u";
}

struct Settings {
    std::string tethra;
    std::string sim;
    std::string ser2net;
    int roundTrips = 20000;
    double seconds = 2.0;
    std::size_t parallel = 8;
    // Notifications per second the simulator is asked for, with 1, 10 and
    // 100 clients: high enough to keep the daemon busy.
    std::vector<int> rates{40000, 15000, 2000};
    // Which groups of measurements run.
    bool udp = true;
    bool memory = true;
    bool serial = true;
};

struct Row {
    std::string what;
    std::string result;
    std::string target;
    std::string met;
};

std::vector<Row> table;

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string yesNo(bool met) {
    return met ? "yes" : "**no**";
}

struct Percentiles {
    double median = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Percentiles p;
    p.median = samples[samples.size() / 2];
    p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return p;
}

// Alternates blocks of round trips on two routes; returns microseconds.
void measureRoundTrips(int count, const std::function<void(uint8_t)>& first,
                       const std::function<void(uint8_t)>& second, std::vector<double>& a,
                       std::vector<double>& b) {
    uint8_t seq = 0;
    for (int i = 0; i < BLOCK; ++i) {  // warm up both
        first(seq++);
        second(seq++);
    }
    auto timeOne = [&](const std::function<void(uint8_t)>& route, std::vector<double>& out) {
        const auto start = Clock::now();
        route(seq++);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    };
    while (static_cast<int>(a.size()) < count) {
        for (int i = 0; i < BLOCK; ++i) {
            timeOne(first, a);
        }
        for (int i = 0; i < BLOCK; ++i) {
            timeOne(second, b);
        }
    }
}

// A temporary directory for logs, links and configuration, removed at exit.
class WorkDir {
  public:
    WorkDir() {
        char pattern[] = "/tmp/tethra-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;  // a leftover temporary directory is harmless
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

  private:
    std::string path;
};

class Sim {
  public:
    // `transport`: {"--udp", "0"} or {"--pty"}.
    Sim(const Settings& s, const WorkDir& dir, const std::string& name,
        const std::vector<std::string>& transport)
        : process(arguments(s, transport), dir.file(name + ".err")) {
        if (!process.waitForLine("ready", std::chrono::seconds(10))) {
            throw std::runtime_error("tethra-sim did not start: " + process.output());
        }
        const std::string& out = process.output();
        udpPort = static_cast<uint16_t>(numberAfter(out, "udp 127.0.0.1 "));
        const auto at = out.find("pty ");
        if (at != std::string::npos) {
            pty = out.substr(at + 4, out.find('\n', at) - at - 4);
        }
        control = std::make_unique<SimControl>(
            static_cast<uint16_t>(numberAfter(out, "control 127.0.0.1 ")));
    }

    std::string command(const std::string& text) { return control->ask(text); }
    long stat(const std::string& name) { return numberAfter(command("stats"), " " + name + "="); }

    ChildProcess process;
    uint16_t udpPort = 0;
    std::string pty;

  private:
    static std::vector<std::string> arguments(const Settings& s,
                                              const std::vector<std::string>& transport) {
        std::vector<std::string> argv{s.sim, "--quiet", "--no-stdin", "--control-port", "0"};
        argv.insert(argv.end(), transport.begin(), transport.end());
        return argv;
    }

    std::unique_ptr<SimControl> control;
};

// tethra at its default log level, on a link given as a UDP port or a device.
class Daemon {
  public:
    Daemon(const Settings& s, const WorkDir& dir, const std::string& name, const std::string& link)
        : listen(freeTcpPort()),
          process(arguments(s, dir, name, link, listen), dir.file(name + ".err")) {
        // Clients are accepted once the manager has answered the daemon's hello.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            try {
                DaemonClient probe(listen);
                return;
            } catch (const std::exception& e) {
                if (Clock::now() > deadline || !process.running()) {
                    throw std::runtime_error(std::string("tethra did not accept a client: ") +
                                             e.what());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    pid_t pid() const { return process.pid(); }

    uint16_t listen;

  private:
    static std::vector<std::string> arguments(const Settings& s, const WorkDir& dir,
                                              const std::string& name, const std::string& link,
                                              uint16_t listen) {
        // An empty options file, so no file in the working directory is read.
        const std::string config = dir.file(name + ".cfg");
        std::ofstream(config).flush();
        return {s.tethra,
                "--config",
                config,
                "--port",
                link,
                "--listen",
                std::to_string(listen),
                "--log-file",
                dir.file(name + ".log")};
    }

    ChildProcess process;
};

// CPU seconds the process uses while `work` runs.
double cpuDuring(pid_t pid, const std::function<void()>& work) {
    const double before = cpuSeconds(pid);
    work();
    return cpuSeconds(pid) - before;
}

void roundTripRows(const std::string& label, const std::string& otherLabel, Percentiles other,
                   Percentiles ours) {
    table.push_back({"Round trip, " + otherLabel,
                     format("median %.1f µs, p99 %.1f µs", other.median, other.p99), "", ""});
    table.push_back({"Round trip, " + label,
                     format("median %.1f µs, p99 %.1f µs", ours.median, ours.p99), "", ""});
}

void benchUdp(const Settings& s, const WorkDir& dir) {
    Sim direct(s, dir, "sim-direct", {"--udp", "0"});
    Sim sim(s, dir, "sim-udp", {"--udp", "0"});
    Daemon daemon(s, dir, "tethra-udp", std::to_string(sim.udpPort));
    const ByteVector payload(8, 0x5A);

    // Latency: the echo command straight to a simulator and through tethra.
    {
        DirectUdpClient udp(direct.udpPort);
        DaemonClient client(daemon.listen);
        ByteVector data;
        std::vector<double> straight;
        std::vector<double> through;
        measureRoundTrips(
            s.roundTrips, [&](uint8_t seq) { udp.echo(seq, payload); },
            [&](uint8_t) { client.command(ECHO_TYPE, payload, data); }, straight, through);
        const Percentiles a = percentiles(straight);
        const Percentiles b = percentiles(through);
        roundTripRows("through tethra (UDP link)", "straight to the simulator (UDP)", a, b);
        const double added = b.median - a.median;
        table.push_back({"Added by tethra",
                         format("median +%.1f µs; through/straight: median %.2f×, p99 %.2f×", added,
                                b.median / a.median, b.p99 / a.p99),
                         format("< %.0f µs at the median", TARGET_ADDED_US),
                         yesNo(added < TARGET_ADDED_US)});
    }

    // The same round trip while notifications flow to the same client: its
    // answers share the connection with them.
    {
        DaemonClient client(daemon.listen);
        ByteVector data;
        client.command(SUBSCRIBE_TYPE, subscribePayload(STREAM_TYPE), data);
        sim.command(notifyCommand(MIXED_RATE));
        std::vector<double> samples;
        for (int i = 0; i < s.roundTrips / 4 + BLOCK; ++i) {
            const auto start = Clock::now();
            client.command(ECHO_TYPE, payload, data);
            if (i >= BLOCK) {  // the first ones warm up
                samples.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        sim.command(notifyCommand(0));
        const Percentiles p = percentiles(samples);
        table.push_back(
            {format("Round trip through tethra, %.0f unreliable notifications/s to the same client",
                    MIXED_RATE),
             format("median %.1f µs, p99 %.1f µs", p.median, p.p99), "", ""});
    }

    // Commands per second: one client in a loop, then several with one
    // command outstanding each.
    {
        DaemonClient client(daemon.listen);
        ByteVector data;
        uint64_t count = 0;
        const double cpu = cpuDuring(daemon.pid(), [&] {
            const auto end = Clock::now() + std::chrono::duration<double>(s.seconds);
            while (Clock::now() < end) {
                client.command(ECHO_TYPE, payload, data);
                ++count;
            }
        });
        table.push_back({"Commands/s, 1 client", format("%.0f /s", count / s.seconds), "", ""});
        table.push_back({"Daemon CPU per command, 1 client",
                         format("%.1f µs", cpu * 1e6 / static_cast<double>(count)), "", ""});
    }
    {
        ClientSet clients(daemon.listen, s.parallel);
        uint64_t count = 0;
        const double cpu = cpuDuring(daemon.pid(), [&] {
            count = clients.commandFlood(std::chrono::duration<double>(s.seconds));
        });
        const std::string n = std::to_string(s.parallel);
        table.push_back({"Commands/s, " + n + " clients in parallel",
                         format("%.0f /s", count / s.seconds), "", ""});
        table.push_back({"Daemon CPU per command, " + n + " clients",
                         format("%.1f µs", cpu * 1e6 / static_cast<double>(count)), "", ""});
    }

    // Notification fan-out: unreliable notifications, counted at the clients,
    // and the daemon's CPU time per delivery in the same trial.
    const std::size_t fanouts[] = {1, 10, 100};
    for (std::size_t i = 0; i < 3; ++i) {
        ClientSet clients(daemon.listen, fanouts[i]);
        clients.subscribeAll(STREAM_TYPE);
        const int rate = s.rates[i];
        sim.command(notifyCommand(rate));
        clients.countNotifications(std::chrono::milliseconds(300));  // reach a steady state
        // The best of a few trials: other processes on the machine take the
        // daemon's CPU away at random, which only ever lowers a trial.
        uint64_t delivered = 0;
        long sent = 0;
        double cpu = 0;
        for (int trial = 0; trial < FANOUT_TRIALS; ++trial) {
            const long sentBefore = sim.stat("notifications");
            uint64_t count = 0;
            const double used = cpuDuring(daemon.pid(), [&] {
                count = clients.countNotifications(std::chrono::duration<double>(s.seconds));
            });
            if (count >= delivered) {
                delivered = count;
                sent = sim.stat("notifications") - sentBefore;
                cpu = used;
            }
        }
        sim.command(notifyCommand(0));
        clients.countNotifications(std::chrono::milliseconds(200));  // drain
        const double perSecond = static_cast<double>(delivered) / s.seconds;
        const bool last = i == 2;
        table.push_back(
            {"Notifications fanned out to " + std::to_string(fanouts[i]) +
                 (fanouts[i] == 1 ? " client" : " clients"),
             format("%.0f deliveries/s (simulator sent %.0f/s, %.0f%% delivered)", perSecond,
                    sent / s.seconds,
                    sent > 0 ? 100.0 * delivered / (static_cast<double>(sent) * fanouts[i]) : 0),
             last ? format("≥ %.0f deliveries/s", TARGET_DELIVERIES) : "",
             last ? yesNo(perSecond >= TARGET_DELIVERIES) : ""});
        table.push_back({"Daemon CPU per delivery, " + std::to_string(fanouts[i]) +
                             (fanouts[i] == 1 ? " client" : " clients"),
                         format("%.2f µs", cpu * 1e6 / std::max<double>(1, delivered)), "", ""});
    }
}

void benchMemory(const Settings& s, const WorkDir& dir) {
    Sim sim(s, dir, "sim-mem", {"--udp", "0"});
    Daemon daemon(s, dir, "tethra-mem", std::to_string(sim.udpPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let start-up settle
    const long idle = residentKiB(daemon.pid());
    ClientSet clients(daemon.listen, IDLE_CLIENTS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long loaded = residentKiB(daemon.pid());
    table.push_back({"Daemon resident memory, idle", format("%.0f KiB", idle), "", ""});
    table.push_back(
        {"Daemon resident memory, " + std::to_string(IDLE_CLIENTS) + " authenticated idle clients",
         format("%.0f KiB (%.1f KiB a client)", loaded,
                static_cast<double>(loaded - idle) / IDLE_CLIENTS),
         format("< %.0f MiB", TARGET_RSS_KIB / 1024.0), yesNo(loaded < TARGET_RSS_KIB)});
}

void benchSerial(const Settings& s, const WorkDir& dir) {
    // ser2net forwards one simulator's pseudo-terminal to a TCP port; tethra
    // owns another's. Both routes are measured in alternating blocks.
    Sim forwarded(s, dir, "sim-ser2net", {"--pty"});
    const uint16_t port = freeTcpPort();
    const std::string config = dir.file("ser2net.yaml");
    {
        std::ofstream out(config);
        out << "connection: &bench\n"
            << "  accepter: tcp,127.0.0.1," << port << "\n"
            << "  connector: serialdev," << forwarded.pty << ",115200n81,local\n"
            << "  options:\n"
            << "    chardelay: false\n"
            << "    kickolduser: true\n";
    }
    ChildProcess ser2net({s.ser2net, "-n", "-u", "-c", config, "-P", dir.file("ser2net.pid")},
                         dir.file("ser2net.err"));
    std::unique_ptr<HdlcTcpClient> forwardedClient;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!forwardedClient) {
        try {
            forwardedClient = std::make_unique<HdlcTcpClient>(port);
        } catch (const std::exception&) {
            if (Clock::now() > deadline || !ser2net.running()) {
                throw std::runtime_error("ser2net did not listen on its port");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Sim sim(s, dir, "sim-serial", {"--pty"});
    Daemon daemon(s, dir, "tethra-serial", sim.pty);
    DaemonClient client(daemon.listen);
    const ByteVector payload(8, 0x5A);
    ByteVector data;
    std::vector<double> viaSer2net;
    std::vector<double> viaTethra;
    measureRoundTrips(
        s.roundTrips / 2, [&](uint8_t seq) { forwardedClient->echo(seq, payload); },
        [&](uint8_t) { client.command(ECHO_TYPE, payload, data); }, viaSer2net, viaTethra);
    const Percentiles a = percentiles(viaSer2net);
    const Percentiles b = percentiles(viaTethra);
    roundTripRows("through tethra (serial link, pty)", "through ser2net (pty to TCP)", a, b);
    table.push_back({"tethra's serial route against ser2net",
                     format("median %.2f×, p99 %.2f×", b.median / a.median, b.p99 / a.p99),
                     "no slower at the median", yesNo(b.median <= a.median)});
}

void printTable() {
    std::cout << "| Measurement | Result | Target | Met |\n|---|---|---|---|\n";
    for (const Row& row : table) {
        std::cout << "| " << row.what << " | " << row.result << " | " << row.target << " | "
                  << row.met << " |\n";
    }
    std::cout.flush();
}

const char* USAGE =
    "usage: tethra_daemon_bench --tethra PATH --sim PATH [--ser2net PATH]\n"
    "         [--round-trips N] [--seconds S] [--parallel N] [--rates R1,R10,R100]\n"
    "         [--parts udp,memory,serial]\n";

Settings parseArguments(int argc, char* argv[]) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument(option);
        }
        const std::string value = argv[++i];
        if (option == "--tethra") {
            s.tethra = value;
        } else if (option == "--sim") {
            s.sim = value;
        } else if (option == "--ser2net") {
            s.ser2net = value;
        } else if (option == "--round-trips") {
            s.roundTrips = std::stoi(value);
        } else if (option == "--seconds") {
            s.seconds = std::stod(value);
        } else if (option == "--parallel") {
            s.parallel = static_cast<std::size_t>(std::stoul(value));
        } else if (option == "--parts") {
            s.udp = value.find("udp") != std::string::npos;
            s.memory = value.find("memory") != std::string::npos;
            s.serial = value.find("serial") != std::string::npos;
        } else if (option == "--rates") {
            std::istringstream in(value);
            std::string rate;
            s.rates.clear();
            while (std::getline(in, rate, ',')) {
                s.rates.push_back(std::stoi(rate));
            }
        } else {
            throw std::invalid_argument(option);
        }
    }
    if (s.tethra.empty() || s.sim.empty() || s.rates.size() != 3 || s.roundTrips < 2 * BLOCK ||
        s.seconds <= 0 || s.parallel == 0) {
        throw std::invalid_argument("missing or bad option");
    }
    return s;
}

}  // namespace

int main(int argc, char* argv[]) {
    Settings settings;
    try {
        settings = parseArguments(argc, argv);
    } catch (const std::exception&) {
        std::cerr << USAGE;
        return 2;
    }
    // 500 clients and the daemon's side of them need more descriptors than
    // some shells allow by default; the daemon inherits the limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        WorkDir dir;
        if (settings.udp) {
            benchUdp(settings, dir);
        }
        if (settings.memory) {
            benchMemory(settings, dir);
        }
        if (settings.serial && !settings.ser2net.empty()) {
            benchSerial(settings, dir);
        }
    } catch (const std::exception& e) {
        printTable();
        std::cerr << "tethra_daemon_bench: " << e.what() << std::endl;
        return 1;
    }
    printTable();
    return 0;
}
