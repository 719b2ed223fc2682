/*
 * Checks that each render_ function writes exactly a given HTML fragment, and that each one
 * reports a failed precondition when given a null stream. FRAGMENTS pairs a case name with a
 * lambda that writes into a stream and the exact text expected. FragmentsAreExact hands each
 * lambda to captureStream and compares what was written. The null-stream test calls every function
 * in turn under a LogCapture, clearing it before each call. It then checks that exactly one
 * alert-priority report appears and that its text is a fixed prefix, a line number and a suffix
 * naming the function.
 */
#include "render.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "CgiTestSupport.h"

namespace {

using cgitest::captureStream;

// One table row: name labels a failing expectation, write gets the stream to render into, and
// expected is the whole text that must come out, byte for byte.
struct FragmentCase {
    const char* name;
    std::function<void(FILE*)> write;
    const char* expected;
};

// The values skip 2, so a list value of 2 matches no row. The markup in the second label shows
// that list labels are written without escaping.
const formcgi_choice_t CHOICE_ROWS[] = {{0, "Error"}, {1, "<b>Warning</b>"}, {3, "Debug"}};
// The 3 matches the number of rows in CHOICE_ROWS.
const formcgi_choice_list_t CHOICES = {3, CHOICE_ROWS};

// Together the cases show the escaping rule: ampersand, angle brackets and double quote become
// entities, while the apostrophe and non-ASCII bytes pass through unchanged. A null argument drops
// its attribute or element, and any nonzero boolean, including 2 and -1, selects On.
const FragmentCase FRAGMENTS[] = {
    {"text escapes quote, ampersand and angle brackets",
     [](FILE* s) { render_text(s, "a<b & c> \"q\" it's \xc3\xa9t\xc3\xa9"); },
     "a&lt;b &amp; c&gt; &quot;q&quot; it's \xc3\xa9t\xc3\xa9"},
    {"null text writes nothing", [](FILE* s) { render_text(s, nullptr); }, ""},
    {"document head", [](FILE* s) { render_doc_begin(s, "T<1>", 3); },
     "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
     "name=\"viewport\" content=\"width=device-width, initial-scale=1, user-scalable=yes\">\n"
     "<title>T&lt;1&gt;</title>\n"
     "<link rel=\"stylesheet\" href=\"../css/vendri_v2.css\">\n"
     "<script type=\"text/javascript\" src=\"../lib/jquery/1.11.1/jquery.min.js\"></script>\n"
     "<script type=\"text/javascript\" src=\"../lib/modernizr/2.8.3/modernizr.custom.js\">"
     "</script>\n"
     "<script type=\"text/javascript\" src=\"../js/formpost.js\"></script>\n"
     "</head>\n<body>\n"
     "<noscript><hr><p>This web browser does not support JavaScript or has it disabled.</p><hr>"
     "</noscript>\n"},
    {"document end", [](FILE* s) { render_doc_end(s); }, "</body>\n</html>\n"},
    {"form with action and name", [](FILE* s) { render_form_begin(s, "set.cgi?a&b", "f\""); },
     "<form method=\"POST\" action=\"set.cgi?a&amp;b\" id=\"f&quot;\" name=\"f&quot;\">\n"},
    {"form without action has an empty action",
     [](FILE* s) { render_form_begin(s, nullptr, "form"); },
     "<form method=\"POST\" action=\"\" id=\"form\" name=\"form\">\n"},
    {"form end", [](FILE* s) { render_form_end(s); }, "</form>\n"},
    {"navigation panel", [](FILE* s) { render_navigation(s, "Nav&"); },
     "<div id=\"sidebar\" data-role=\"panel\" data-position=\"left\" data-display=\"reveal\" "
     "data-swipe-close=true>\n<div data-role=\"header\"><h1>Nav&amp;</h1></div>"
     "<div role=\"main\" class=\"ui-content\">\n<h4>Router</h4>"
     "<a href=\"/slog.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">System Log"
     "</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">&nbsp;</span></span></a>\n"
     "<a href=\"/module.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">Return to "
     "Router</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">&nbsp;</span></span>"
     "</a>\n</div><div data-role=\"footer\"></div></div>"},
    {"page with id and title", [](FILE* s) { render_page_begin(s, "P<", "T>"); },
     "<div data-role=\"page\" id=\"P&lt;\">\n<div data-role=\"header\"><h1>T&gt;</h1>\n</div>"
     "<div role=\"main\" class=\"ui-content\">\n"},
    {"page without id and title", [](FILE* s) { render_page_begin(s, nullptr, nullptr); },
     "<div data-role=\"page\">\n<div role=\"main\" class=\"ui-content\">\n"},
    {"page end with footer", [](FILE* s) { render_page_end(s, "F&"); },
     "</div><div data-role=\"footer\"><h4>F&amp;</h4></div></div>"},
    {"page end without footer", [](FILE* s) { render_page_end(s, nullptr); }, "</div></div>"},
    {"section with title and class", [](FILE* s) { render_section_begin(s, "Ok", "a\"b"); },
     "<div data-role=\"collapsible\" data-collapsed=\"false\"><h4 class=\"a&quot;b\">Ok</h4>\n"},
    {"section with title only", [](FILE* s) { render_section_begin(s, "T", nullptr); },
     "<div data-role=\"collapsible\" data-collapsed=\"false\"><h4>T</h4>\n"},
    {"section without title ignores the class",
     [](FILE* s) { render_section_begin(s, nullptr, "c"); },
     "<div data-role=\"collapsible\" data-collapsed=\"false\">\n"},
    {"section end", [](FILE* s) { render_section_end(s); }, "</div>"},
    {"label", [](FILE* s) { render_label(s, "k<", "L&"); },
     "<label class=\"control-label\" for=\"k&lt;\">L&amp;</label>\n"},
    {"label without for", [](FILE* s) { render_label(s, nullptr, "L"); },
     "<label class=\"control-label\">L</label>\n"},
    {"label without text writes nothing", [](FILE* s) { render_label(s, "k", nullptr); }, ""},
    {"help", [](FILE* s) { render_help(s, "h>"); }, "\n<span class=\"help-block\">h&gt;</span>"},
    {"boolean off", [](FILE* s) { render_input_boolean(s, "B", "Lb", "Hb", 0); },
     "<div><label class=\"control-label\" for=\"B\">Lb</label>\n"
     "<select class=\"form-control\" name=\"B\" id =\"B\" data-role=\"slider\">\n"
     "<option value=\"0\" selected>Off</option>\n<option value=\"1\">On</option>\n</select>\n"
     "<span class=\"help-block\">Hb</span></div>\n"},
    {"boolean 2 is on", [](FILE* s) { render_input_boolean(s, nullptr, nullptr, nullptr, 2); },
     "<div><select class=\"form-control\" data-role=\"slider\">\n"
     "<option value=\"0\">Off</option>\n<option value=\"1\" selected>On</option>\n</select>"
     "</div>\n"},
    {"boolean -1 is on", [](FILE* s) { render_input_boolean(s, nullptr, nullptr, nullptr, -1); },
     "<div><select class=\"form-control\" data-role=\"slider\">\n"
     "<option value=\"0\">Off</option>\n<option value=\"1\" selected>On</option>\n</select>"
     "</div>\n"},
    {"integer with bounds",
     [](FILE* s) { render_input_integer(s, "P", "Lp", "Hp", -5, 1, 65535, true); },
     "<div><label class=\"control-label\" for=\"P\">Lp</label>\n"
     "<input class=\"form-control\" type=\"number\" name=\"P\" id=\"P\" value=\"-5\" min=\"1\" "
     "max=\"65535\" step=\"1\" required>\n<span class=\"help-block\">Hp</span></div>\n"},
    {"integer minimum sentinel and maximum sentinel write no bounds",
     [](FILE* s) {
         // With both sentinels the min and max attributes are left out entirely, while value and
         // step are still written.
         render_input_integer(s, "P", nullptr, nullptr, 7, RENDER_NO_MIN, RENDER_NO_MAX, false);
     },
     "<div><input class=\"form-control\" type=\"number\" name=\"P\" id=\"P\" value=\"7\" "
     "step=\"1\"></div>\n"},
    {"integer bounds next to the sentinels are written",
     [](FILE* s) {
         // These bounds lie outside the 32-bit range on the low side and at its top. Both appear
         // in full, so they are not treated as the sentinels.
         render_input_integer(s, nullptr, nullptr, nullptr, 0, INT64_C(-2147483649),
                              INT64_C(2147483647), false);
     },
     "<div><input class=\"form-control\" type=\"number\" value=\"0\" min=\"-2147483649\" "
     "max=\"2147483647\" step=\"1\"></div>\n"},
    {"integer maximum 2^63-2 is written",
     [](FILE* s) {
         // 9223372036854775806 is 2^63-2. It is written in full, while the minimum sentinel beside
         // it still omits min.
         render_input_integer(s, nullptr, nullptr, nullptr, 0, RENDER_NO_MIN,
                              INT64_C(9223372036854775806), false);
     },
     "<div><input class=\"form-control\" type=\"number\" value=\"0\" "
     "max=\"9223372036854775806\" step=\"1\"></div>\n"},
    {"list marks the matching choice, labels unescaped",
     [](FILE* s) { render_input_list(s, "L", "Ll", nullptr, 1, &CHOICES); },
     "<div><label class=\"control-label\" for=\"L\">Ll</label>\n"
     "<select class=\"form-control\" name=\"L\" id =\"L\">\n"
     "<option value=\"0\">Error</option>\n<option value=\"1\" selected><b>Warning</b></option>\n"
     "<option value=\"3\">Debug</option>\n</select></div>\n"},
    {"list value matching no choice selects none",
     [](FILE* s) { render_input_list(s, nullptr, nullptr, nullptr, 2, &CHOICES); },
     "<div><select class=\"form-control\">\n<option value=\"0\">Error</option>\n"
     "<option value=\"1\"><b>Warning</b></option>\n<option value=\"3\">Debug</option>\n"
     "</select></div>\n"},
    {"text input with everything",
     [](FILE* s) {
         // Value, pattern and title are all escaped, maxlength 16 is written, and required adds
         // its bare attribute. The false argument makes this a text input rather than a password.
         render_input_string(s, "S", "Ls", "Hs", "v\"<", "^a&b$", 16, false, true, "t>");
     },
     "<div><label class=\"control-label\" for=\"S\">Ls</label>\n"
     "<input class=\"form-control\" type=\"text\" name=\"S\" id=\"S\" value=\"v&quot;&lt;\" "
     "maxlength=\"16\" pattern=\"^a&amp;b$\" required title=\"t&gt;\">\n"
     "<span class=\"help-block\">Hs</span></div>\n"},
    {"password input never shows its value",
     [](FILE* s) {
         // As a password the given value is replaced by an empty value attribute. A maxlength of 0
         // writes no maxlength attribute.
         render_input_string(s, "S", nullptr, nullptr, "secret", nullptr, 0, true, false, nullptr);
     },
     "<div><input class=\"form-control\" type=\"password\" autocomplete=\"off\" name=\"S\" "
     "id=\"S\" value=\"\"></div>\n"},
    {"password input without value has no value attribute",
     [](FILE* s) {
         // With a null value even the empty value attribute is omitted. A maxlength of -1 writes
         // none, as 0 does.
         render_input_string(s, "S", nullptr, nullptr, nullptr, nullptr, -1, true, false, nullptr);
     },
     "<div><input class=\"form-control\" type=\"password\" autocomplete=\"off\" name=\"S\" "
     "id=\"S\"></div>\n"},
    {"submit button", [](FILE* s) { render_button(s, RENDER_BUTTON_SUBMIT, "submit", "Save"); },
     "<button class=\"ui-btn ui-btn-inline\" type=\"submit\" name=\"submit\" id =\"submit\">"
     "Save</button>\n"},
    {"reset button", [](FILE* s) { render_button(s, RENDER_BUTTON_RESET, nullptr, "R&"); },
     "<button class=\"ui-btn ui-btn-inline\" type=\"reset\">R&amp;</button>\n"},
    {"any other kind is a plain button", [](FILE* s) { render_button(s, 7, "x", nullptr); },
     "<button class=\"ui-btn ui-btn-inline\" type=\"button\" name=\"x\" id =\"x\"></button>\n"},
};

// EXPECT_EQ keeps the loop going after a mismatch, so one run reports every failing case, each
// labelled by its name.
TEST(Render, FragmentsAreExact) {
    for (const FragmentCase& c : FRAGMENTS) {
        EXPECT_EQ(captureStream(c.write), c.expected) << c.name;
    }
}

// Each pair holds a function name, used in the expected suffix and in failure messages, and a call
// to that function with a null stream.
TEST(Render, NullStreamWritesNothingAndReportsOnce) {
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"render_doc_begin", [] { render_doc_begin(nullptr, "t", 0); }},
        {"render_doc_end", [] { render_doc_end(nullptr); }},
        {"render_form_begin", [] { render_form_begin(nullptr, "a", "n"); }},
        {"render_form_end", [] { render_form_end(nullptr); }},
        {"render_page_begin", [] { render_page_begin(nullptr, "i", "t"); }},
        {"render_page_end", [] { render_page_end(nullptr, "f"); }},
        {"render_section_begin", [] { render_section_begin(nullptr, "t", "c"); }},
        {"render_section_end", [] { render_section_end(nullptr); }},
        {"render_label", [] { render_label(nullptr, "f", "t"); }},
        {"render_help", [] { render_help(nullptr, "h"); }},
        {"render_input_boolean", [] { render_input_boolean(nullptr, "n", "l", "h", 1); }},
        {"render_input_integer",
         [] { render_input_integer(nullptr, "n", "l", "h", 1, 0, 2, true); }},
        {"render_input_list", [] { render_input_list(nullptr, "n", "l", "h", 1, &CHOICES); }},
        {"render_input_string",
         [] { render_input_string(nullptr, "n", "l", "h", "v", "p", 4, false, true, "t"); }},
        {"render_button", [] { render_button(nullptr, 1, "n", "t"); }},
        {"render_text", [] { render_text(nullptr, "t"); }},
    };
    // Collects the reports made while the operations run.
    cgitest::LogCapture log;
    for (const auto& operation : operations) {
        // Clearing before each call makes a count of one belong to that call alone.
        log.clear();
        operation.second();
        // ASSERT ends the test here, because the checks below index reports()[0].
        ASSERT_EQ(log.reports().size(), 1u) << operation.first;
        const cgitest::Report& report = log.reports()[0];
        EXPECT_EQ(report.priority, LOG_ALERT) << operation.first;
        const std::string prefix = "Precondition failed at render.cpp:";
        // rfind(prefix, 0) looks for prefix only at position 0, so it returns 0 exactly when the
        // text starts with it.
        EXPECT_EQ(report.text.rfind(prefix, 0), 0u) << report.text;
        const std::string suffix = std::string(" in ") + operation.first + " : NULL != stream\n";
        // Guards the substr arithmetic below: a shorter text would make size() - suffix.size()
        // wrap around.
        ASSERT_GE(report.text.size(), prefix.size() + suffix.size());
        EXPECT_EQ(report.text.substr(report.text.size() - suffix.size()), suffix);
        // A line number sits between the two.
        const std::string line =
            report.text.substr(prefix.size(), report.text.size() - prefix.size() - suffix.size());
        // For example, "Precondition failed at render.cpp:42 in render_help : NULL != stream\n"
        // leaves "42" here. An empty remainder would mean nothing sat between prefix and suffix.
        EXPECT_FALSE(line.empty());
        // find_first_not_of returns npos only when every character is a decimal digit.
        EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
    }
}

}  // namespace
