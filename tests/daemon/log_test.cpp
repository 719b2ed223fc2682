/*
 * Tests the log module: level-name parsing, hex dumps and timestamp text as pure functions, then a
 * CBoostLog writing into a temporary file. Lines given to log() are queued and written by a
 * separate writer, so every fixture test reads the file only through finish(), which destroys the
 * log so the queue is written first. setup takes the path, the number of backups, the size limit
 * in bytes and the minimum level. The fixture tests cover filtering, line format, rotation at
 * start-up and by size, truncation when there are no backups or rotation fails, and losing the
 * file or its directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <regex>

#include <cstdio>
#include <sstream>

#include "TestSupport.h"
#include "log.h"

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// getline drops each newline, and a final newline yields no empty last element, so "a\nb\n" gives
// two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// The text after the time stamp and comma of a log line.
std::string message(const std::string& line) {
    // A line without a comma gives find() == npos, and npos + 1 wraps to 0, so the whole line is
    // returned.
    return line.substr(line.find(',') + 1);
}

// Each test gets its own temporary directory and a log that is not yet set up; the test calls
// setup itself.
class LogTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    std::string path = dir.file("tethra.log");
    std::unique_ptr<CBoostLog> log{new CBoostLog};

    // Destroying the log joins its writer, which writes every queued line first.
    std::string finish() {
        log.reset();
        return readFile(path);
    }
};

}  // namespace

// Names match without regard to case; "debug" gives 3, and so does empty or unrecognised text such
// as "5".
TEST(LogLevel, Parse) {
    const std::pair<const char*, int> cases[] = {
        {"trace", 0}, {"TRACE", 0}, {"Info", 1}, {"warning", 2}, {"debug", 3}, {"", 3}, {"5", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLogLevel(c.first), c.second) << c.first;
    }
}

// Bytes print as lowercase hex without leading zeros, each followed by a space; the third argument
// skips bytes and the fourth limits the count, and len reports only the bytes dumped.
TEST(LogFormat, HexDump) {
    const ArdoTethra::ByteVector bytes = {0x7e, 0x03, 0x0a};
    EXPECT_EQ(formatBytes("rx", bytes), "rx [len=3]:\n7e 3 a ");
    EXPECT_EQ(formatBytes("rx", bytes, 1), "rx [len=2]:\n3 a ");
    EXPECT_EQ(formatBytes("rx", bytes, 0, 1), "rx [len=1]:\n7e ");
    EXPECT_EQ(formatBytes("rx", {}), "rx [len=0]:\n");
}

// The fraction appears only when it is non-zero, and then with six digits.
TEST(LogFormat, TimestampLeavesOutAZeroFraction) {
    using namespace boost::posix_time;
    const ptime whole(boost::gregorian::date(2026, 12, 5), hours(7) + minutes(8) + seconds(9));
    EXPECT_EQ(CBoostLog::formatTimestamp(whole), "2026-Dec-05 07:08:09");
    EXPECT_EQ(CBoostLog::formatTimestamp(whole + microseconds(42)), "2026-Dec-05 07:08:09.000042");
}

// A line is written when its level is at least the minimum: minimum 1 drops level0, while minimum
// 2 and minimum 3 both keep only level5.
TEST_F(LogTest, LevelFilter) {
    struct Case {
        int minimum;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {parseLogLevel("trace"), {"level0", "level1", "level5"}},
        {parseLogLevel("info"), {"level1", "level5"}},
        {parseLogLevel("warning"), {"level5"}},
        {parseLogLevel("debug"), {"level5"}},
    };
    for (const auto& c : cases) {
        log.reset(new CBoostLog);
        log->setup(path, 0, 0, c.minimum);
        log->log(0, "level0");
        log->log(1, "level1");
        log->log(5, "level5");
        std::vector<std::string> written;
        for (const auto& line : lines(finish())) {
            written.push_back(message(line));
        }
        EXPECT_EQ(written, c.written) << "minimum " << c.minimum;
        // Removing the file lets the next case start from an empty log.
        std::remove(path.c_str());
    }
}

TEST_F(LogTest, LineFormatAndLinesQueuedBeforeSetup) {
    log->log(0, "before setup");  // everything passes until setup
    log->setup(path, 0, 0, 0);
    log->log(1, "after setup");
    const auto written = lines(finish());
    ASSERT_EQ(written.size(), 2u);
    // Date as year, month abbreviation and day, then the time with optional microseconds, then a
    // comma before the message.
    const std::regex format(
        R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?,.*$)");
    EXPECT_TRUE(std::regex_match(written[0], format)) << written[0];
    EXPECT_EQ(message(written[0]), "before setup");
    EXPECT_EQ(message(written[1]), "after setup");
}

// With five backups each .N moves to .N+1 and the old .5 is dropped, so .5 ends up holding "backup
// 4" and no .6 appears; the old current file becomes .1.
TEST_F(LogTest, StartupRotatesBackups) {
    writeFile(path, "current\n");
    for (int i = 1; i <= 5; ++i) {
        writeFile(path + "." + std::to_string(i), "backup " + std::to_string(i) + "\n");
    }
    log->setup(path, 5, 1000000, 3);
    log->log(5, "*** Starting Tethra ***");
    const std::string text = finish();
    EXPECT_EQ(message(lines(text).at(0)), "*** Starting Tethra ***");
    EXPECT_EQ(readFile(path + ".1"), "current\n");
    EXPECT_EQ(readFile(path + ".2"), "backup 1\n");
    EXPECT_EQ(readFile(path + ".5"), "backup 4\n");
    EXPECT_FALSE(fileExists(path + ".6"));
}

// Each line is about 111 bytes (a 27-character time stamp, a comma, 82 characters and a newline),
// so a 1000-byte file fills after ten lines and the 60 lines fill more than the three backups
// kept.
TEST_F(LogTest, RotatesBySize) {
    log->setup(path, 3, 1000, 0);
    const std::string filler(80, 'x');
    for (int i = 0; i < 60; ++i) {
        log->log(1, filler + std::to_string(i));
    }
    const std::string current = finish();
    for (const std::string& name : {path + ".1", path + ".2", path + ".3"}) {
        ASSERT_TRUE(fileExists(name)) << name;
        const std::string backup = readFile(name);
        // A file grows past the limit by at most the line that crossed it.
        EXPECT_GT(backup.size(), 1000u) << name;
        EXPECT_LT(backup.size(), 1000u + 120u) << name;
    }
    EXPECT_FALSE(fileExists(path + ".4"));
    EXPECT_EQ(message(lines(current).back()), filler + "59");
    // Nothing is lost between the files that are kept: the newest lines are contiguous.
    const auto newest = lines(readFile(path + ".1"));
    // If the current file holds k lines, they are numbers 60-k to 59, so .1 must end with number
    // 59-k.
    EXPECT_EQ(message(newest.back()), filler + std::to_string(59 - lines(current).size()));
}

// 40 lines of about 110 bytes pass the 1000-byte limit several times; with no backups the file is
// emptied in place, and no note line is written.
TEST_F(LogTest, NoBackupsTruncatesInstead) {
    log->setup(path, 0, 1000, 0);
    for (int i = 0; i < 40; ++i) {
        log->log(1, std::string(80, 'y') + std::to_string(i));
    }
    const std::string current = finish();
    EXPECT_FALSE(fileExists(path + ".1"));
    EXPECT_LT(current.size(), 1000u + 120u);
    EXPECT_EQ(current.find("could not be rotated"), std::string::npos);
    EXPECT_EQ(message(lines(current).back()), std::string(80, 'y') + "39");
}

// Lines of about 90 bytes cross the 200-byte limit every few lines, so rotation is tried several
// times.
TEST_F(LogTest, FailedRotationTruncatesWithANote) {
    // A directory where the first backup should go makes the rename fail.
    log->setup(path, 1, 200, 0);
    ASSERT_EQ(::mkdir((path + ".1").c_str(), 0755), 0);
    writeFile(path + ".1/keep", "x");
    for (int i = 0; i < 10; ++i) {
        log->log(1, std::string(60, 'z') + std::to_string(i));
    }
    const std::string current = finish();
    // The note has no time stamp, so the whole line is compared rather than its message.
    EXPECT_EQ(lines(current).at(0), "Log file could not be rotated, truncated instead.");
    EXPECT_EQ(message(lines(current).back()), std::string(60, 'z') + "9");
}

// Waiting until "first" is on disk makes the removal happen after the file was written, so
// "second" must go into a new file.
TEST_F(LogTest, KeepsLoggingWhenTheFileIsRemoved) {
    log->setup(path, 2, 1000000, 0);
    log->log(1, "first");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return readFile(path).find("first") != std::string::npos; }));
    std::remove(path.c_str());
    log->log(1, "second");
    EXPECT_EQ(message(lines(finish()).at(0)), "second");
}

// Opening fails because the directory does not exist; the lines are dropped, and the test process
// itself goes on.
TEST_F(LogTest, MissingDirectoryLosesLinesWithoutEndingTheProcess) {
    path = dir.file("missing/tethra.log");
    log->setup(path, 2, 1000, 0);
    log->log(1, "lost");
    EXPECT_EQ(finish(), "");
}
