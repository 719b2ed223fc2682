#pragma once

// Helpers of the tethra.cgi tests: capturing what a render operation writes
// and what the log reports.

#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "cgilog.h"

namespace cgitest {

// Everything `write` puts on the stream it is given.
std::string captureStream(const std::function<void(FILE*)>& write);

struct Report {
    int priority;
    std::string text;
};

// Collects the log's reports while it lives (the writer is process-wide).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::vector<Report>& reports() const;
    void clear();

  private:
    log_writer_t previous;
};

}  // namespace cgitest
