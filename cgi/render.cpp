/*
 * Writes the settings page as HTML straight onto a stdio stream, one fragment per call, with no
 * buffering or state of its own. The begin and end calls must be paired and nested by the caller
 * in the order document, form or page, section, input, because nothing here tracks what is open.
 * Every input is framed by render_input_begin and render_input_end into a div holding its label,
 * control and help text. Caller text goes through render_text's escaping, while fixed markup goes
 * through render_raw unchanged.
 */
#include "render.h"

#include <string.h>

#include "cgilog.h"

namespace {

// Writes the text without escaping, so it is only for the markup constants in this file; strlen
// needs a non-null text.
void render_raw(FILE* stream, const char* text) {
    fwrite(text, 1, strlen(text), stream);
}

// ` name="NAME"` and the id in one of the two spellings the markup uses.
void render_name_and_id(FILE* stream, const char* name, const char* idPrefix) {
    // Without a name neither the name nor the id attribute is written.
    if (!name) {
        return;
    }
    // With RENDER_ID and the name TETHRA_LISTEN this writes ` name="TETHRA_LISTEN"
    // id="TETHRA_LISTEN"`; the prefix both closes the name's quote and opens the id's.
    render_raw(stream, " name=\"");
    render_text(stream, name);
    render_raw(stream, idPrefix);
    render_text(stream, name);
    fputc('"', stream);
}

// Selects and buttons take the spaced spelling, text and number inputs the other one.
const char* const RENDER_ID_SPACED = "\" id =\"";
const char* const RENDER_ID = "\" id=\"";

// The label's for attribute is the field name, which render_name_and_id also writes as the
// control's id, so the label points at its control; a null label writes no label at all.
void render_input_begin(FILE* stream, const char* name, const char* label) {
    render_raw(stream, "<div>");
    render_label(stream, name, label);
}

// Closes the div that render_input_begin opened; the help text goes after the control inside it.
void render_input_end(FILE* stream, const char* help) {
    render_help(stream, help);
    render_raw(stream, "</div>\n");
}

}  // namespace

// A null text writes nothing, so optional attributes can pass null and get an empty value. The
// single quote is not escaped, so every attribute this file writes uses double quotes. For
// example, `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`.
void render_text(FILE* stream, const char* text) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    if (!text) {
        return;
    }
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '"':
                render_raw(stream, "&quot;");
                break;
            case '&':
                render_raw(stream, "&amp;");
                break;
            case '<':
                render_raw(stream, "&lt;");
                break;
            case '>':
                render_raw(stream, "&gt;");
                break;
            default:
                fputc(*p, stream);
                break;
        }
    }
}

void render_doc_begin(FILE* stream, const char* title, int theme) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    // The one theme there is uses the stylesheet below.
    (void)theme;
    render_raw(stream,
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
               "name=\"viewport\" content=\"width=device-width, initial-scale=1, "
               "user-scalable=yes\">\n");
    // A null title leaves the title element out.
    if (title) {
        render_raw(stream, "<title>");
        render_text(stream, title);
        render_raw(stream, "</title>\n");
    }
    // The stylesheet and script paths are relative to the directory the page is served from. This
    // opens the body, which render_doc_end closes.
    render_raw(
        stream,
        "<link rel=\"stylesheet\" href=\"../css/vendri_v2.css\">\n"
        "<script type=\"text/javascript\" src=\"../lib/jquery/1.11.1/jquery.min.js\">"
        "</script>\n"
        "<script type=\"text/javascript\" src=\"../lib/modernizr/2.8.3/modernizr.custom.js\">"
        "</script>\n"
        "<script type=\"text/javascript\" src=\"../js/formpost.js\"></script>\n"
        "</head>\n<body>\n"
        "<noscript><hr><p>This web browser does not support JavaScript or has it disabled."
        "</p><hr></noscript>\n");
}

void render_doc_end(FILE* stream) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "</body>\n</html>\n");
}

void render_form_begin(FILE* stream, const char* action, const char* name) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    // The same name goes into both the id and the name attribute; a null action or name gives an
    // empty attribute.
    render_raw(stream, "<form method=\"POST\" action=\"");
    render_text(stream, action);
    render_raw(stream, "\" id=\"");
    render_text(stream, name);
    render_raw(stream, "\" name=\"");
    render_text(stream, name);
    render_raw(stream, "\">\n");
}

void render_form_end(FILE* stream) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "</form>\n");
}

// Unlike the other public writers this one has no stream check.
void render_navigation(FILE* stream, const char* title) {
    render_raw(stream,
               "<div id=\"sidebar\" data-role=\"panel\" data-position=\"left\" "
               "data-display=\"reveal\" data-swipe-close=true>\n"
               "<div data-role=\"header\"><h1>");
    render_text(stream, title);
    render_raw(stream,
               "</h1></div>"
               "<div role=\"main\" class=\"ui-content\">\n"
               "<h4>Router</h4>"
               "<a href=\"/slog.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">"
               "System Log</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">&nbsp;"
               "</span></span></a>\n"
               "<a href=\"/module.cgi\"><span class=\"ui-btn-inner\"><span class=\"ui-btn-text\">"
               "Return to Router</span><span class=\"ui-icon ui-icon-delete ui-icon-shadow\">"
               "&nbsp;</span></span></a>\n"
               "</div><div data-role=\"footer\"></div></div>");
}

// Opens two divs, the page and its main content; render_page_end closes both, in that order, with
// the footer between them.
void render_page_begin(FILE* stream, const char* id, const char* title) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "<div data-role=\"page\"");
    if (id) {
        render_raw(stream, " id=\"");
        render_text(stream, id);
        fputc('"', stream);
    }
    render_raw(stream, ">\n");
    if (title) {
        render_raw(stream, "<div data-role=\"header\"><h1>");
        render_text(stream, title);
        render_raw(stream, "</h1>\n</div>");
    }
    render_raw(stream, "<div role=\"main\" class=\"ui-content\">\n");
}

void render_page_end(FILE* stream, const char* footer) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "</div>");
    if (footer) {
        render_raw(stream, "<div data-role=\"footer\"><h4>");
        render_text(stream, footer);
        render_raw(stream, "</h4></div>");
    }
    render_raw(stream, "</div>");
}

void render_section_begin(FILE* stream, const char* title, const char* css_class) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    // data-collapsed is false, so every section starts expanded.
    render_raw(stream, "<div data-role=\"collapsible\" data-collapsed=\"false\">");
    // The heading and its class are written only when there is a title; without one, css_class is
    // ignored.
    if (title) {
        render_raw(stream, "<h4");
        if (css_class) {
            render_raw(stream, " class=\"");
            render_text(stream, css_class);
            fputc('"', stream);
        }
        fputc('>', stream);
        render_text(stream, title);
        render_raw(stream, "</h4>");
    }
    fputc('\n', stream);
}

void render_section_end(FILE* stream) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "</div>");
}

void render_label(FILE* stream, const char* for_id, const char* text) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    // Without a text the whole label is left out, even when for_id is given.
    if (!text) {
        return;
    }
    render_raw(stream, "<label class=\"control-label\"");
    if (for_id) {
        render_raw(stream, " for=\"");
        render_text(stream, for_id);
        fputc('"', stream);
    }
    fputc('>', stream);
    render_text(stream, text);
    render_raw(stream, "</label>\n");
}

void render_help(FILE* stream, const char* text) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    if (!text) {
        return;
    }
    render_raw(stream, "\n<span class=\"help-block\">");
    render_text(stream, text);
    render_raw(stream, "</span>");
}

// Shown as an Off/On select in slider style that posts "0" or "1"; any nonzero value selects On,
// so a value of 2 shows On.
void render_input_boolean(FILE* stream, const char* name, const char* label, const char* help,
                          int value) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_input_begin(stream, name, label);
    render_raw(stream, "<select class=\"form-control\"");
    render_name_and_id(stream, name, RENDER_ID_SPACED);
    render_raw(stream, " data-role=\"slider\">\n");
    fprintf(stream, "<option value=\"0\"%s>Off</option>\n", value == 0 ? " selected" : "");
    fprintf(stream, "<option value=\"1\"%s>On</option>\n", value != 0 ? " selected" : "");
    render_raw(stream, "</select>");
    render_input_end(stream, help);
}

// The value is written even when it lies outside min and max. A bound equal to its RENDER_NO_
// sentinel writes no attribute, so min 1 and max 65535 give min="1" max="65535".
void render_input_integer(FILE* stream, const char* name, const char* label, const char* help,
                          int64_t value, int64_t min, int64_t max, bool required) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_input_begin(stream, name, label);
    render_raw(stream, "<input class=\"form-control\" type=\"number\"");
    render_name_and_id(stream, name, RENDER_ID);
    fprintf(stream, " value=\"%lli\"", static_cast<long long>(value));
    if (min != RENDER_NO_MIN) {
        fprintf(stream, " min=\"%lli\"", static_cast<long long>(min));
    }
    if (max != RENDER_NO_MAX) {
        fprintf(stream, " max=\"%lli\"", static_cast<long long>(max));
    }
    render_raw(stream, " step=\"1\"");
    if (required) {
        render_raw(stream, " required");
    }
    fputc('>', stream);
    render_input_end(stream, help);
}

void render_input_list(FILE* stream, const char* name, const char* label, const char* help,
                       int64_t value, const formcgi_choice_list_t* choices) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_input_begin(stream, name, label);
    render_raw(stream, "<select class=\"form-control\"");
    render_name_and_id(stream, name, RENDER_ID_SPACED);
    render_raw(stream, ">\n");
    // A null choice list gives an empty select. Only an option whose value equals value is marked
    // selected; when none matches, no option is marked.
    for (unsigned i = 0; choices && i < choices->count; ++i) {
        const formcgi_choice_t& choice = choices->rows[i];
        // Choice labels are the program's own constants and go out as they are.
        fprintf(stream, "<option value=\"%lli\"%s>%s</option>\n",
                static_cast<long long>(choice.value), choice.value == value ? " selected" : "",
                choice.label ? choice.label : "");
    }
    render_raw(stream, "</select>");
    render_input_end(stream, help);
}

void render_input_string(FILE* stream, const char* name, const char* label, const char* help,
                         const char* value, const char* pattern, int maxlength, bool password,
                         bool required, const char* title) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_input_begin(stream, name, label);
    render_raw(stream, password
                           ? "<input class=\"form-control\" type=\"password\" autocomplete=\"off\""
                           : "<input class=\"form-control\" type=\"text\"");
    render_name_and_id(stream, name, RENDER_ID);
    // A null value writes no value attribute, while a password input with a value writes value=""
    // instead of the stored text.
    if (value) {
        // A password input never shows the stored value.
        render_raw(stream, " value=\"");
        if (!password) {
            render_text(stream, value);
        }
        fputc('"', stream);
    }
    // A maxlength of zero or less writes no attribute.
    if (maxlength > 0) {
        fprintf(stream, " maxlength=\"%i\"", maxlength);
    }
    if (pattern) {
        // The pattern is escaped like any text, so a pattern such as [0-9A-Fa-f]{16} goes out
        // unchanged.
        render_raw(stream, " pattern=\"");
        render_text(stream, pattern);
        fputc('"', stream);
    }
    if (required) {
        render_raw(stream, " required");
    }
    if (title) {
        render_raw(stream, " title=\"");
        render_text(stream, title);
        fputc('"', stream);
    }
    fputc('>', stream);
    render_input_end(stream, help);
}

void render_button(FILE* stream, int kind, const char* name, const char* text) {
    if (LOG_PRECONDITION_FAILS(NULL != stream)) {
        return;
    }
    render_raw(stream, "<button class=\"ui-btn ui-btn-inline\"");
    // Any kind other than submit or reset becomes a plain button, which does not submit the form.
    switch (kind) {
        case RENDER_BUTTON_SUBMIT:
            render_raw(stream, " type=\"submit\"");
            break;
        case RENDER_BUTTON_RESET:
            render_raw(stream, " type=\"reset\"");
            break;
        default:
            render_raw(stream, " type=\"button\"");
            break;
    }
    render_name_and_id(stream, name, RENDER_ID_SPACED);
    fputc('>', stream);
    render_text(stream, text);
    render_raw(stream, "</button>\n");
}
