/*
 * Routes the diagnostics of tethra.cgi to syslog through a replaceable writer. log_open opens the
 * connection and sets syslog's own mask from the fixed minimum level. log_report then filters
 * reports by level and category before calling the writer. Levels run 0 (debug) to 7 (emerg),
 * opposite to syslog's priorities, and log_level_to_priority converts between them.
 */
#include "cgilog.h"

#include <string.h>
#include <syslog.h>

namespace {

// Neither changes while the program runs.
const unsigned LOG_CATEGORY_MASK = LOG_CATEGORY_ALL;
const int LOG_MINIMUM_LEVEL = LOG_LEVEL_INFO;

void log_write_syslog(int priority, const char* format, va_list arguments) {
    vsyslog(priority, format, arguments);
}

log_writer_t log_writer = log_write_syslog;

}  // namespace

void log_open(void) {
    // No identifier of our own: syslog takes the program's name.
    openlog(NULL, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    log_apply_level(LOG_MINIMUM_LEVEL);
}

void log_close(void) {
    closelog();
}

int log_level_to_priority(int level) {
    if (level < LOG_LEVEL_DEBUG || level > LOG_LEVEL_EMERG) {
        // Any level outside 0 to 7 is logged as a debug message.
        return LOG_DEBUG;
    }
    // Reverses the scale, since syslog's LOG_EMERG is 0: LOG_LEVEL_INFO (1) becomes 0 + 7 - 1 = 6,
    // LOG_INFO.
    return LOG_EMERG + LOG_LEVEL_EMERG - level;
}

void log_apply_level(int level) {
    // LOG_UPTO lets the given priority and every more urgent one through, so at INFO syslog itself
    // drops debug messages.
    setlogmask(LOG_UPTO(log_level_to_priority(level)));
}

log_writer_t log_set_writer(log_writer_t writer) {
    const log_writer_t previous = log_writer;
    log_writer = writer ? writer : log_write_syslog;
    return previous;
}

void log_report(int level, unsigned categories, const char* format, ...) {
    // Errors and worse always pass; the rest must clear the level and the mask.
    if (level <= LOG_LEVEL_WARNING &&
        (level < LOG_MINIMUM_LEVEL || (categories & LOG_CATEGORY_MASK) == 0)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    log_writer(log_level_to_priority(level), format, arguments);
    va_end(arguments);
}

void log_precondition_failed(const char* file, int line, const char* operation,
                             const char* condition) {
    const char* slash = strrchr(file, '/');
    log_report(LOG_LEVEL_ALERT, LOG_CATEGORY_ALL, "Precondition failed at %s:%d in %s : %s\n",
               slash ? slash + 1 : file, line, operation, condition);
}
