#pragma once

// The model of the settings page: one table per field kind, a layout table
// that places fields on pages and in sections, the validation of a posted
// form, the replacement of the settings file and the restart of the daemon.

#include <stdint.h>

#include "request.h"
#include "settings.h"

#define FORMCGI_SETTINGS_PATH "/opt/tethra/etc/settings"
#define FORMCGI_RESTART_COMMAND "/opt/tethra/etc/init restart"

#ifndef TETHRA_DEFAULT_TOKEN_HEX
#error "TETHRA_DEFAULT_TOKEN_HEX must name the default token as 16 hexadecimal digits"
#endif

typedef enum {
    FORMCGI_TYPE_INTEGER = 0,
    FORMCGI_TYPE_STRING = 1,
    FORMCGI_TYPE_BOOLEAN = 2,
    FORMCGI_TYPE_LIST = 3,
} formcgi_field_type_t;

struct formcgi_choice_t {
    int64_t value;
    const char* label;
};

// Rows in ascending order of value: they are searched by bisection.
struct formcgi_choice_list_t {
    unsigned count;
    const formcgi_choice_t* rows;
};

// Every field row starts with its key (also the posted parameter's name and
// the input's name and id), its label and its help text.
struct formcgi_boolean_entry_t {
    const char* key;
    const char* label;
    const char* help;
    bool required;
};

struct formcgi_integer_entry_t {
    const char* key;
    const char* label;
    const char* help;
    int64_t min;
    int64_t max;
    int64_t default_value;
    bool required;
};

struct formcgi_list_entry_t {
    const char* key;
    const char* label;
    const char* help;
    const formcgi_choice_list_t* choices;
    int64_t default_value;
    bool required;
};

struct formcgi_string_entry_t {
    const char* key;
    const char* label;
    const char* help;
    const char* pattern;
    int64_t min_length;
    int64_t max_length;
    // A password field never shows its value, and a blank one keeps the stored value.
    bool password;
    bool required;
    const char* default_value;
    const char* title;
};

struct formcgi_page_t {
    const char* id;
    const char* title;
};

struct formcgi_section_t {
    const char* title;
};

// One field on the page; the table's order is the order on the page and of
// processing on save.
struct formcgi_layout_entry_t {
    unsigned page;
    unsigned section;
    uint8_t kind;  // formcgi_field_type_t
    unsigned index;
};

inline constexpr formcgi_choice_t formcgi_log_level_choice_rows[] = {
    {0, "Error"},
    {1, "Warning"},
    {2, "Info"},
    {3, "Debug"},
};

inline constexpr formcgi_choice_list_t formcgi_log_level_choices = {
    sizeof(formcgi_log_level_choice_rows) / sizeof(formcgi_log_level_choice_rows[0]),
    formcgi_log_level_choice_rows};

inline constexpr formcgi_boolean_entry_t formcgi_boolean_table[] = {
    {"TETHRA_ACCEPT_ANYHOST", "Remote Connections",
     "Allow connection requests from outside of the router.", true},
};

inline constexpr formcgi_integer_entry_t formcgi_integer_table[] = {
    {"TETHRA_LISTEN", "TCP Port", "The TCP port to listen for connection requests ( 1 - 65535 ).",
     1, 65535, 9900, true},
    {"TETHRA_LOG_NUM_BACKUPS", "Log Max Backups",
     "The maximum number of backup files for the log ( 1 - 32 ).", 1, 32, 1, true},
    {"TETHRA_MAX_SIZE", "Max Size", "The maximum size of the log ( 1 - 65535 ).", 1, 65535, 4096,
     true},
};

inline constexpr formcgi_list_entry_t formcgi_list_table[] = {
    {"TETHRA_LOG_LEVEL", "Log Level", "The detail level of log messages.",
     &formcgi_log_level_choices, 0, true},
};

inline constexpr formcgi_string_entry_t formcgi_string_table[] = {
    {"TETHRA_AUTHTOKEN", "Authentication Token",
     "Enter a value only if the Tethra authentication token ( 16 hexadecimal digits ) is to be "
     "changed; otherwise, leave this blank to keep the current authentication token.",
     "^(()|([0-9A-Fa-f]{16}))$", 0, 16, true, false, TETHRA_DEFAULT_TOKEN_HEX,
     "Empty or 16 hexadecimal digits"},
};

inline constexpr formcgi_page_t formcgi_page_table[] = {
    {"PAGE_1", "Tethra Settings"},
};

inline constexpr formcgi_section_t formcgi_section_table[] = {
    {"Tethra"},
};

inline constexpr formcgi_layout_entry_t formcgi_layout_table[] = {
    {0, 0, FORMCGI_TYPE_BOOLEAN, 0},
    {0, 0, FORMCGI_TYPE_INTEGER, 0},
    {0, 0, FORMCGI_TYPE_STRING, 0},
};

// Validate one posted field and, when it is valid, store it in `settings`.
bool formcgi_process_boolean_value(settings_t* settings, unsigned index, const request_t* req);
bool formcgi_process_integer_value(settings_t* settings, unsigned index, const request_t* req);
bool formcgi_process_list_value(settings_t* settings, unsigned index, const request_t* req);
bool formcgi_process_string_value(settings_t* settings, unsigned index, const request_t* req);

// True when every laid-out field was valid and the settings file was replaced.
bool formcgi_update_settings_file(const request_t* req);
// True when the start-up script reports a successful restart.
bool formcgi_restart_user_module(void);
// Orders two formcgi_choice_t by value: -1, 0 or 1.
int formcgi_compare_list_values(const void* a, const void* b);
