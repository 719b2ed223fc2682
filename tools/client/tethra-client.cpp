// tethra-client: talks to the Tethra daemon from the command line.

#include <boost/program_options.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "TethraClient.h"

namespace po = boost::program_options;

namespace {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_CONNECT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_HELLO_REFUSED = 3;
constexpr int EXIT_TIMEOUT = 4;
constexpr int EXIT_CONNECTION_LOST = 5;

const char* const PROGRAM = "tethra-client";

const char* const USAGE =
    "Usage: tethra-client [options] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  info                           the daemon's version and protocol version\n"
    "  send TYPE [HEX-PAYLOAD]        send one manager command (TYPE 21-255),\n"
    "                                 print its response code and data\n"
    "  subscribe FILTER [UNRELIABLE]  subscribe to the notification types whose\n"
    "                                 bits are set in FILTER, print the response\n"
    "  watch [FILTER]                 subscribe (default: every type) and print\n"
    "                                 each notification as one line\n"
    "\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n"
    "\n"
    "Exit status: 0 success, 1 no connection, 2 usage error, 3 hello refused,\n"
    "4 no answer within the time-out, 5 connection lost.\n"
    "\n"
    "Options";

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

unsigned long parseNumber(const std::string& text, unsigned long max, const std::string& what) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= max && text[0] != '-') {
            return value;
        }
    } catch (const std::exception&) {
        // reported below
    }
    throw UsageError("invalid " + what + ": " + text);
}

tethra::Bytes parseHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ' ' && c != ':' && c != '-') {
            throw UsageError("invalid hex payload: " + text);
        }
    }
    if (digits.size() % 2 != 0) {
        throw UsageError("hex payload has an odd number of digits: " + text);
    }
    tethra::Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string hex(const tethra::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

tethra::Token tokenFrom(const std::string& text, const std::string& source) {
    tethra::Token token{};
    std::string trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
        trimmed.pop_back();
    }
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
        trimmed.erase(trimmed.begin());
    }
    if (!tethra::parseToken(trimmed, token)) {
        throw UsageError("invalid token in " + source);
    }
    return token;
}

void printResponse(const tethra::Response& response, bool json) {
    if (json) {
        std::cout << "{\"type\":" << int(response.type) << ",\"code\":" << int(response.code)
                  << ",\"data\":\"" << hex(response.data) << "\"}" << std::endl;
    } else {
        std::cout << "code=" << int(response.code) << " data=" << hex(response.data) << std::endl;
    }
}

int run(int argc, char** argv) {
    std::string host;
    unsigned port = 0;
    std::string tokenText;
    std::string tokenFile;
    long timeoutMs = 0;
    unsigned long count = 0;
    std::vector<std::string> words;

    po::options_description visible(USAGE);
    visible.add_options()                                                               //
        ("help,h", "show this help")                                                    //
        ("host", po::value(&host)->default_value("127.0.0.1"), "daemon host")           //
        ("port", po::value(&port)->default_value(tethra::DEFAULT_PORT), "daemon port")  //
        ("token", po::value(&tokenText),
         "authentication token in hex (default: $TETHRA_TOKEN, else the built-in token)")  //
        ("token-file", po::value(&tokenFile), "read the token from this file")             //
        ("timeout", po::value(&timeoutMs)->default_value(5000),
         "milliseconds to wait for a connection and for each answer")  //
        ("json", "print JSON lines")                                   //
        ("count", po::value(&count)->default_value(0),
         "watch: stop after this many notifications (0: never)");
    po::options_description hidden;
    hidden.add_options()("words", po::value(&words));
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("words", -1);

    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(),
                  values);
        po::notify(values);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    if (values.count("help")) {
        std::cout << visible << std::endl;
        return EXIT_OK;
    }
    if (words.empty()) {
        throw UsageError("no command given (see --help)");
    }
    if (port == 0 || port > 65535) {
        throw UsageError("invalid port: " + std::to_string(port));
    }
    if (timeoutMs <= 0) {
        throw UsageError("the time-out must be positive");
    }
    const bool json = values.count("json") != 0;

    tethra::ClientOptions options;
    options.host = host;
    options.port = static_cast<uint16_t>(port);
    options.timeout = std::chrono::milliseconds(timeoutMs);
    if (values.count("token")) {
        options.token = tokenFrom(tokenText, "--token");
    } else if (values.count("token-file")) {
        std::ifstream in(tokenFile);
        if (!in) {
            throw UsageError("cannot read token file " + tokenFile);
        }
        std::stringstream content;
        content << in.rdbuf();
        options.token = tokenFrom(content.str(), tokenFile);
    } else if (const char* fromEnvironment = std::getenv("TETHRA_TOKEN")) {
        options.token = tokenFrom(fromEnvironment, "TETHRA_TOKEN");
    }

    const std::string& command = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    auto arguments = [&](std::size_t min, std::size_t max) {
        if (args.size() < min || args.size() > max) {
            throw UsageError("wrong number of arguments for " + command);
        }
    };

    if (command == "info") {
        arguments(0, 0);
        tethra::Client client(options);
        const tethra::Info info = client.info();
        if (json) {
            std::cout << "{\"protocol\":" << int(info.protocolVersion) << ",\"version\":\""
                      << int(info.major) << "." << int(info.minor) << "." << int(info.patch)
                      << "\",\"build\":" << info.build << "}" << std::endl;
        } else {
            std::cout << "protocol " << int(info.protocolVersion) << ", tethra " << int(info.major)
                      << "." << int(info.minor) << "." << int(info.patch) << " (build "
                      << info.build << ")" << std::endl;
        }
        return EXIT_OK;
    }
    if (command == "send") {
        arguments(1, 2);
        const auto type = static_cast<uint8_t>(parseNumber(args[0], 255, "type"));
        if (type <= 20) {
            throw UsageError("a manager command type is 21 to 255");
        }
        const tethra::Bytes payload = args.size() > 1 ? parseHex(args[1]) : tethra::Bytes();
        tethra::Client client(options);
        printResponse(client.command(type, payload), json);
        return EXIT_OK;
    }
    if (command == "subscribe") {
        arguments(1, 2);
        const auto filter = static_cast<uint32_t>(parseNumber(args[0], 0xFFFFFFFFul, "filter"));
        const auto unreliable =
            args.size() > 1 ? static_cast<uint32_t>(parseNumber(args[1], 0xFFFFFFFFul, "mask"))
                            : 0u;
        tethra::Client client(options);
        printResponse(client.subscribe(filter, unreliable), json);
        return EXIT_OK;
    }
    if (command == "watch") {
        arguments(0, 1);
        const auto filter =
            args.empty() ? 0xFFFFFFFFu
                         : static_cast<uint32_t>(parseNumber(args[0], 0xFFFFFFFFul, "filter"));
        tethra::Client client(options);
        const tethra::Response subscribed = client.subscribe(filter);
        if (subscribed.code != 0) {
            std::cerr << PROGRAM << ": subscribe answered with code " << int(subscribed.code)
                      << std::endl;
        }
        for (unsigned long seen = 0; count == 0 || seen < count;) {
            const auto notification = client.nextNotification(std::chrono::seconds(1));
            if (!notification) {
                continue;
            }
            ++seen;
            if (json) {
                std::cout << "{\"type\":" << int(notification->type) << ",\"data\":\""
                          << hex(notification->data) << "\"}" << std::endl;
            } else {
                std::cout << "type=" << int(notification->type)
                          << " data=" << hex(notification->data) << std::endl;
            }
        }
        return EXIT_OK;
    }
    throw UsageError("unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << PROGRAM << ": " << e.what() << std::endl;
        return EXIT_USAGE;
    } catch (const tethra::ClientError& e) {
        std::cerr << PROGRAM << ": " << e.what() << std::endl;
        switch (e.kind()) {
            case tethra::ClientError::HelloRefused:
                return EXIT_HELLO_REFUSED;
            case tethra::ClientError::Timeout:
                return EXIT_TIMEOUT;
            case tethra::ClientError::ConnectionLost:
                return EXIT_CONNECTION_LOST;
            case tethra::ClientError::ConnectFailed:
                break;
        }
        return EXIT_CONNECT_FAILED;
    } catch (const std::exception& e) {
        std::cerr << PROGRAM << ": " << e.what() << std::endl;
        return EXIT_CONNECT_FAILED;
    }
}
