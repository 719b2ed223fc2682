/*
 * Captures what a function writes to a FILE by handing it an in-memory stream. LogCapture collects
 * log reports by swapping the log's writer for one that appends to a shared list, and restores the
 * previous writer when it ends.
 */
#include "CgiTestSupport.h"

#include <stdlib.h>

namespace cgitest {

namespace {

std::vector<Report> captured;

void captureReport(int priority, const char* format, va_list arguments) {
    // vsnprintf cuts messages longer than 1023 bytes.
    char text[1024];
    vsnprintf(text, sizeof text, format, arguments);
    captured.push_back(Report{priority, text});
}

}  // namespace

std::string captureStream(const std::function<void(FILE*)>& write) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    write(stream);
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

LogCapture::LogCapture() : previous(log_set_writer(captureReport)) {
    captured.clear();
}

LogCapture::~LogCapture() {
    log_set_writer(previous);
}

const std::vector<Report>& LogCapture::reports() const {
    return captured;
}

void LogCapture::clear() {
    captured.clear();
}

}  // namespace cgitest
