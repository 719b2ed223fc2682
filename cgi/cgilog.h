#pragma once

// Diagnostics of tethra.cgi: a small log over syslog with a minimum level and
// a category mask, and the precondition report that guards public operations.
// Standard output belongs to the HTTP response; nothing here writes to it.

#include <stdarg.h>

#define LOG_LEVEL_DEBUG 0
#define LOG_LEVEL_INFO 1
#define LOG_LEVEL_NOTICE 2
#define LOG_LEVEL_WARNING 3
#define LOG_LEVEL_ERR 4
#define LOG_LEVEL_CRIT 5
#define LOG_LEVEL_ALERT 6
#define LOG_LEVEL_EMERG 7

// Categories a report belongs to, as a bit set.
#define LOG_CATEGORY_PROCESS 0x01u
#define LOG_CATEGORY_SETTINGS 0x20u
#define LOG_CATEGORY_ALL 0x7fu

#define ARRAY_SIZE(array) (sizeof(array) / sizeof((array)[0]))

// Where reports end up: vsyslog, unless a test installs its own writer.
typedef void (*log_writer_t)(int priority, const char* format, va_list arguments);

void log_open(void);
void log_close(void);
void log_report(int level, unsigned categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int log_level_to_priority(int level);
void log_apply_level(int level);
// Installs `writer` (null restores vsyslog) and returns the previous one.
log_writer_t log_set_writer(log_writer_t writer);

// Reports a failed precondition at LOG_LEVEL_ALERT for every category.
void log_precondition_failed(const char* file, int line, const char* operation,
                             const char* condition);

// True, after reporting, when `condition` does not hold. The report carries
// the source file's name, the line, the operation and the condition's text.
#define LOG_PRECONDITION_FAILS(condition) \
    (!(condition) && (log_precondition_failed(__FILE__, __LINE__, __func__, #condition), true))
