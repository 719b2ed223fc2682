// The built tethra.cgi, run as a web server runs it.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

#include "CgiProgram.h"

namespace {

using cgitest::CgiProgram;
using cgitest::Response;
using testsupport::readFile;

// The headers every response starts with, in this order. Group 1 captures the Expires date for
// expectFixedHeaders to check.
const char* const FIXED_HEADERS_RE =
    "Pragma: no-cache\n"
    "Cache-Control: no-cache\n"
    "Expires: ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})\n"
    "X-Content-Type-Options: nosniff\n"
    "X-Frame-Options: deny\n"
    "X-XSS-Protection: 1; mode=block\n";

// The exact manifest body, compared byte for byte.
const char* const MANIFEST =
    "CACHE MANIFEST\n"
    "# v0.1.0\n"
    "\n"
    "CACHE:\n"
    "/module/tethra/lib/jquery-validation/1.13.1/additional-methods.min.js\n"
    "/module/tethra/lib/jquery-validation/1.13.1/jquery.validate.min.js\n"
    "/module/tethra/lib/jquery/1.11.1/jquery.min.js\n"
    "/module/tethra/lib/modernizr/2.8.3/modernizr.custom.js\n"
    "\n"
    "NETWORK:\n"
    "*\n"
    "\n";

// The document head shared by the form and the result page. The stylesheet link stays vendri_v2
// whatever theme is given, as the hostile-theme test checks.
const char* const DOC_BEGIN =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, user-scalable=yes\">\n"
    "<title>Tethra</title>\n"
    "<link rel=\"stylesheet\" href=\"../css/vendri_v2.css\">\n"
    "<script type=\"text/javascript\" src=\"../lib/jquery/1.11.1/jquery.min.js\"></script>\n"
    "<script type=\"text/javascript\" src=\"../lib/modernizr/2.8.3/modernizr.custom.js\">"
    "</script>\n"
    "<script type=\"text/javascript\" src=\"../js/formpost.js\"></script>\n"
    "</head>\n<body>\n"
    "<noscript><hr><p>This web browser does not support JavaScript or has it disabled.</p><hr>"
    "</noscript>\n";

// Sidebar markup shared by both pages, placed between the hidden theme input and the page div.
const char* const NAVIGATION =
    "<div id=\"sidebar\" data-role=\"panel\" data-position=\"left\" data-display=\"reveal\" "
    "data-swipe-close=true>\n<div data-role=\"header\"><h1>Navigation</h1></div>"
    "<div role=\"main\" class=\"ui-content\">\n<h4>Router</h4>"
    "<a href=\"/slog.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">System Log"
    "</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">&nbsp;</span></span></a>\n"
    "<a href=\"/module.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">Return to "
    "Router</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">&nbsp;</span></span>"
    "</a>\n</div><div data-role=\"footer\"></div></div>";

// A settings file with the three keys the form edits, plus TETHRA_LOG_LEVEL, which the form does
// not show and a save keeps.
const char* const STORED =
    "TETHRA_LOG_LEVEL=2\n"
    "TETHRA_ACCEPT_ANYHOST=1\n"
    "TETHRA_LISTEN=9901\n"
    "TETHRA_AUTHTOKEN=0011223344556677\n";

// The result page's messages; tests tell the outcome of a save or restart by which of them the
// body contains.
const char* const SAVED_MESSAGE =
    "The settings has been saved and the user-module has been restarted.";
const char* const NOT_SAVED_MESSAGE = "The settings could not be saved.";
const char* const NOT_RESTARTED_MESSAGE = "The user-module could not be restarted.";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The names in a directory, "." and ".." left out.
std::set<std::string> listDirectory(const std::string& path) {
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set, since both the loop and closedir check
    // dir.
    DIR* dir = opendir(path.c_str());
    while (dir) {
        const dirent* entry = readdir(dir);
        if (!entry) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (dir) {
        closedir(dir);
    }
    return names;
}

void expectFixedHeaders(const Response& r, const std::string& contentType,
                        const std::string& statusLine = "") {
    // statusLine comes first, so a Status header must come before the fixed ones. regex_match
    // needs the whole header block to match, so any extra or reordered header fails.
    const std::regex pattern(statusLine + FIXED_HEADERS_RE + "Content-Type: " + contentType + "\n");
    std::smatch match;
    const std::string headers = r.headers();
    ASSERT_TRUE(std::regex_match(headers, match, pattern)) << headers;
    // Responses expire the moment they are made.
    struct tm expires = {};
    // %e takes the space-padded day that the regex allows; timegm reads the parsed time as UTC.
    ASSERT_TRUE(strptime(match[1].str().c_str(), "%a %b %e %H:%M:%S %Y", &expires));
    // age is the number of seconds from the Expires time to now. Limits of 0 to 30 allow for a
    // slow run but reject a date in the future or far in the past.
    const double age = difftime(time(nullptr), timegm(&expires));
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 30);
}

// With the defaults every field is valid; tests change the port or the token to make one field
// invalid.
std::string validPost(const std::string& port = "1234",
                      const std::string& token = "aaaabbbbccccdddd") {
    return "theme=vendri_v2&TETHRA_ACCEPT_ANYHOST=1&TETHRA_LISTEN=" + port +
           "&TETHRA_AUTHTOKEN=" + token;
}

// Each test gets a fresh CgiProgram, and so its own temporary directory and etc directory.
class CgiProgramTest : public ::testing::Test {
  protected:
    CgiProgram cgi;
};

TEST_F(CgiProgramTest, ServesTheManifestByteForByte) {
    // The theme parameter makes no difference to the manifest's body.
    const Response r = cgi.get("module/tethra/cgi/manifest.appcache.cgi", "theme=x");
    EXPECT_EQ(r.status, 0);
    expectFixedHeaders(r, "text/cache-manifest");
    EXPECT_EQ(r.body(), MANIFEST);
    EXPECT_EQ(r.err, "");
}

TEST_F(CgiProgramTest, DispatchesOnlyOnTheExactBaseName) {
    cgi.writeSettings(STORED);
    // Dispatch looks only at the base name, so a link three directories deep still serves the
    // form.
    const Response deep = cgi.get("a/b/c/index.cgi");
    EXPECT_EQ(deep.status, 0);
    EXPECT_TRUE(contains(deep.body(), "<form method=\"POST\" action=\"set.cgi\""));
    // Changed case, a missing suffix, an extra suffix and the program's own name each give an
    // empty response with status 0 and nothing on standard error.
    for (const char* name : {"INDEX.CGI", "index", "set", "x/index.cgi.bak", "tethra.cgi"}) {
        const Response r = cgi.get(name);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

TEST_F(CgiProgramTest, OptionsAndOperands) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string version = "zorb-tethra-cgi 0.1.0\n";
    // Each case runs through the manifest link. The version options print the version and end with
    // status 1. Unknown options and operands also end with 1, and operands are listed on standard
    // error.
    const Case cases[] = {
        {{"--version"}, 1, version, ""},
        {{"-v"}, 1, version, ""},
        {{"-W", "version"}, 1, version, ""},
        {{"-v", "-n"}, 1, version + "Ignore the hang-up signal.", ""},
        {{"x"}, 1, "", "non-option ARGV-elements: x "},
        {{"-v", "x", "y"}, 1, version, "non-option ARGV-elements: x y "},
        {{"-q"}, 1, "", ""},
        {{"--bogus"}, 1, "", ""},
        {{"-W", "bogus"}, 1, "", ""},
    };
    const std::string manifest = cgi.link("manifest.appcache.cgi");
    for (const Case& c : cases) {
        const Response r = cgi.run(manifest, {"QUERY_STRING="}, "", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }

    // -n (or its long form) announces itself and the response follows.
    for (const char* option : {"-n", "--nohup", "-Wnohup"}) {
        const Response r = cgi.run(manifest, {"QUERY_STRING="}, "", {option});
        EXPECT_EQ(r.status, 0) << option;
        // rfind(..., 0) tests for a prefix. The notice has no newline, so the first header follows
        // it directly.
        EXPECT_EQ(r.out.rfind("Ignore the hang-up signal.Pragma: no-cache\n", 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.out, MANIFEST)) << option;
    }
}

TEST_F(CgiProgramTest, NoUsableLocaleGivesAnEmptyResponse) {
    // A locale with an unknown codeset makes the program end with status 1 before it writes
    // anything.
    const Response r = cgi.run(cgi.link("manifest.appcache.cgi"),
                               {"LC_ALL=xx_YY.NO-SUCH-CODESET", "QUERY_STRING="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(CgiProgramTest, FormShowsTheStoredSettings) {
    cgi.writeSettings(STORED);
    const Response r = cgi.get("index.cgi", "theme=vendri_v2");
    EXPECT_EQ(r.status, 0);
    expectFixedHeaders(r, "text/html;charset=utf-8");
    // The whole body is compared. The stored port appears as value 9901, ACCEPT_ANYHOST=1 selects
    // On, and the token field gets an empty value rather than the stored token.
    const std::string expected =
        std::string(DOC_BEGIN) +
        "<form method=\"POST\" action=\"set.cgi\" id=\"form\" name=\"form\">\n"
        "<input type=\"hidden\" name=\"theme\" value=\"vendri_v2\">\n" +
        NAVIGATION +
        "<div data-role=\"page\" id=\"PAGE_1\">\n"
        "<div data-role=\"header\"><h1>Tethra Settings</h1>\n</div>"
        "<div role=\"main\" class=\"ui-content\">\n"
        "<div data-role=\"collapsible\" data-collapsed=\"false\"><h4>Tethra</h4>\n"
        "<div><label class=\"control-label\" for=\"TETHRA_ACCEPT_ANYHOST\">Remote Connections"
        "</label>\n"
        "<select class=\"form-control\" name=\"TETHRA_ACCEPT_ANYHOST\" id "
        "=\"TETHRA_ACCEPT_ANYHOST\""
        " data-role=\"slider\">\n"
        "<option value=\"0\">Off</option>\n"
        "<option value=\"1\" selected>On</option>\n"
        "</select>\n"
        "<span class=\"help-block\">Allow connection requests from outside of the router.</span>"
        "</div>\n"
        "<div><label class=\"control-label\" for=\"TETHRA_LISTEN\">TCP Port</label>\n"
        "<input class=\"form-control\" type=\"number\" name=\"TETHRA_LISTEN\" id=\"TETHRA_LISTEN\""
        " value=\"9901\" min=\"1\" max=\"65535\" step=\"1\" required>\n"
        "<span class=\"help-block\">The TCP port to listen for connection requests ( 1 - 65535 )."
        "</span></div>\n"
        "<div><label class=\"control-label\" for=\"TETHRA_AUTHTOKEN\">Authentication Token"
        "</label>\n"
        "<input class=\"form-control\" type=\"password\" autocomplete=\"off\" "
        "name=\"TETHRA_AUTHTOKEN\" id=\"TETHRA_AUTHTOKEN\" value=\"\" maxlength=\"16\" "
        "pattern=\"^(()|([0-9A-Fa-f]{16}))$\" title=\"Empty or 16 hexadecimal digits\">\n"
        "<span class=\"help-block\">Enter a value only if the Tethra authentication token ( 16 "
        "hexadecimal digits ) is to be changed; otherwise, leave this blank to keep the current "
        "authentication token.</span></div>\n"
        "</div>"
        "<button class=\"ui-btn ui-btn-inline\" type=\"submit\" name=\"submit\" id =\"submit\">"
        "Save</button>\n"
        "<button class=\"ui-btn ui-btn-inline\" type=\"reset\" name=\"restore\" id =\"restore\">"
        "Restore</button>\n"
        "<button class=\"ui-btn ui-btn-inline\" type=\"button\" name=\"return\" id =\"return\">"
        "Return</button>\n"
        "</div></div>"
        "</form>\n"
        "</body>\n</html>\n";
    EXPECT_EQ(r.body(), expected);
}

TEST_F(CgiProgramTest, FormForMissingEntriesAndAHostileTheme) {
    // A file with none of the form's keys: the page falls back to Off, port 0 and no token value.
    cgi.writeSettings("# nothing the form handles\nOTHER=1\n");
    // The query decodes to a theme holding quotes and a script element; x=1 is an extra parameter.
    const Response r = cgi.get("index.cgi", "theme=%22%3E%3Cscript%3Ealert(1)%3C/script%3E&x=1");
    EXPECT_EQ(r.status, 0);
    const std::string body = r.body();
    EXPECT_TRUE(contains(body,
                         "<input type=\"hidden\" name=\"theme\" "
                         "value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">\n"));
    // The escaped theme is the only trace of it; no raw script tag appears anywhere in the body.
    EXPECT_FALSE(contains(body, "<script>"));
    EXPECT_TRUE(contains(body, "<option value=\"0\" selected>Off</option>"));
    EXPECT_TRUE(contains(body, "id=\"TETHRA_LISTEN\" value=\"0\" min=\"1\""));
    // No stored token: no value attribute at all.
    EXPECT_TRUE(contains(body, "id=\"TETHRA_AUTHTOKEN\" maxlength=\"16\""));
    // The hostile theme does not reach the stylesheet link.
    EXPECT_TRUE(contains(body, "<link rel=\"stylesheet\" href=\"../css/vendri_v2.css\">"));
}

TEST_F(CgiProgramTest, FormErrorsCarryStatus500) {
    const std::string statusLine = "Status: 500 Internal Server Error\n";
    // No settings file.
    Response r = cgi.get("index.cgi");
    EXPECT_EQ(r.status, 0);
    expectFixedHeaders(r, "text/plain;charset=utf-8", statusLine);
    EXPECT_EQ(r.body(), "An error occurred while attempting to access /opt/tethra/etc/settings");

    // A settings path that cannot be read as a file.
    ASSERT_EQ(mkdir(cgi.settingsPath().c_str(), 0755), 0);
    r = cgi.get("index.cgi");
    EXPECT_EQ(r.body(), "An error occurred while attempting to access /opt/tethra/etc/settings");
    // Frees the path for writeSettings below.
    rmdir(cgi.settingsPath().c_str());

    // A query that cannot be parsed.
    cgi.writeSettings(STORED);
    // %00 decodes to a NUL, which makes the query unparsable; the page reports this with the
    // memory message.
    r = cgi.get("index.cgi", "theme=a%00b");
    expectFixedHeaders(r, "text/plain;charset=utf-8", statusLine);
    EXPECT_EQ(r.body(), "There is insufficient memory available to process the request.");
    // ... gives no manifest at all.
    r = cgi.get("manifest.appcache.cgi", "a=%00");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CgiProgramTest, ResultPageAfterASave) {
    cgi.writeSettings(STORED);
    // theme=second follows the theme=vendri_v2 in validPost, and the page shows vendri_v2, so the
    // first theme given is the one used.
    const Response r = cgi.post(validPost() + "&theme=second");
    EXPECT_EQ(r.status, 0);
    expectFixedHeaders(r, "text/html;charset=utf-8");
    // The result page has an empty form action, PAGE_2 and only a Return button.
    const std::string expected =
        std::string(DOC_BEGIN) +
        "<form method=\"POST\" action=\"\" id=\"form\" name=\"form\">\n"
        "<input type=\"hidden\" name=\"theme\" value=\"vendri_v2\">\n" +
        NAVIGATION +
        "<div data-role=\"page\" id=\"PAGE_2\">\n"
        "<div data-role=\"header\"><h1>Tethra Settings</h1>\n</div>"
        "<div role=\"main\" class=\"ui-content\">\n"
        "<div data-role=\"collapsible\" data-collapsed=\"false\"><h4 class=\"success\">Success"
        "</h4>\n" +
        SAVED_MESSAGE +
        "</div>"
        "<button class=\"ui-btn ui-btn-inline\" type=\"button\" name=\"return\" id =\"return\">"
        "Return</button>\n"
        "</div></div>"
        "</form>\n"
        "</body>\n</html>\n";
    EXPECT_EQ(r.body(), expected);
}

TEST_F(CgiProgramTest, SavesOnlyWhenEveryFieldIsValid) {
    struct Case {
        std::string body;
        std::string file;  // the settings file afterwards; empty: unchanged
    };
    // An empty expected file means no change; the loop then compares the file against STORED.
    const std::string unchanged;
    // A saved file keeps TETHRA_LOG_LEVEL first. When the posted token is blank or missing, the
    // stored token line comes next, before the posted keys; otherwise the keys keep their stored
    // order.
    const Case cases[] = {
        {validPost(),
         "TETHRA_LOG_LEVEL=2\nTETHRA_ACCEPT_ANYHOST=1\nTETHRA_LISTEN=1234\n"
         "TETHRA_AUTHTOKEN=aaaabbbbccccdddd\n"},
        {validPost("1", "AbCdEf0123456789"),
         "TETHRA_LOG_LEVEL=2\nTETHRA_ACCEPT_ANYHOST=1\nTETHRA_LISTEN=1\n"
         "TETHRA_AUTHTOKEN=AbCdEf0123456789\n"},
        {validPost("65535"),
         "TETHRA_LOG_LEVEL=2\nTETHRA_ACCEPT_ANYHOST=1\nTETHRA_LISTEN=65535\n"
         "TETHRA_AUTHTOKEN=aaaabbbbccccdddd\n"},
        // A blank or absent token keeps the stored one in its place.
        {validPost("80", ""),
         "TETHRA_LOG_LEVEL=2\nTETHRA_AUTHTOKEN=0011223344556677\nTETHRA_ACCEPT_ANYHOST=1\n"
         "TETHRA_LISTEN=80\n"},
        {"TETHRA_LISTEN=81&TETHRA_ACCEPT_ANYHOST=0",
         "TETHRA_LOG_LEVEL=2\nTETHRA_AUTHTOKEN=0011223344556677\nTETHRA_ACCEPT_ANYHOST=0\n"
         "TETHRA_LISTEN=81\n"},
        {validPost("0"), unchanged},
        {validPost("65536"), unchanged},
        {validPost("99x"), unchanged},
        {validPost(""), unchanged},
        {validPost("4294968530"), unchanged},  // 1234 once cut to 32 bits
        {validPost("1234", "aaaabbbbccccddd"), unchanged},
        {validPost("1234", "aaaabbbbccccddddd"), unchanged},
        {validPost("1234", "aaaabbbbccccdddx"), unchanged},
        {"TETHRA_ACCEPT_ANYHOST=2&TETHRA_LISTEN=1234", unchanged},
        {"TETHRA_ACCEPT_ANYHOST=-1&TETHRA_LISTEN=1234", unchanged},
        {"TETHRA_ACCEPT_ANYHOST=abc&TETHRA_LISTEN=1234", unchanged},
        {"TETHRA_LISTEN=1234&TETHRA_AUTHTOKEN=aaaabbbbccccdddd", unchanged},
        {"TETHRA_ACCEPT_ANYHOST=1&TETHRA_AUTHTOKEN=aaaabbbbccccdddd", unchanged},
        {"", unchanged},
    };
    for (const Case& c : cases) {
        // Every case starts from the same file, so an unchanged result means nothing was written
        // at all.
        cgi.writeSettings(STORED);
        const Response r = cgi.post(c.body);
        EXPECT_EQ(r.status, 0) << c.body;
        const bool saved = !c.file.empty();
        EXPECT_EQ(readFile(cgi.settingsPath()), saved ? c.file : STORED) << c.body;
        EXPECT_TRUE(contains(r.body(), saved ? SAVED_MESSAGE : NOT_SAVED_MESSAGE)) << c.body;
        if (!saved) {
            // Each refused case also gets the Failed heading.
            EXPECT_TRUE(contains(r.body(), "<h4 class=\"failed\">Failed</h4>")) << c.body;
        }
    }
}

TEST_F(CgiProgramTest, SaveWithoutAFileCreatesOneWithThePostedKeys) {
    // With no settings file and a blank token, the new file holds only the two posted keys, in the
    // order posted, with no token line.
    Response r = cgi.post(validPost("2000", ""));
    EXPECT_TRUE(contains(r.body(), SAVED_MESSAGE));
    EXPECT_EQ(readFile(cgi.settingsPath()), "TETHRA_ACCEPT_ANYHOST=1\nTETHRA_LISTEN=2000\n");
}

TEST_F(CgiProgramTest, RequestsThatCannotBeParsedSaveNothing) {
    const std::string set = cgi.link("set.cgi");
    const std::string form = "CONTENT_TYPE=application/x-www-form-urlencoded";
    // Exactly the limit is read; one byte more is not.
    std::string body = validPost("3000") + "&pad=";
    // Pads to exactly 65536 bytes: validPost("3000"), then "&pad=", then p characters.
    body.append(64 * 1024 - body.size(), 'p');
    ASSERT_EQ(body.size(), 65536u);
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string input;
        bool saved;
    };
    // 65536 bytes are accepted and 65537 are not. A body shorter than CONTENT_LENGTH, a length
    // with junk, another media type and a GET each save nothing. A charset parameter on the form
    // media type is accepted.
    const Case cases[] = {
        {"64 KiB body", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=65536"}, body, true},
        {"body over 64 KiB",
         {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=65537"},
         body + "p",
         false},
        {"short body", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=9999"}, validPost(), false},
        {"bad length", {"REQUEST_METHOD=POST", form, "CONTENT_LENGTH=12x"}, validPost(), false},
        {"other media type",
         {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=x",
          "CONTENT_LENGTH=" + std::to_string(validPost().size())},
         validPost(),
         false},
        {"GET with the fields in the query",
         {"REQUEST_METHOD=GET", "QUERY_STRING=" + validPost()},
         "",
         false},
        {"media type with charset",
         {"REQUEST_METHOD=POST", form + ";charset=UTF-8",
          "CONTENT_LENGTH=" + std::to_string(validPost().size())},
         validPost(),
         true},
    };
    for (const Case& c : cases) {
        cgi.writeSettings(STORED);
        const Response r = cgi.run(set, c.env, c.input);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(contains(r.body(), c.saved ? SAVED_MESSAGE : NOT_SAVED_MESSAGE)) << c.name;
        // A saved case writes port 3000 or 1234 in place of 9901, so its file always differs from
        // STORED.
        EXPECT_EQ(readFile(cgi.settingsPath()) != STORED, c.saved) << c.name;
    }
}

TEST_F(CgiProgramTest, RestartOutcomes) {
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"exit 0\n", SAVED_MESSAGE},
        {"exit 1\n", NOT_RESTARTED_MESSAGE},
        {"exit 3\n", NOT_RESTARTED_MESSAGE},
        // The command run by the shell ended by a signal: SIGINT and SIGQUIT
        // count as failures, any other signal as a restart.
        {"kill -KILL $PPID\n", SAVED_MESSAGE},
        {"kill -INT $PPID\n", NOT_RESTARTED_MESSAGE},
        // The script alone killed: the shell reports exit code 128 + 9.
        {"kill -KILL $$\n", NOT_RESTARTED_MESSAGE},
        {"echo 'noise on standard output'\nexit 0\n", SAVED_MESSAGE},
    };
    for (const Case& c : cases) {
        cgi.writeSettings(STORED);
        // The first line records in init.args, next to the script, how the script was called; the
        // case's own lines run after it.
        cgi.writeInit(std::string("echo \"$0 $*\" > \"$(dirname \"$0\")/init.args\"\n") + c.script);
        const Response r = cgi.post(validPost("4000"));
        EXPECT_EQ(r.status, 0) << c.script;
        EXPECT_EQ(r.out.rfind("Pragma: no-cache\n", 0), 0u) << c.script;
        EXPECT_TRUE(contains(r.body(), c.message)) << c.script;
        // The file is replaced before the restart, whatever the restart does.
        EXPECT_TRUE(contains(readFile(cgi.settingsPath()), "TETHRA_LISTEN=4000\n")) << c.script;
        // The script is run by its fixed path with the single argument restart.
        EXPECT_EQ(readFile(cgi.etc() + "/init.args"), "/opt/tethra/etc/init restart\n");
    }

    // No start-up script at all.
    unlink((cgi.etc() + "/init").c_str());
    // Without the script the save still happens; only the restart fails.
    const Response r = cgi.post(validPost("4001"));
    EXPECT_TRUE(contains(r.body(), NOT_RESTARTED_MESSAGE));
    EXPECT_TRUE(contains(readFile(cgi.settingsPath()), "TETHRA_LISTEN=4001\n"));
}

TEST_F(CgiProgramTest, FileIsReplacedInOneStepWithMode0640) {
    cgi.writeSettings(STORED);
    // A loose mode on the old file shows that the new file's 0640 comes from the program and is
    // not copied from the old file.
    chmod(cgi.settingsPath().c_str(), 0666);
    struct stat before;
    ASSERT_EQ(stat(cgi.settingsPath().c_str(), &before), 0);
    EXPECT_TRUE(contains(cgi.post(validPost()).body(), SAVED_MESSAGE));
    struct stat after;
    ASSERT_EQ(stat(cgi.settingsPath().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // Only init and settings remain, so no temporary file is left next to settings.
    EXPECT_EQ(listDirectory(cgi.etc()), (std::set<std::string>{"init", "settings"}));

    // A rename that fails leaves no temporary file behind.
    unlink(cgi.settingsPath().c_str());
    // A non-empty directory at the settings path makes the rename fail; the keep subdirectory
    // makes sure it is not empty.
    ASSERT_EQ(mkdir(cgi.settingsPath().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((cgi.settingsPath() + "/keep").c_str(), 0755), 0);
    EXPECT_TRUE(contains(cgi.post(validPost()).body(), NOT_SAVED_MESSAGE));
    EXPECT_EQ(listDirectory(cgi.etc()), (std::set<std::string>{"init", "settings"}));
}

TEST_F(CgiProgramTest, ConcurrentSavesLeaveOneCompleteFile) {
    cgi.writeSettings(STORED);
    const std::string set = cgi.link("set.cgi");
    // Eight saves, with ports 5000 to 5007, race on the same file.
    const int count = 8;
    std::vector<testsupport::Process> saves;
    std::set<std::string> ports;
    for (int i = 0; i < count; ++i) {
        const std::string body = validPost(std::to_string(5000 + i));
        ports.insert("TETHRA_LISTEN=" + std::to_string(5000 + i) + "\n");
        saves.push_back(cgi.start(
            set, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())}, body));
    }
    // Whoever reads the path meanwhile sees a whole file, old or new.
    auto complete = [&](const std::string& text) {
        // A file counts as whole when it has all four keys; a half-written file would be missing
        // some of them.
        return contains(text, "TETHRA_LOG_LEVEL=2\n") &&
               contains(text, "TETHRA_ACCEPT_ANYHOST=1\n") && contains(text, "TETHRA_AUTHTOKEN=") &&
               contains(text, "TETHRA_LISTEN=");
    };
    int reads = 0;
    bool allComplete = true;
    const bool finished = testsupport::waitUntil(
        [&] {
            // complete() comes first in the &&, so the file is read on every poll even after an
            // incomplete read has turned allComplete false for good.
            allComplete = complete(readFile(cgi.settingsPath())) && allComplete;
            ++reads;
            for (testsupport::Process& p : saves) {
                if (p.running()) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(allComplete) << "after " << reads << " reads";
    for (testsupport::Process& p : saves) {
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(contains(p.out(), SAVED_MESSAGE));
    }
    const std::string last = readFile(cgi.settingsPath());
    // The final file holds exactly one of the eight port lines: one save's file wins whole, never
    // a mix of two.
    int matching = 0;
    for (const std::string& port : ports) {
        matching += contains(last, port) ? 1 : 0;
    }
    EXPECT_EQ(matching, 1) << last;
    EXPECT_EQ(listDirectory(cgi.etc()), (std::set<std::string>{"init", "settings"}));
}

// True once process `pid` catches signal `sig` (its handler is installed).
bool catches(pid_t pid, int sig) {
    // SigCgt is the hexadecimal mask of caught signals, where bit sig-1 stands for signal sig:
    // SIGTERM (15) is bit 14.
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) {
        return false;
    }
    // stoull reads the 16 hexadecimal digits after the tab.
    const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

// A save that waits for its body on a FIFO that the test holds open.
class CgiSignalTest : public CgiProgramTest {
  protected:
    // Each test starts with stored settings and a FIFO named body for the request to read.
    void SetUp() override {
        cgi.writeSettings(STORED);
        fifo = cgi.file("body");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        // Closing the writer gives end of file to a process that is still reading.
        if (writer >= 0) {
            close(writer);
        }
    }

    testsupport::Process startSave(const std::vector<std::string>& args = {}) {
        // Read and write: opening does not wait for the reader.
        writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        // CONTENT_LENGTH is the size of validPost(), so the process waits on the FIFO until
        // sendBody() writes the body.
        testsupport::Process p = cgi.startReading(
            cgi.link("set.cgi"),
            {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(validPost().size())}, fifo,
            args);
        const pid_t pid = p.pid();
        // Signals are sent only after the handlers are in place, so a signal's default action
        // cannot end the process early.
        EXPECT_TRUE(testsupport::waitUntil([&] { return catches(pid, SIGTERM); }))
            << "the signal handlers were not installed";
        return p;
    }
    void sendBody() {
        const std::string body = validPost();
        EXPECT_EQ(write(writer, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }

    std::string fifo;
    int writer = -1;
};

TEST_F(CgiSignalTest, IgnoredSignalsLetTheRequestFinish) {
    // With -n, SIGHUP is ignored along with the other four, so the request keeps waiting for its
    // body.
    testsupport::Process p = startSave({"-n"});
    for (int sig : {SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP}) {
        p.signal(sig);
    }
    sendBody();
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(contains(p.out(), SAVED_MESSAGE));
}

TEST_F(CgiSignalTest, ThirdStopSignalEndsTheProcessAtOnce) {
    testsupport::Process p = startSave();
    // Three different signals: the same one twice might arrive as one.
    p.signal(SIGHUP);
    p.signal(SIGINT);
    p.signal(SIGTERM);
    // Status 1 within three seconds: the third stop signal does not wait out the grace period.
    EXPECT_EQ(p.wait(std::chrono::seconds(3)), 1);
    EXPECT_EQ(p.out(), "");
}

TEST_F(CgiSignalTest, StopSignalGivesTheRequestFiveSeconds) {
    testsupport::Process p = startSave();
    const auto signalled = std::chrono::steady_clock::now();
    // No body is ever sent, so the process waits out the grace period and exits with 1; 4500 ms
    // allows some slack against the five seconds.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(15)), 1);
    const auto waited = std::chrono::steady_clock::now() - signalled;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_EQ(p.out(), "");
    // A request that is cut short writes nothing to the file.
    EXPECT_EQ(readFile(cgi.settingsPath()), STORED);
}

TEST_F(CgiSignalTest, RequestThatFinishesWithinTheGraceEndsNormally) {
    testsupport::Process p = startSave();
    p.signal(SIGTERM);
    // The body arrives during the grace period, so the save completes and the process exits with
    // 0.
    sendBody();
    EXPECT_EQ(p.wait(std::chrono::seconds(4)), 0);
    EXPECT_TRUE(contains(p.out(), SAVED_MESSAGE));
}

TEST_F(CgiProgramTest, ClosedOutputPipeDoesNotKillTheProcess) {
    const std::string manifest = cgi.link("manifest.appcache.cgi");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody will ever read
    // The CGI is started directly, not through CgiProgram, so its standard output is a pipe with
    // no reader and its writes raise SIGPIPE unless the program ignores that signal.
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        setenv("QUERY_STRING", "", 1);
        execl(manifest.c_str(), manifest.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end too, so the child holds the pipe's only open end.
    close(fds[1]);
    int status = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
    // A death by a signal, SIGPIPE above all, fails here and names the signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
