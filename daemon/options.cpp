/*
 * Builds the daemon's configuration from the command line and an options file with
 * Boost.Program_options, and converts hex token text to bytes. The general options are bound
 * straight to Configuration fields and shared by both sources. A few options are bound to texts
 * that are converted after parsing, and flag options are read by their presence. parseOptions runs
 * in a fixed order: command line, working directory, options file, then the derived fields.
 */
#include "options.h"

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "log.h"
#include "version.h"

#ifndef TETHRA_DEFAULT_TOKEN
#error "TETHRA_DEFAULT_TOKEN must be defined by the build"
#endif

namespace po = boost::program_options;

namespace ArdoTethra {

Configuration config;

AuthToken Configuration::defaultToken() {
    // The literal's size counts its terminating NUL, hence the minus one; each character's code
    // becomes one token byte.
    static_assert(sizeof(TETHRA_DEFAULT_TOKEN) - 1 == 8, "the default token has 8 characters");
    AuthToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) {
        token[i] = static_cast<uint8_t>(TETHRA_DEFAULT_TOKEN[i]);
    }
    return token;
}

namespace {

constexpr unsigned HELP_LINE_LENGTH = 80;
constexpr unsigned HELP_DESCRIPTION_LENGTH = 40;

// Texts bound to options that the record holds in another form.
struct OptionTexts {
    std::string logLevel;
    std::string directory;
    std::string authToken;
};

// Each value's default is the record's current field, so the help text shows the built-in settings
// and a field that no source sets keeps its value.
po::options_description generalOptions(Configuration& record, OptionTexts& texts) {
    po::options_description general("General options", HELP_LINE_LENGTH, HELP_DESCRIPTION_LENGTH);
    // clang-format off
    general.add_options()
        ("port,p", po::value<std::string>(&record.port)->default_value(record.port), "Torvel port")
        ("listen,l", po::value<uint16_t>(&record.listen)->default_value(record.listen), "Listener port")
        ("accept-anyhost", "Accept connections from any host (instead of localhost only)")
        ("rts-delay,d", po::value<int32_t>(&record.rtsDelay)->default_value(record.rtsDelay), "RTS delay")
        ("torvel-timeout", po::value<int32_t>(&record.torvelTimeout)->default_value(record.torvelTimeout),
            "Torvel command timeout")
        ("torvel-retries", po::value<int32_t>(&record.torvelRetries)->default_value(record.torvelRetries),
            "Torvel command retries")
        ("read-timeout", po::value<int32_t>(&record.readTimeout)->default_value(record.readTimeout),
            "Low-level read operation timeout")
        ("flow-control", "Use RTS flow control")
        ("log-level", po::value<std::string>(&texts.logLevel), "Minimum level of messages to log")
        ("log-file", po::value<std::string>(&record.logFile)->default_value(record.logFile),
            "Path to log file relative to executable")
        ("log-num-backups", po::value<int32_t>(&record.logNumBackups)->default_value(record.logNumBackups),
            "Number of log file backups to keep")
        ("log-max-size", po::value<int32_t>(&record.logMaxSize)->default_value(record.logMaxSize),
            "Maximum log file size before files are rotated")
        ("daemon", "Run as daemon")
        ("service-name", po::value<std::string>(&record.serviceName)->default_value(record.serviceName),
            "Name of the service to register as when running as daemon on Windows");
    // clang-format on
    return general;
}

// Low 16 bits of the decimal number at the start of the text (atoi-style).
uint16_t leadingPortNumber(const std::string& text) {
    // strtoll stops at the first non-digit and gives 0 when there is none. For example, "9901"
    // gives 9901, "/dev/ttyS1" gives 0, "-1" gives 0xffff and "70000" gives 4464.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xffffu);
}

}  // namespace

bool parseOptions(Configuration& record, int argc, const char* const argv[], std::ostream& out) {
    OptionTexts texts;
    const po::options_description general = generalOptions(record, texts);

    po::options_description commandLine(HELP_LINE_LENGTH, HELP_DESCRIPTION_LENGTH);
    // clang-format off
    commandLine.add_options()
        ("version,v", "Print the version string")
        ("help", "Print this help message")
        ("config,c", po::value<std::string>(&record.configFile), "Path to the configuration file")
        ("directory", po::value<std::string>(&texts.directory), "Set the working directory");
    // clang-format on
    commandLine.add(general);

    po::options_description fileOnly(HELP_LINE_LENGTH, HELP_DESCRIPTION_LENGTH);
    // clang-format off
    fileOnly.add_options()
        ("authToken", po::value<std::string>(&texts.authToken), "Authentication token")
        ("baud", po::value<uint32_t>(&record.baud), "Torvel baud rate");
    // clang-format on
    po::options_description optionsFile(HELP_LINE_LENGTH, HELP_DESCRIPTION_LENGTH);
    // The file accepts authToken and baud besides the general options; the command line does not.
    optionsFile.add(fileOnly).add(general);

    po::variables_map values;
    try {
        // The command line is stored first, so for an option set in both places its value wins
        // over the file's.
        po::store(po::parse_command_line(argc, argv, commandLine), values);
    } catch (const po::unknown_option& e) {
        throw std::runtime_error("unknown option '" + e.get_option_name() + "'");
    }
    po::notify(values);

    if (values.count("help")) {
        out << commandLine << "\n";
        return true;
    }
    if (values.count("version")) {
        out << versionString() << "\n";
        return true;
    }

    // The directory is changed before the options file is opened, so a relative config path
    // resolves from the new directory.
    if (values.count("directory")) {
        boost::system::error_code error;
        boost::filesystem::current_path(texts.directory, error);
        if (error) {
            throw std::runtime_error(error.message());
        }
    }

    std::ifstream file(record.configFile);
    // A missing file at the default path is not an error; only a file named with --config must
    // open.
    if (!file) {
        if (values.count("config")) {
            throw std::runtime_error("can not open config file: " + record.configFile);
        }
    } else {
        try {
            po::store(po::parse_config_file(file, optionsFile), values);
        } catch (const po::unknown_option& e) {
            throw std::runtime_error("unknown option '" + e.get_option_name() + "' in " +
                                     record.configFile);
        }
        po::notify(values);
    }

    // This is worked out after both sources are read: a port text whose leading number is 0 or
    // 0xffff names a serial device, and any other names a UDP port.
    record.udpPort = leadingPortNumber(record.port);
    record.serial = record.udpPort == 0 || record.udpPort == 0xffff;

    if (values.count("authToken")) {
        // Any nonzero byte count is accepted, so a text shorter than the token fills only its
        // first bytes.
        if (parseHexBytes(texts.authToken, record.token.data(), record.token.size()) == 0) {
            throw std::runtime_error("invalid authentication token: " + texts.authToken);
        }
    }

    if (values.count("accept-anyhost")) {
        record.acceptAnyHost = true;
    }
    if (values.count("flow-control")) {
        record.flowControl = true;
    }
    if (values.count("daemon")) {
        record.daemon = true;
    }
    if (values.count("log-level")) {
        record.logLevel = parseLogLevel(texts.logLevel);
    }
    return false;
}

// Skips leading whitespace, then reads hex digits two per byte, high nibble first. A '-' or ':'
// after a digit starts the next byte, and whitespace after a digit ends the text, whatever follows
// it.
std::size_t parseHexBytes(const std::string& text, uint8_t* buffer, std::size_t capacity) {
    std::fill(buffer, buffer + capacity, 0);
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    std::size_t index = 0;
    int digits = 0;
    bool afterDigit = false;
    for (;; ++i) {
        if (i == text.size()) {
            // Text that ends on a digit counts the byte in progress; empty text or a trailing
            // separator gives 0.
            return afterDigit ? index + 1 : 0;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isxdigit(c)) {
            // A third digit in a row starts the next byte: "abc" gives 0xab and 0x0c and returns
            // 2.
            if (digits == 2) {
                ++index;
                digits = 0;
            }
            // Needing more bytes than capacity rejects the whole text; 17 digits into 8 bytes give
            // 0.
            if (index >= capacity) {
                return 0;
            }
            const int value = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
            // The buffer was zeroed, so shifting in digits builds the byte: 'a' then 'b' gives
            // 0xab, and a lone 'b' gives 0x0b.
            buffer[index] = static_cast<uint8_t>((buffer[index] << 4) + value);
            ++digits;
            afterDigit = true;
        } else if ((c == '-' || c == ':') && afterDigit) {
            ++index;
            digits = 0;
            afterDigit = false;
        } else if (std::isspace(c) && afterDigit) {
            return index + 1;
        } else {
            return 0;
        }
    }
}

}  // namespace ArdoTethra
