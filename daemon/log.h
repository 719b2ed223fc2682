#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string>

#include "CSyncQueue.h"
#include "types.h"

// Level numbers: 0 trace (hex dumps), 1 info, 5 always written.
constexpr int LOG_TRACE = 0;
constexpr int LOG_INFO = 1;
constexpr int LOG_WARNING = 2;
constexpr int LOG_ALWAYS = 5;

// The process-wide log. Callers on any thread format a line and queue it;
// one writer thread does all file work, including rotation by size.
class CBoostLog {
  public:
    static CBoostLog& instance();

    CBoostLog() = default;
    CBoostLog(const CBoostLog&) = delete;
    CBoostLog& operator=(const CBoostLog&) = delete;
    virtual ~CBoostLog();

    void setup(const std::string& path, int numBackups, int maxSize, int minLevel);
    void log(int level, const std::string& text);

    // Whether a line of this level would be queued; lets callers skip
    // formatting (hex dumps in particular) that would be thrown away.
    bool enabled(int level) const { return level >= minLevel.load() || level == LOG_ALWAYS; }

    // Time stamp of a log line: "2026-Dec-15 16:05:26.123456", the fraction
    // left out when it is zero.
    static std::string formatTimestamp(const boost::posix_time::ptime& time);

  private:
    void run();
    void writeLine(const std::string& line);
    bool rotate();
    void openFile(std::ios_base::openmode mode);

    std::atomic<int> minLevel{-1};
    int numBackups = 1;
    int maxSize = 1000000;
    std::string path;
    std::unique_ptr<std::ofstream> file;
    boost::mutex lock;
    std::atomic<bool> running{false};
    std::unique_ptr<boost::thread> writer;
    ArdoTethra::CSyncQueue<std::string> queue;
};

void logMessage(int level, const std::string& text);
void logInfo(const std::string& text);
// Label, " [len=N]:", a newline, then each byte in lower-case hex and a space.
void logBytes(int level, const std::string& label, const ArdoTethra::ByteVector& bytes,
              std::size_t from = 0, std::size_t count = std::string::npos);
// The usual form: a whole sequence at trace level.
void logBytes(const std::string& label, const ArdoTethra::ByteVector& bytes);
bool logEnabled(int level);
// "trace" 0, "info" 1, "warning" 2, anything else 3; case is ignored.
int parseLogLevel(const std::string& text);
// The hex-dump text that logBytes logs.
std::string formatBytes(const std::string& label, const ArdoTethra::ByteVector& bytes,
                        std::size_t from = 0, std::size_t count = std::string::npos);
