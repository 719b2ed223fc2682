#pragma once

// HTML fragments of the settings pages, written straight onto a stream.
// Every caller-supplied text goes through render_text's escaping; a null text
// leaves out the pieces that depend on it.

#include <stdint.h>
#include <stdio.h>

#include "formcgi.h"

#define RENDER_BUTTON_PLAIN 0
#define RENDER_BUTTON_SUBMIT 1
#define RENDER_BUTTON_RESET 2

// Integer-input bounds that stand for "no bound": no attribute is written.
#define RENDER_NO_MIN INT64_C(-2147483648)
#define RENDER_NO_MAX INT64_C(9223372036854775807)

void render_doc_begin(FILE* stream, const char* title, int theme);
void render_doc_end(FILE* stream);
void render_form_begin(FILE* stream, const char* action, const char* name);
void render_form_end(FILE* stream);
// The caller must pass a stream.
void render_navigation(FILE* stream, const char* title);
void render_page_begin(FILE* stream, const char* id, const char* title);
void render_page_end(FILE* stream, const char* footer);
void render_section_begin(FILE* stream, const char* title, const char* css_class);
void render_section_end(FILE* stream);
void render_label(FILE* stream, const char* for_id, const char* text);
void render_help(FILE* stream, const char* text);
void render_input_boolean(FILE* stream, const char* name, const char* label, const char* help,
                          int value);
void render_input_integer(FILE* stream, const char* name, const char* label, const char* help,
                          int64_t value, int64_t min, int64_t max, bool required);
void render_input_list(FILE* stream, const char* name, const char* label, const char* help,
                       int64_t value, const formcgi_choice_list_t* choices);
void render_input_string(FILE* stream, const char* name, const char* label, const char* help,
                         const char* value, const char* pattern, int maxlength, bool password,
                         bool required, const char* title);
void render_button(FILE* stream, int kind, const char* name, const char* text);
// Escapes the double quote, the ampersand and the angle brackets.
void render_text(FILE* stream, const char* text);
