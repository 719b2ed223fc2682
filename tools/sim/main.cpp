// tethra-sim: a manager device for developing, testing and demonstrating
// tethra without hardware. See docs/simulator.md.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Simulator.h"

using tethrasim::Settings;
using tethrasim::Simulator;

namespace {

// Printed after every command-line error and, alone on standard output, for --help; the
// control-command list at its end names the text commands that Simulator::control takes at run
// time, which are also the form several options are turned into below.
const char* USAGE =
    "usage: tethra-sim (--udp PORT | --pty [--link PATH]) [options]\n"
    "  --udp PORT            serve UDP on 127.0.0.1:PORT (0: any free port)\n"
    "  --pty                 serve a new pseudo-terminal (HDLC framing)\n"
    "  --link PATH           pty: keep the symbolic link PATH pointing at it\n"
    "  --control-port PORT   take control commands on UDP 127.0.0.1:PORT (0: any)\n"
    "  --no-stdin            do not read control commands from standard input\n"
    "  --protocol-version N  version in the hello response (default 4)\n"
    "  --hello-code N        response code of the hello response (default 0)\n"
    "  --seq N               first sequence number of the manager (default 64)\n"
    "  --notify T:RATE[:u]   send notifications of type T, RATE per second\n"
    "                        (reliable unless :u); may be repeated\n"
    "  --all-subscribed      send them without waiting for a subscribe\n"
    "  --padding N           bytes after each notification's counter (0-250)\n"
    "  --repeat-ms MS        repeat an unacknowledged reliable one (default 500)\n"
    "  --delay [T:]MS        answer all commands, or those of type T, late\n"
    "  --code T:CODE         answer commands of type T with response code CODE\n"
    "  --drop T              never answer commands of type T\n"
    "  --silent              answer nothing, send nothing\n"
    "  --wrong-seq N         give the next N responses a wrong sequence number\n"
    "  --noise-period MS     inject noise and a corrupted frame every MS\n"
    "  --log FILE            log packets to FILE instead of standard error\n"
    "  --quiet               log no packets\n"
    "  --seed N              seed of the noise generator (default 1)\n"
    "  --help                this text\n"
    "Control commands (standard input, or one per datagram on the control port):\n"
    "  stats, restart, silent on|off, delay [T] MS, code T CODE, drop T, undrop T,\n"
    "  notify T RATE [r|u], burst T COUNT [r|u], padding N, repeat MS, noise N,\n"
    "  corrupt N, noise-period MS, wrongseq N, hangup MS, quiet on|off, quit\n";

// Reports a bad command line on standard error, followed by the usage text, and exits with status
// 2, which keeps it apart from status 1, returned when the simulator itself throws.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "tethra-sim: " << message << "\n" << USAGE;
    std::exit(2);
}

// Parses a whole option value as an integer in [min, max]; base 0 lets strtol read decimal, 0x hex
// and leading-zero octal, so "--seq 64", "--seq 0x40" and "--seq 0100" all give 64.
long number(const char* text, long min, long max, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    // Rejects an empty value, any trailing text ("500ms" leaves end pointing at "m") and anything
    // outside the range, so no option is ever set from a partly read value.
    if (!*text || *end || value < min || value > max) {
        fail(std::string("bad value for --") + option + ": " + text);
    }
    return value;
}

// "A:B:C" -> {"A", "B", "C"}
std::vector<std::string> fields(const std::string& text) {
    // Starts with one empty field so the result is never empty: "" gives {""}, "5" gives {"5"} and
    // "a::b" gives {"a", "", "b"}; callers can therefore read f[0] without a size check.
    std::vector<std::string> out(1);
    for (const char c : text) {
        if (c == ':') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Codes start at 256 so none can equal a short-option character; with the empty short-option
    // string below, only long options are accepted.
    enum {
        UDP = 256,
        PTY,
        LINK,
        CONTROL_PORT,
        NO_STDIN,
        PROTOCOL_VERSION,
        HELLO_CODE,
        SEQ,
        NOTIFY,
        ALL_SUBSCRIBED,
        PADDING,
        REPEAT_MS,
        DELAY,
        CODE,
        DROP,
        SILENT,
        WRONG_SEQ,
        NOISE_PERIOD,
        LOG,
        QUIET,
        SEED,
        HELP
    };
    // getopt_long needs the all-zero entry to find the end of the table; each entry makes it
    // return its enum code.
    static const option options[] = {
        {"udp", required_argument, nullptr, UDP},
        {"pty", no_argument, nullptr, PTY},
        {"link", required_argument, nullptr, LINK},
        {"control-port", required_argument, nullptr, CONTROL_PORT},
        {"no-stdin", no_argument, nullptr, NO_STDIN},
        {"protocol-version", required_argument, nullptr, PROTOCOL_VERSION},
        {"hello-code", required_argument, nullptr, HELLO_CODE},
        {"seq", required_argument, nullptr, SEQ},
        {"notify", required_argument, nullptr, NOTIFY},
        {"all-subscribed", no_argument, nullptr, ALL_SUBSCRIBED},
        {"padding", required_argument, nullptr, PADDING},
        {"repeat-ms", required_argument, nullptr, REPEAT_MS},
        {"delay", required_argument, nullptr, DELAY},
        {"code", required_argument, nullptr, CODE},
        {"drop", required_argument, nullptr, DROP},
        {"silent", no_argument, nullptr, SILENT},
        {"wrong-seq", required_argument, nullptr, WRONG_SEQ},
        {"noise-period", required_argument, nullptr, NOISE_PERIOD},
        {"log", required_argument, nullptr, LOG},
        {"quiet", no_argument, nullptr, QUIET},
        {"seed", required_argument, nullptr, SEED},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };

    Settings settings;
    // Set by either transport option; giving both sets pty and udpPort together, and nothing here
    // rejects that.
    bool haveTransport = false;
    // Options that are also control commands are replayed as such once the
    // simulator exists, so both take the same checks.
    std::vector<std::string> commands;
    int opt;
    // An unknown option or a missing required argument comes back as '?' and ends in the default
    // case.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
            case UDP:
                settings.udpPort = static_cast<uint16_t>(number(optarg, 0, 65535, "udp"));
                haveTransport = true;
                break;
            case PTY:
                settings.pty = true;
                haveTransport = true;
                break;
            case LINK:
                settings.linkPath = optarg;
                break;
            case CONTROL_PORT:
                settings.controlPort = static_cast<int>(number(optarg, 0, 65535, "control-port"));
                break;
            case NO_STDIN:
                settings.readStdin = false;
                break;
            case PROTOCOL_VERSION:
                settings.version = static_cast<uint8_t>(number(optarg, 0, 255, "protocol-version"));
                break;
            case HELLO_CODE:
                settings.helloCode = static_cast<uint8_t>(number(optarg, 0, 255, "hello-code"));
                break;
            case SEQ:
                settings.initialSeq = static_cast<uint8_t>(number(optarg, 0, 255, "seq"));
                break;
            // "--notify 5:10:u" becomes "notify 5 10 u"; only the number of fields is checked
            // here, while their values are checked when the command is replayed.
            case NOTIFY: {
                const auto f = fields(optarg);
                if (f.size() < 2 || f.size() > 3) {
                    fail(std::string("bad value for --notify: ") + optarg);
                }
                commands.push_back("notify " + f[0] + " " + f[1] +
                                   (f.size() == 3 ? " " + f[2] : ""));
                break;
            }
            case ALL_SUBSCRIBED:
                settings.allSubscribed = true;
                break;
            case PADDING:
                commands.push_back(std::string("padding ") + optarg);
                break;
            case REPEAT_MS:
                commands.push_back(std::string("repeat ") + optarg);
                break;
            // "--delay 200" becomes "delay 200", for every type, and "--delay 7:200" becomes
            // "delay 7 200"; fields after the second are dropped without notice.
            case DELAY: {
                const auto f = fields(optarg);
                commands.push_back("delay " + f[0] + (f.size() > 1 ? " " + f[1] : ""));
                break;
            }
            case CODE: {
                const auto f = fields(optarg);
                // "--code 7" with no code becomes "code 7", which is left for control to accept or
                // reject.
                commands.push_back("code " + f[0] + (f.size() > 1 ? " " + f[1] : ""));
                break;
            }
            case DROP:
                commands.push_back(std::string("drop ") + optarg);
                break;
            case SILENT:
                commands.push_back("silent on");
                break;
            case WRONG_SEQ:
                commands.push_back(std::string("wrongseq ") + optarg);
                break;
            case NOISE_PERIOD:
                commands.push_back(std::string("noise-period ") + optarg);
                break;
            case LOG:
                settings.logFile = optarg;
                break;
            case QUIET:
                settings.quiet = true;
                break;
            case SEED:
                settings.seed = static_cast<unsigned>(number(optarg, 0, 0x7FFFFFFF, "seed"));
                break;
            // Returns before the transport check, so --help needs no other option.
            case HELP:
                std::cout << USAGE;
                return 0;
            default:
                fail("unknown option");
        }
    }
    // getopt_long moves options ahead of other arguments, so after the loop optind points at the
    // first argument that is not an option, if any.
    if (optind < argc) {
        fail(std::string("unexpected argument: ") + argv[optind]);
    }
    if (!haveTransport) {
        fail("give --udp PORT or --pty");
    }
    // Checked after all options are read, so --link may come before or after --pty.
    if (!settings.linkPath.empty() && !settings.pty) {
        fail("--link needs --pty");
    }

    // The constructor, open and run may throw; any std::exception is reported with status 1.
    try {
        Simulator simulator(settings);
        // Collected commands are replayed in the order they were given on the command line, before
        // open(), so their settings are already in place when the transport and control inputs
        // exist and the first packet can be sent.
        for (const auto& command : commands) {
            const std::string answer = simulator.control(command);
            // Any answer not starting with "ok" ends the program through fail, which calls
            // std::exit, so the simulator's destructor does not run.
            if (answer.compare(0, 2, "ok") != 0) {
                fail("option '" + command + "': " + answer);
            }
        }
        // open() only follows a full replay, so a rejected option never opens a transport or
        // prints its address.
        simulator.open();
        simulator.run();
    } catch (const std::exception& e) {
        std::cerr << "tethra-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
