/*
 * Serves the pages of tethra.cgi and the response pieces they share. cgi_index parses the query,
 * loads the stored settings and renders one form page per page-table entry, filling each field
 * from those settings. It posts to set.cgi, where cgi_set hands the POSTed request to formcgi to
 * validate and save, then restarts the user module and reports which step failed. Every response
 * starts with cgi_send_headers, and cgi_send_error puts a Status line before it. The theme name
 * travels from page to page in a hidden field and picks the stylesheet number through
 * theme_lookup.
 */
#include "cgi.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "cgilog.h"
#include "formcgi.h"
#include "render.h"
#include "request.h"
#include "settings.h"

namespace {

// In ascending order of code: searched by bisection.
const cgi_status_t cgi_status_table[] = {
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

// Not const, because theme_lookup sorts it in place before each search.
theme_t theme_table[] = {
    {"vendri_v2", 0},
};

// Both messages become the plain-text body of a 500 response from cgi_index.
const char* const CGI_MESSAGE_NO_MEMORY =
    "There is insufficient memory available to process the request.";
const char* const CGI_MESSAGE_NO_SETTINGS =
    "An error occurred while attempting to access " FORMCGI_SETTINGS_PATH;

// Subtraction cannot overflow for three-digit codes; a negative, zero or positive result orders
// the rows ascending as bsearch needs.
int cgi_compare_status_codes(const void* a, const void* b) {
    return static_cast<const cgi_status_t*>(a)->code - static_cast<const cgi_status_t*>(b)->code;
}

// Case-insensitive, so "VENDRI_V2" finds the same row as "vendri_v2".
int cgi_compare_theme_names(const void* a, const void* b) {
    return strcasecmp(static_cast<const theme_t*>(a)->name, static_cast<const theme_t*>(b)->name);
}

// The hidden field that carries the theme from page to page.
void cgi_send_theme_field(const char* theme) {
    // The theme text goes through render_text, not printf, so the value cannot close the attribute
    // early.
    printf("<input type=\"hidden\" name=\"%s\" value=\"", "theme");
    render_text(stdout, theme);
    printf("\">\n");
}

// Picks the table by the row's kind and checks the index against that table's size; an
// out-of-range index or unknown kind renders nothing for the row.
void cgi_render_field(const settings_t* settings, const formcgi_layout_entry_t& row) {
    switch (row.kind) {
        case FORMCGI_TYPE_BOOLEAN:
            if (row.index < ARRAY_SIZE(formcgi_boolean_table)) {
                const formcgi_boolean_entry_t& field = formcgi_boolean_table[row.index];
                render_input_boolean(stdout, field.key, field.label, field.help,
                                     static_cast<int>(settings_get_int(settings, field.key)));
            }
            break;
        case FORMCGI_TYPE_INTEGER:
            if (row.index < ARRAY_SIZE(formcgi_integer_table)) {
                const formcgi_integer_entry_t& field = formcgi_integer_table[row.index];
                render_input_integer(stdout, field.key, field.label, field.help,
                                     settings_get_int(settings, field.key), field.min, field.max,
                                     field.required);
            }
            break;
        case FORMCGI_TYPE_LIST:
            if (row.index < ARRAY_SIZE(formcgi_list_table)) {
                const formcgi_list_entry_t& field = formcgi_list_table[row.index];
                render_input_list(stdout, field.key, field.label, field.help,
                                  settings_get_int(settings, field.key), field.choices);
            }
            break;
        case FORMCGI_TYPE_STRING:
            if (row.index < ARRAY_SIZE(formcgi_string_table)) {
                const formcgi_string_entry_t& field = formcgi_string_table[row.index];
                render_input_string(stdout, field.key, field.label, field.help,
                                    settings_get(settings, field.key), field.pattern,
                                    static_cast<int>(field.max_length), field.password,
                                    field.required, field.title);
            }
            break;
        default:
            break;
    }
}

// Visits pages in table order, then sections in table order, then layout rows in table order, so
// within a section fields appear in layout-table order.
void cgi_render_pages(const settings_t* settings) {
    for (unsigned page = 0; page < ARRAY_SIZE(formcgi_page_table); ++page) {
        bool pageBegun = false;
        for (unsigned section = 0; section < ARRAY_SIZE(formcgi_section_table); ++section) {
            bool sectionBegun = false;
            for (const formcgi_layout_entry_t& row : formcgi_layout_table) {
                if (row.page != page) {
                    continue;
                }
                // This check comes before the section test, so a page is opened by its first row
                // in any section, even when no section ends up rendered on it.
                if (!pageBegun) {
                    render_page_begin(stdout, formcgi_page_table[page].id,
                                      formcgi_page_table[page].title);
                    pageBegun = true;
                }
                if (row.section != section) {
                    continue;
                }
                if (!sectionBegun) {
                    render_section_begin(stdout, formcgi_section_table[section].title, NULL);
                    sectionBegun = true;
                }
                cgi_render_field(settings, row);
            }
            // A section with no rows on this page produces no markup at all.
            if (sectionBegun) {
                render_section_end(stdout);
            }
        }
        // Only pages with at least one layout row get buttons and a closing tag; a page with no
        // rows is skipped entirely.
        if (pageBegun) {
            render_button(stdout, RENDER_BUTTON_SUBMIT, "submit", "Save");
            render_button(stdout, RENDER_BUTTON_RESET, "restore", "Restore");
            render_button(stdout, RENDER_BUTTON_PLAIN, "return", "Return");
            render_page_end(stdout, NULL);
        }
    }
}

}  // namespace

const char* cgi_status_text(int code) {
    const cgi_status_t key = {code, NULL};
    // bsearch relies on the table staying in ascending code order; an unlisted code such as 418
    // returns null.
    const void* row = bsearch(&key, cgi_status_table, ARRAY_SIZE(cgi_status_table),
                              sizeof(cgi_status_t), cgi_compare_status_codes);
    return row ? static_cast<const cgi_status_t*>(row)->text : NULL;
}

void cgi_send_headers(const char* content_type) {
    // Responses expire the moment they are made.
    const time_t now = time(NULL);
    struct tm utc;
    char expires[64];
    // asctime's text ends in the line end that ends the Expires line.
    if (!gmtime_r(&now, &utc) || !asctime_r(&utc, expires)) {
        // Used when the clock cannot be converted; it keeps the trailing newline that asctime_r
        // would have supplied.
        snprintf(expires, sizeof expires, "Thu Jan  1 00:00:00 1970\n");
    }
    printf("Pragma: no-cache\n");
    printf("Cache-Control: no-cache\n");
    printf("Expires: %s", expires);
    printf("X-Content-Type-Options: nosniff\n");
    printf("X-Frame-Options: deny\n");
    printf("X-XSS-Protection: 1; mode=block\n");
    // The blank line after Content-Type ends the header block, so this must be the last header
    // line sent.
    printf("Content-Type: %s\n\n", content_type);
}

void cgi_send_error(int status, const char* message) {
    // The CGI Status header carries the status to the client; it must come
    // first, inside the header block.
    const char* text = cgi_status_text(status);
    if (text) {
        printf("Status: %i %s\n", status, text);
    } else {
        // Codes missing from the table still get a Status line, just without a reason phrase.
        printf("Status: %i\n", status);
    }
    cgi_send_headers(CGI_TYPE_TEXT);
    if (message) {
        fputs(message, stdout);
    }
    // Flushed so the error response is out before the caller returns and the program exits.
    fflush(stdout);
}

int theme_lookup(const char* name) {
    if (!name) {
        return 0;
    }
    // Sorting first keeps the bsearch below valid whatever order the table's rows are written in.
    qsort(theme_table, ARRAY_SIZE(theme_table), sizeof(theme_t), cgi_compare_theme_names);
    const theme_t key = {name, 0};
    const void* row = bsearch(&key, theme_table, ARRAY_SIZE(theme_table), sizeof(theme_t),
                              cgi_compare_theme_names);
    // An unknown name falls back to theme number 0, the same as a missing one.
    return row ? static_cast<const theme_t*>(row)->number : 0;
}

int cgi_manifest_appcache(void) {
    // The query is parsed only so a failed parse can be detected; on failure nothing at all is
    // written.
    request_t* request = request_parse(REQUEST_SOURCE_QUERY);
    if (!request) {
        return 1;
    }
    cgi_send_headers(CGI_TYPE_CACHE_MANIFEST);
    printf("CACHE MANIFEST\n# v%s\n\n", CGI_VERSION);
    printf("CACHE:\n");
    printf("/module/tethra/lib/jquery-validation/1.13.1/additional-methods.min.js\n");
    printf("/module/tethra/lib/jquery-validation/1.13.1/jquery.validate.min.js\n");
    printf("/module/tethra/lib/jquery/1.11.1/jquery.min.js\n");
    printf("/module/tethra/lib/modernizr/2.8.3/modernizr.custom.js\n");
    printf("\n");
    printf("NETWORK:\n*\n\n");
    request_free(request);
    return 0;
}

int cgi_index(void) {
    request_t* request = request_parse(REQUEST_SOURCE_QUERY);
    if (!request) {
        cgi_send_error(500, CGI_MESSAGE_NO_MEMORY);
        return 1;
    }
    const char* theme = request_get_str(request, "theme");
    const int themeNumber = theme_lookup(theme);
    // Settings are loaded after the theme lookup but before any output, so a failure can still
    // send a clean 500 response.
    settings_t* settings = settings_load(FORMCGI_SETTINGS_PATH);
    if (!settings) {
        cgi_send_error(500, CGI_MESSAGE_NO_SETTINGS);
        request_free(request);
        return 1;
    }
    cgi_send_headers(CGI_TYPE_HTML);
    render_doc_begin(stdout, "Tethra", themeNumber);
    render_form_begin(stdout, "set.cgi", "form");
    // The theme received in the query is echoed back so that set.cgi sees it in the POST.
    cgi_send_theme_field(theme);
    render_navigation(stdout, "Navigation");
    cgi_render_pages(settings);
    render_form_end(stdout);
    render_doc_end(stdout);
    settings_free(settings);
    request_free(request);
    return 0;
}

int cgi_set(void) {
    // A failed parse is not an early exit: a full page is still sent, reporting that the settings
    // could not be saved.
    request_t* request = request_parse(REQUEST_SOURCE_POST);
    const char* theme = NULL;
    int themeNumber = 0;
    bool saved = false;
    bool restarted = false;
    if (request) {
        theme = request_get_str(request, "theme");
        themeNumber = theme_lookup(theme);
        saved = formcgi_update_settings_file(request);
        if (!saved) {
            log_report(LOG_LEVEL_INFO, LOG_CATEGORY_SETTINGS,
                       "DEBUG:    Failed to change settings.");
        } else {
            // The restart is attempted only after a successful save, so the module never restarts
            // on a rejected form.
            restarted = formcgi_restart_user_module();
        }
    }

    cgi_send_headers(CGI_TYPE_HTML);
    render_doc_begin(stdout, "Tethra", themeNumber);
    // A null action makes the form post back to whatever page rendered it.
    render_form_begin(stdout, NULL, "form");
    cgi_send_theme_field(theme);
    render_navigation(stdout, "Navigation");
    render_page_begin(stdout, "PAGE_2", "Tethra Settings");
    // Three outcomes: saved and restarted, saved but not restarted, or not saved (which includes a
    // request that could not be parsed).
    if (saved && restarted) {
        render_section_begin(stdout, "Success", "success");
        render_text(stdout, "The settings has been saved and the user-module has been restarted.");
    } else if (saved) {
        render_section_begin(stdout, "Failed", "failed");
        render_text(stdout, "The user-module could not be restarted.");
    } else {
        render_section_begin(stdout, "Failed", "failed");
        render_text(stdout, "The settings could not be saved.");
    }
    render_section_end(stdout);
    render_button(stdout, RENDER_BUTTON_PLAIN, "return", "Return");
    render_page_end(stdout, NULL);
    render_form_end(stdout);
    render_doc_end(stdout);
    request_free(request);
    return 0;
}
