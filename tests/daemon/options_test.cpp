/*
 * Tests the option parser and parseHexBytes. parse() puts a program name in front of the given
 * arguments and runs parseOptions on a fresh Configuration, collecting its help or version text.
 * Its return value tells whether the program should exit. Errors come back as exceptions, and
 * parseError turns them into their message text. Values are taken from the defaults, then the
 * config file, then the command line, each later source winning; --directory changes the working
 * directory before the file is read.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "options.h"

using namespace ArdoTethra;

namespace {

// Runs parseOptions on a fresh record with the given arguments.
struct Parsed {
    Configuration record;
    bool exit = false;
    std::string out;
};

// The argv pointers point into args, which outlives the parseOptions call, so they stay valid
// while it runs.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tethra");
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    Parsed result;
    std::ostringstream out;
    result.exit = parseOptions(result.record, static_cast<int>(argv.size()), argv.data(), out);
    result.out = out.str();
    return result;
}

// Returns "" when nothing is thrown, so the tests can compare exact messages; only std::exception
// is caught.
std::string parseError(const std::vector<std::string>& args) {
    try {
        parse(args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class OptionsTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    std::string configPath() const { return dir.file("tethra.cfg"); }
    void writeConfig(const std::string& text) { testsupport::writeFile(configPath(), text); }
};

}  // namespace

// From the cases: up to 8 bytes come from hex pairs, and a single ':' or '-' may separate bytes. A
// lone digit before a separator or the end is a byte of its own, so "abc" gives 0xab, 0x0c.
// Leading blanks are skipped and a blank after data ends parsing. Doubled, leading or trailing
// separators, "0x", non-hex digits and more than 8 bytes all give 0.
TEST(ParseHexBytes, TokenTexts) {
    struct Case {
        const char* text;
        std::size_t count;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"0102030405060708", 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"A0b1C2d3E4f5a6B7", 8, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0xa6, 0xb7}},
        {"12:34", 2, {0x12, 0x34, 0, 0, 0, 0, 0, 0}},
        {"1-2-3", 3, {1, 2, 3, 0, 0, 0, 0, 0}},
        {"abc", 2, {0xab, 0x0c, 0, 0, 0, 0, 0, 0}},
        {"  0102 trailing words", 2, {1, 2, 0, 0, 0, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"   ", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"01::02", 0, {}},
        {"01:", 0, {}},
        {":01", 0, {}},
        {"0x01", 0, {}},
        {"01020304050607080", 0, {}},
        {"0102030405060708:", 0, {}},
        {"01 02", 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"0g", 0, {}},
    };
    for (const auto& c : cases) {
        uint8_t buffer[8];
        // The 0xee fill shows that slots beyond the parsed bytes are written as zero.
        std::fill(buffer, buffer + 8, 0xee);
        EXPECT_EQ(parseHexBytes(c.text, buffer, 8), c.count) << '"' << c.text << '"';
        // On a count of 0 the buffer is not checked.
        if (c.count > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), c.bytes) << '"' << c.text << '"';
        }
    }
}

TEST(ParseHexBytes, ThirdByteOfTwoSeparatedPairsAndDigits) {
    // "01:02-0304": 01, 02, then 03 and 04 pair up as separate bytes.
    uint8_t buffer[8];
    ASSERT_EQ(parseHexBytes("01:02-0304", buffer, 8), 4u);
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(buffer[3], 4);
}

// --directory points at an empty temporary directory, so no config file is found and only the
// built-in defaults apply; the default token is eight ASCII digit characters.
TEST_F(OptionsTest, DefaultsWithoutFileOrOptions) {
    Parsed d = parse({"--directory", dir.path()});
    EXPECT_FALSE(d.exit);
    EXPECT_TRUE(d.record.serial);
    EXPECT_EQ(d.record.port, "/dev/ttyS1");
    EXPECT_EQ(d.record.listen, 9900);
    EXPECT_EQ(d.record.torvelTimeout, 3000);
    EXPECT_EQ(d.record.torvelRetries, 2);
    EXPECT_EQ(d.record.readTimeout, 1000);
    EXPECT_EQ(d.record.logLevel, 3);
    EXPECT_EQ(d.record.logFile, "../etc/tethra.log");
    EXPECT_EQ(d.record.baud, 115200u);
    EXPECT_FALSE(d.record.acceptAnyHost);
    const AuthToken expected = {'5', '8', '2', '0', '6', '1', '4', '9'};
    EXPECT_EQ(d.record.token, expected);
}

// The leading number of the port text is read (spaces and '+' allowed, stopping at the first
// non-digit) and cut to 16 bits: "70000" gives 4464 and selects UDP. A value of 0 or 65535 keeps
// serial, though udpPort still records it, and the text is stored unchanged.
TEST_F(OptionsTest, PortChoosesTransport) {
    struct Case {
        const char* port;
        bool serial;
        uint16_t udp;
    };
    const Case cases[] = {
        {"60000", false, 60000}, {"70000", false, 70000 & 0xffff},
        {"12abc", false, 12},    {" +77", false, 77},
        {"0", true, 0},          {"-1", true, 0xffff},
        {"65535", true, 65535},  {"/dev/ttyUSB0", true, 0},
    };
    for (const auto& c : cases) {
        const Parsed p = parse({"--directory", dir.path(), "--port", c.port});
        EXPECT_EQ(p.record.serial, c.serial) << c.port;
        EXPECT_EQ(p.record.udpPort, c.udp) << c.port;
        EXPECT_EQ(p.record.port, c.port);
    }
}

// Lines starting with '#' and blank lines are skipped; authToken in the file is read as hex bytes,
// and the log level name is matched without regard to case.
TEST_F(OptionsTest, CommandLineWinsOverFileWhichWinsOverDefaults) {
    writeConfig(
        "# comment\n\nlisten=1234\ntorvel-timeout=500\naccept-anyhost=false\nbaud=57600\n"
        "authToken=0102030405060708\nlog-level=TRACE\n");
    const Parsed p = parse({"-c", configPath(), "--listen", "4321"});
    EXPECT_EQ(p.record.listen, 4321);
    EXPECT_EQ(p.record.torvelTimeout, 500);
    EXPECT_TRUE(p.record.acceptAnyHost);  // any value sets a switch
    EXPECT_EQ(p.record.baud, 57600u);
    const AuthToken token = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(p.record.token, token);
    EXPECT_EQ(p.record.logLevel, 0);
}

// A [net] section prefixes its keys with "net.", so they match no option and the error names the
// file.
TEST_F(OptionsTest, SectionNamesMatchNoOption) {
    writeConfig("[net]\nlisten=1234\n");
    EXPECT_EQ(parseError({"-c", configPath()}), "unknown option 'net.listen' in " + configPath());
}

// authToken and baud exist only in the config file, so as command-line options they are unknown. A
// missing file given with -c is an error, and a bad --directory reports the system's error text.
TEST_F(OptionsTest, Errors) {
    writeConfig("bogus=1\n");
    EXPECT_EQ(parseError({"--bogus"}), "unknown option '--bogus'");
    EXPECT_EQ(parseError({"--authToken", "0102"}), "unknown option '--authToken'");
    EXPECT_EQ(parseError({"--baud", "9600"}), "unknown option '--baud'");
    EXPECT_EQ(parseError({"-c", configPath()}), "unknown option 'bogus' in " + configPath());
    EXPECT_EQ(parseError({"-c", dir.file("missing.cfg")}),
              "can not open config file: " + dir.file("missing.cfg"));
    writeConfig("authToken=0x0102\n");
    EXPECT_EQ(parseError({"-c", configPath()}), "invalid authentication token: 0x0102");
    EXPECT_EQ(parseError({"--directory", dir.file("nowhere")}), "No such file or directory");
    EXPECT_NE(parseError({"--listen", "abc"}), "");
    EXPECT_NE(parseError({"--daemon=1"}), "");
}

TEST_F(OptionsTest, MissingDefaultFileIsNotAnError) {
    EXPECT_NO_THROW(parse({"--directory", dir.path()}));
}

// The relative -c path is found inside the --directory directory.
TEST_F(OptionsTest, DirectoryIsChangedBeforeTheFileIsRead) {
    testsupport::writeFile(dir.file("relative.cfg"), "listen=2222\n");
    const Parsed p = parse({"--directory", dir.path(), "-c", "relative.cfg"});
    EXPECT_EQ(p.record.listen, 2222);
}

// Given both options, only help is printed; file-only options stay out of it and every line fits
// in 80 columns.
TEST_F(OptionsTest, HelpAndVersion) {
    Parsed help = parse({"--help", "--version"});
    EXPECT_TRUE(help.exit);
    EXPECT_NE(help.out.find("General options:"), std::string::npos);
    EXPECT_NE(help.out.find("Torvel port"), std::string::npos);
    EXPECT_EQ(help.out.find("Tethra v"), std::string::npos);
    EXPECT_EQ(help.out.find("authToken"), std::string::npos);
    EXPECT_EQ(help.out.find("baud"), std::string::npos);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    Parsed version = parse({"-v"});
    EXPECT_TRUE(version.exit);
    EXPECT_EQ(version.out, "Tethra v1.1.2 (build 17)\n");
}
