/*
 * Implements the process-wide log. Callers on any thread filter a line by level, stamp it and
 * queue it. One writer thread, started by setup, pops the lines and appends them to the file,
 * rotating it by size before each write. Destruction stops the writer and joins it, so lines
 * already queued are still written. The hex-dump formatting and the log-level text parser live
 * here too.
 */
#include "log.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "timeouts.h"

namespace fs = boost::filesystem;

// A function-local static: it is built on first use and destroyed at exit, which runs the
// destructor's join.
CBoostLog& CBoostLog::instance() {
    static CBoostLog log;
    return log;
}

CBoostLog::~CBoostLog() {
    // Clearing the flag first lets run leave its timed wait loop and drain what remains before
    // join returns.
    running = false;
    if (writer) {
        writer->join();
    }
    if (file) {
        file->close();
    }
}

std::string CBoostLog::formatTimestamp(const boost::posix_time::ptime& time) {
    return boost::posix_time::to_simple_string(time);
}

void CBoostLog::setup(const std::string& newPath, int newNumBackups, int newMaxSize,
                      int newMinLevel) {
    {
        boost::unique_lock<boost::mutex> guard(lock);
        file.reset();
        minLevel = newMinLevel;
        path = newPath;
        maxSize = newMaxSize;
        numBackups = newNumBackups;
        rotate();  // a failed rotation at start-up just appends to the old file
        openFile(std::ios_base::out | std::ios_base::app);
    }
    // The writer thread is started only once; later calls only change the path, limits and level.
    if (!running) {
        running = true;
        writer.reset(new boost::thread([this] { run(); }));
    }
}

void CBoostLog::log(int level, const std::string& text) {
    boost::unique_lock<boost::mutex> guard(lock);
    if (!enabled(level)) {
        return;
    }
    queue.push(formatTimestamp(boost::posix_time::microsec_clock::local_time()) + "," + text);
}

void CBoostLog::run() {
    std::string line;
    while (running) {
        // The pop is timed so the loop notices running going false within QUEUE_POP_WAIT_SECONDS.
        if (queue.pop(line, ArdoTethra::QUEUE_POP_WAIT_SECONDS)) {
            writeLine(line);
        }
    }
    // Drains with no wait, so lines queued before shutdown are still written.
    while (queue.pop(line, 0)) {
        writeLine(line);
    }
}

void CBoostLog::writeLine(const std::string& line) {
    bool rotated = true;
    // A maxSize of 0 or less turns off size checks and rotation. For example, with maxSize
    // 1000000, a file of 1000001 bytes is rotated before the next line.
    if (maxSize >= 1) {
        boost::system::error_code error;
        const auto size = fs::file_size(path, error);
        if (error) {
            // The file is gone (removed, or never created): count it as empty
            // and open it afresh so logging goes on.
            file.reset();
        } else if (size > static_cast<uintmax_t>(maxSize)) {
            file.reset();
            rotated = rotate();
        }
    }
    // The file is reopened with trunc because its old content has moved to the first backup, or is
    // cut off when rotation failed, which the note below records.
    if (!file) {
        openFile(std::ios_base::out | std::ios_base::trunc);
        if (!file) {
            return;
        }
    }
    if (!rotated) {
        *file << "Log file could not be rotated, truncated instead.\n";
    }
    *file << line << '\n';
    file->flush();
}

bool CBoostLog::rotate() {
    try {
        // Shifts from the highest number down, so each rename lands on a name just freed. With
        // numBackups 2: remove .2, rename .1 to .2, then rename the log to .1. With 0 backups
        // nothing moves, and the caller's truncation starts the file over.
        for (int i = numBackups; i >= 1; --i) {
            const std::string target = path + "." + std::to_string(i);
            const std::string source = i > 1 ? path + "." + std::to_string(i - 1) : path;
            if (fs::exists(target)) {
                fs::remove(target);
            }
            if (fs::exists(source)) {
                fs::rename(source, target);
            }
        }
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return true;
}

void CBoostLog::openFile(std::ios_base::openmode mode) {
    try {
        file.reset(new std::ofstream(path, mode));
    } catch (const std::exception&) {
        // Lines written to a stream that failed to open are lost; the next
        // size check notices the missing file and tries again.
    }
}

void logMessage(int level, const std::string& text) {
    CBoostLog::instance().log(level, text);
}

void logInfo(const std::string& text) {
    logMessage(LOG_INFO, text);
}

bool logEnabled(int level) {
    return CBoostLog::instance().enabled(level);
}

std::string formatBytes(const std::string& label, const ArdoTethra::ByteVector& bytes,
                        std::size_t from, std::size_t count) {
    if (from > bytes.size()) {
        from = bytes.size();
    }
    // Clamps the window to the data: for 10 bytes, from 12 becomes 10 and count 0, which gives
    // just the label line.
    if (count == std::string::npos || count > bytes.size() - from) {
        count = bytes.size() - from;
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(label.size() + 16 + count * 3);
    text += label;
    text += " [len=";
    text += std::to_string(count);
    text += "]:\n";
    for (std::size_t i = from; i < from + count; ++i) {
        const uint8_t b = bytes[i];
        if (b >= 16) {
            text += digits[b >> 4];
        }
        text += digits[b & 0x0f];
        text += ' ';
    }
    return text;
}

void logBytes(int level, const std::string& label, const ArdoTethra::ByteVector& bytes,
              std::size_t from, std::size_t count) {
    if (!logEnabled(level)) {
        return;
    }
    logMessage(level, formatBytes(label, bytes, from, count));
}

void logBytes(const std::string& label, const ArdoTethra::ByteVector& bytes) {
    logBytes(LOG_TRACE, label, bytes);
}

// The numbers match LOG_TRACE, LOG_INFO and LOG_WARNING. With 3, only lines of level 3 and up,
// such as LOG_ALWAYS, are logged.
int parseLogLevel(const std::string& text) {
    const std::string lower = boost::algorithm::to_lower_copy(text);
    if (lower == "trace") {
        return 0;
    }
    if (lower == "info") {
        return 1;
    }
    if (lower == "warning") {
        return 2;
    }
    return 3;
}
