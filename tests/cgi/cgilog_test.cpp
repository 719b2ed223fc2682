/*
 * Tests the logging helpers: how log levels map onto syslog priorities, which reports log_report
 * lets through by level and category mask, and the exact text of a precondition-failure report.
 * Every test watches writes through cgitest::LogCapture, so a report count of one means the call
 * under test wrote exactly one line.
 */
#include "cgilog.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "CgiTestSupport.h"

namespace {

TEST(CgiLog, LevelsMapToSyslogPriorities) {
    // Each row pairs a level with the priority it must map to; the out-of-range levels 8 and -1
    // both fall back to LOG_DEBUG, so every int gets a priority.
    const std::pair<int, int> rows[] = {
        {LOG_LEVEL_DEBUG, LOG_DEBUG},
        {LOG_LEVEL_INFO, LOG_INFO},
        {LOG_LEVEL_NOTICE, LOG_NOTICE},
        {LOG_LEVEL_WARNING, LOG_WARNING},
        {LOG_LEVEL_ERR, LOG_ERR},
        {LOG_LEVEL_CRIT, LOG_CRIT},
        {LOG_LEVEL_ALERT, LOG_ALERT},
        {LOG_LEVEL_EMERG, LOG_EMERG},
        {8, LOG_DEBUG},
        {-1, LOG_DEBUG},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(log_level_to_priority(row.first), row.second) << row.first;
    }
}

TEST(CgiLog, FilterByLevelAndCategory) {
    struct Case {
        int level;
        unsigned categories;
        bool written;
    };
    // Each row gives a level, the category bits passed and whether a report is expected: INFO and
    // WARNING pass only with a bit inside the mask (0x20 does, 0x80 does not), while ERR and worse
    // pass even with no bits.
    const Case cases[] = {
        {LOG_LEVEL_DEBUG, 0x20, false},    // below the minimum level
        {LOG_LEVEL_INFO, 0x20, true},      //
        {LOG_LEVEL_INFO, 0x80, false},     // outside the mask
        {LOG_LEVEL_WARNING, 0x00, false},  // warnings still need a category
        {LOG_LEVEL_WARNING, 0x01, true},   //
        {LOG_LEVEL_ERR, 0x00, true},       // errors and worse always pass
        {LOG_LEVEL_EMERG, 0x80, true},     //
        {-3, 0x7f, false},                 //
        {9, 0x00, true},                   // above LOG_LEVEL_WARNING, written at LOG_DEBUG
    };
    cgitest::LogCapture log;
    for (const Case& c : cases) {
        // Clearing before each case keeps an earlier case's write from being counted against this
        // one.
        log.clear();
        log_report(c.level, c.categories, "report %d/%u", c.level, c.categories);
        ASSERT_EQ(log.reports().size(), c.written ? 1u : 0u) << c.level << "/" << c.categories;
        if (c.written) {
            EXPECT_EQ(log.reports()[0].priority, log_level_to_priority(c.level));
            EXPECT_EQ(log.reports()[0].text,
                      "report " + std::to_string(c.level) + "/" + std::to_string(c.categories));
        }
    }
}

TEST(CgiLog, PreconditionReportNamesFileLineOperationAndCondition) {
    cgitest::LogCapture log;
    // Only the base name of the path reaches the report ("formcgi.cpp:42", not
    // "/src/cgi/formcgi.cpp:42"), and the text ends with a newline.
    log_precondition_failed("/src/cgi/formcgi.cpp", 42, "formcgi_update_settings_file",
                            "NULL != req");
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_EQ(log.reports()[0].priority, LOG_ALERT);
    EXPECT_EQ(log.reports()[0].text,
              "Precondition failed at formcgi.cpp:42 in formcgi_update_settings_file : NULL != "
              "req\n");
}

}  // namespace
