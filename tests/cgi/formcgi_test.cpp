/*
 * Tests the form CGI: per-field validators that read one posted value from a parsed request and,
 * when it is valid, store it in a settings table. It also covers precondition reporting, the
 * built-in default token, the status reason-phrase lookup and the error response written to
 * standard output. Settings and requests live in unique_ptrs whose deleters call settings_free and
 * request_free, so each case frees them even when an ASSERT returns early. checkField drives one
 * validator through a table of posted values and checks both its return value and what the key
 * holds afterwards.
 */
#include "formcgi.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <unistd.h>

#include <memory>
#include <regex>

#include "CgiTestSupport.h"
#include "TestSupport.h"
#include "cgi.h"

namespace {

using ProcessFunction = bool (*)(settings_t*, unsigned, const request_t*);

struct SettingsDeleter {
    void operator()(settings_t* s) const { settings_free(s); }
};
struct RequestDeleter {
    void operator()(request_t* r) const { request_free(r); }
};
using Settings = std::unique_ptr<settings_t, SettingsDeleter>;
using Request = std::unique_ptr<request_t, RequestDeleter>;

// Builds a request from raw query text; callers assert the result is non-null before passing it
// on.
Request parse(const std::string& query) {
    return Request(request_parse_text(query.data(), query.size()));
}

// One posted value for a field whose table already holds "old".
struct FieldCase {
    const char* posted;  // url-encoded, or null for an absent parameter
    // The result the validator is expected to return.
    bool valid;
    const char* stored;  // the key's value afterwards
};

// Each case starts from a fresh table holding the key as "old" plus an unrelated "OTHER"="x". It
// posts the key with "theme=t" appended, so an absent value still yields a non-empty request; for
// example, posted "1" on key K gives "K=1&theme=t". The final OTHER check proves a validator
// touches only its own key.
void checkField(ProcessFunction process, unsigned index, const char* key,
                const std::vector<FieldCase>& cases) {
    for (const FieldCase& c : cases) {
        Settings settings(settings_new());
        settings_put(settings.get(), "OTHER", "x");
        settings_put(settings.get(), key, "old");
        const std::string query =
            c.posted ? std::string(key) + "=" + c.posted + "&theme=t" : "theme=t";
        Request req = parse(query);
        ASSERT_TRUE(req) << query;
        EXPECT_EQ(process(settings.get(), index, req.get()), c.valid) << query;
        const char* stored = settings_get(settings.get(), key);
        EXPECT_STREQ(stored, c.stored) << query;
        EXPECT_STREQ(settings_get(settings.get(), "OTHER"), "x");
    }
}

// Values are url-decoded before checking: "%2B1" decodes to "+1" and is stored as "1", while
// "4294967297" is rejected rather than cut down to 1.
TEST(FormFields, BooleanAcceptsZeroAndOneOnly) {
    checkField(formcgi_process_boolean_value, 0, "TETHRA_ACCEPT_ANYHOST",
               {
                   {"0", true, "0"},
                   {"1", true, "1"},
                   {"%2B1", true, "1"},
                   {"2", false, "old"},
                   {"-1", false, "old"},
                   {"99x", false, "old"},
                   {"abc", false, "old"},
                   {"", false, "old"},
                   {"+1", false, "old"},  // '+' is a space in a form
                   {"0x1", false, "old"},
                   {"4294967297", false, "old"},
                   {nullptr, false, "old"},  // required
               });
}

// Index 0 accepts 1 through 65535 inclusive, and the stored text is the parsed number, not the
// posted text, as "09900" becoming "9900" shows. Values outside the 32-bit range are rejected, not
// wrapped.
TEST(FormFields, IntegerChecksBothBoundsInclusive) {
    checkField(formcgi_process_integer_value, 0, "TETHRA_LISTEN",
               {
                   {"1", true, "1"},
                   {"65535", true, "65535"},
                   {"09900", true, "9900"},
                   {"0", false, "old"},
                   {"65536", false, "old"},
                   {"-1", false, "old"},
                   {"99x", false, "old"},
                   {"1.5", false, "old"},
                   {"", false, "old"},
                   {"2147483648", false, "old"},
                   {"-2147483649", false, "old"},
                   {"4294967297", false, "old"},  // 1 once cut to 32 bits
                   {nullptr, false, "old"},
               });
    // Index 1 has a different upper bound: 32 passes, 33 fails.
    checkField(formcgi_process_integer_value, 1, "TETHRA_LOG_NUM_BACKUPS",
               {{"32", true, "32"}, {"33", false, "old"}});
}

TEST(FormFields, ListAcceptsOnlyItsChoices) {
    // The list field at index 0 takes only the choices 0 through 3; anything else, including an
    // absent value, leaves "old".
    checkField(formcgi_process_list_value, 0, "TETHRA_LOG_LEVEL",
               {
                   {"0", true, "0"},
                   {"1", true, "1"},
                   {"2", true, "2"},
                   {"3", true, "3"},
                   {"4", false, "old"},
                   {"-1", false, "old"},
                   {"x", false, "old"},
                   {nullptr, false, "old"},
               });
}

TEST(FormFields, TokenIsSixteenHexDigitsAndBlankKeepsTheStoredOne) {
    // An empty or absent token is valid but keeps the stored one. Otherwise it must be exactly 16
    // hex digits, either case, stored as posted without folding case. A decoded leading newline
    // ("%0A") or space ("+") fails the check.
    checkField(formcgi_process_string_value, 0, "TETHRA_AUTHTOKEN",
               {
                   {"0123456789abcdef", true, "0123456789abcdef"},
                   {"0123456789ABCDEF", true, "0123456789ABCDEF"},
                   {"aBcDeF0123456789", true, "aBcDeF0123456789"},
                   {"", true, "old"},
                   {nullptr, true, "old"},  // not required
                   {"0123456789abcde", false, "old"},
                   {"0123456789abcdef0", false, "old"},
                   {"0123456789abcdeg", false, "old"},
                   {"0123456789abcde+", false, "old"},
                   {"+0123456789abcdef", false, "old"},
                   {"%0A0123456789abcdef", false, "old"},
               });
}

// The table can hold one key twice, since settings_put adds entries here; a valid value leaves a
// single entry, so the count drops from three to two.
TEST(FormFields, ValidValueReplacesEveryEntryOfItsKey) {
    Settings settings(settings_new());
    settings_put(settings.get(), "TETHRA_LISTEN", "1");
    settings_put(settings.get(), "A", "a");
    settings_put(settings.get(), "TETHRA_LISTEN", "2");
    Request req = parse("TETHRA_LISTEN=80");
    ASSERT_TRUE(formcgi_process_integer_value(settings.get(), 0, req.get()));
    EXPECT_EQ(settings_count(settings.get()), 2u);
    EXPECT_STREQ(settings_get(settings.get(), "TETHRA_LISTEN"), "80");
}

// Each case breaks one part of the shared precondition: an out-of-range index (1 for boolean, 3
// for integer), null settings or a null request. Each must return false and log one LOG_ALERT
// report naming the operation and the full condition with its own table.
TEST(FormFields, PreconditionsAreReportedAndFail) {
    Settings settings(settings_new());
    Request req = parse(
        "TETHRA_LISTEN=80&TETHRA_ACCEPT_ANYHOST=1&TETHRA_LOG_LEVEL=1&"
        "TETHRA_AUTHTOKEN=0123456789abcdef");
    struct Case {
        std::function<bool()> call;
        std::string operation;
        std::string table;
    };
    const Case cases[] = {
        {[&] { return formcgi_process_boolean_value(settings.get(), 1, req.get()); },
         "formcgi_process_boolean_value", "formcgi_boolean_table"},
        {[&] { return formcgi_process_integer_value(settings.get(), 3, req.get()); },
         "formcgi_process_integer_value", "formcgi_integer_table"},
        {[&] { return formcgi_process_list_value(nullptr, 0, req.get()); },
         "formcgi_process_list_value", "formcgi_list_table"},
        {[&] { return formcgi_process_string_value(settings.get(), 0, nullptr); },
         "formcgi_process_string_value", "formcgi_string_table"},
    };
    cgitest::LogCapture log;
    for (const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(c.call()) << c.operation;
        ASSERT_EQ(log.reports().size(), 1u) << c.operation;
        const std::string& text = log.reports()[0].text;
        EXPECT_EQ(log.reports()[0].priority, LOG_ALERT);
        // rfind from position 0 checks that the text starts with the prefix; the line number after
        // the colon is left unchecked.
        EXPECT_EQ(text.rfind("Precondition failed at formcgi.cpp:", 0), 0u) << text;
        const std::string tail = " in " + c.operation +
                                 " : (NULL != settings) && (NULL != req) && (index < ARRAY_SIZE(" +
                                 c.table + "))\n";
        EXPECT_NE(text.find(tail), std::string::npos) << text;
    }
    // None of the failed calls may have written into the table.
    EXPECT_EQ(settings_count(settings.get()), 0u);

    log.clear();
    // formcgi_update_settings_file checks only its request, so its report names the shorter
    // condition.
    EXPECT_FALSE(formcgi_update_settings_file(nullptr));
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_NE(log.reports()[0].text.find(" in formcgi_update_settings_file : NULL != req\n"),
              std::string::npos);
}

TEST(FormTables, DefaultTokenComesFromTheBuildAsSixteenHexDigits) {
    // The default token must equal the build-time hex string and be 16 lowercase hex digits.
    const std::string token = formcgi_string_table[0].default_value;
    EXPECT_EQ(token, TETHRA_DEFAULT_TOKEN_HEX);
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(StatusTable, EveryReasonPhraseIsFoundByBisection) {
    // Every listed code must give its phrase, and codes between entries (306) or outside the table
    // (0, 99, 506, -500) must give nullptr.
    const std::pair<int, const char*> rows[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non_Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Exception Failed"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(cgi_status_text(row.first), row.second) << row.first;
    }
    for (int missing : {0, 99, 299, 306, 418, 506, -500}) {
        EXPECT_EQ(cgi_status_text(missing), nullptr) << missing;
    }
}

// What `write` puts on standard output.
std::string captureStdout(const std::function<void()>& write) {
    // The capture file lives in a temporary directory.
    testsupport::TempDir dir;
    const std::string path = dir.file("stdout");
    // Flushing first sends anything already buffered to the real stdout and keeps it out of the
    // capture.
    fflush(stdout);
    // Keeps a duplicate of the original descriptor so stdout can be restored after the redirect.
    const int saved = dup(STDOUT_FILENO);
    EXPECT_TRUE(freopen(path.c_str(), "w", stdout));
    write();
    // Flushing before the restore puts every captured byte into the file before it is read.
    fflush(stdout);
    // Puts the saved descriptor back on STDOUT_FILENO; closing the duplicate afterwards avoids
    // leaking it.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return testsupport::readFile(path);
}

TEST(ErrorResponse, StatusHeaderComesFirstWithItsReasonPhraseIfAny) {
    // The Expires value changes with the time, so the pattern accepts any non-empty line there.
    const std::string headers =
        "Pragma: no-cache\nCache-Control: no-cache\nExpires: [^\n]+\n"
        "X-Content-Type-Options: nosniff\nX-Frame-Options: deny\n"
        "X-XSS-Protection: 1; mode=block\nContent-Type: text/plain;charset=utf-8\n\n";
    // The body goes out verbatim, angle brackets included, after the blank line that ends the
    // headers.
    const std::string known = captureStdout([] { cgi_send_error(404, "no <such> thing"); });
    EXPECT_TRUE(std::regex_match(
        known, std::regex("Status: 404 Not Found\n" + headers + "no <such> thing")))
        << known;
    // A code with no phrase gets a bare number on the Status line, and a null message gives an
    // empty body.
    const std::string unknown = captureStdout([] { cgi_send_error(299, nullptr); });
    EXPECT_TRUE(std::regex_match(unknown, std::regex("Status: 299\n" + headers))) << unknown;
}

}  // namespace
