/*
 * Turns a submitted settings form into a saved settings file and restarts the user module.
 * formcgi_update_settings_file loads the current file, or starts from empty settings. It walks the
 * layout table section by section and sends each row to the checker for its kind: boolean,
 * integer, list or string. Each checker validates the field against its table row and replaces the
 * stored value only when it is valid. When every field passes, the settings are written to a
 * temporary file, renamed over the real one, and the directory is synced.
 * formcgi_restart_user_module is meant to run only after a successful save, as cgi_set does.
 */
#include "formcgi.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgilog.h"

namespace {

// A valid value replaces every entry of the key.
bool formcgi_store_int(settings_t* settings, const char* key, int64_t value) {
    // Removing first leaves exactly one entry for the key, even if the file held duplicates.
    settings_remove(settings, key);
    return settings_put_int(settings, key, value);
}

bool formcgi_matches(const char* pattern, const char* value) {
    regex_t expression;
    // Compiled on every call; a pattern that fails to compile rejects the value. REG_NOSUB is
    // enough because only match or no match is needed.
    if (regcomp(&expression, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    // POSIX regexec matches anywhere in the value, so a pattern must carry its own ^ and $ to
    // constrain the whole string.
    const bool matches = regexec(&expression, value, 0, NULL, 0) == 0;
    regfree(&expression);
    return matches;
}

// Makes the rename durable: the directory entry must reach the disk too.
bool formcgi_sync_directory_of(const char* path) {
    char directory[PATH_MAX];
    // For example, "/etc/x.conf" gives "/etc", "/x.conf" gives "/", and a bare "x.conf" gives ".".
    const char* slash = strrchr(path, '/');
    if (!slash) {
        snprintf(directory, sizeof directory, ".");
    } else if (slash == path) {
        snprintf(directory, sizeof directory, "/");
    } else {
        snprintf(directory, sizeof directory, "%.*s", static_cast<int>(slash - path), path);
    }
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool formcgi_process_row(settings_t* settings, const formcgi_layout_entry_t& row,
                         const request_t* req) {
    switch (row.kind) {
        case FORMCGI_TYPE_BOOLEAN:
            return formcgi_process_boolean_value(settings, row.index, req);
        case FORMCGI_TYPE_INTEGER:
            return formcgi_process_integer_value(settings, row.index, req);
        case FORMCGI_TYPE_LIST:
            return formcgi_process_list_value(settings, row.index, req);
        case FORMCGI_TYPE_STRING:
            return formcgi_process_string_value(settings, row.index, req);
        default:
            // An unknown kind fails the row, and with it the whole update.
            return false;
    }
}

// Reads an integer field. True with *value set when it is present and a whole
// number; otherwise false with *outcome the field's result: an absent field is
// valid unless required, a malformed one never is.
bool formcgi_read_int(const request_t* req, const char* key, bool required, int32_t* value,
                      bool* outcome) {
    // request_get_int reports one of three results, so every path either sets *value or sets
    // *outcome.
    switch (request_get_int(req, key, value)) {
        case REQUEST_PARAM_ABSENT:
            *outcome = !required;
            return false;
        case REQUEST_PARAM_INVALID:
            *outcome = false;
            return false;
        case REQUEST_PARAM_OK:
            break;
    }
    return true;
}

}  // namespace

int formcgi_compare_list_values(const void* a, const void* b) {
    const int64_t left = static_cast<const formcgi_choice_t*>(a)->value;
    const int64_t right = static_cast<const formcgi_choice_t*>(b)->value;
    // Compares rather than subtracts, because the difference of two int64_t values can overflow
    // int.
    return left < right ? -1 : (left > right ? 1 : 0);
}

bool formcgi_process_boolean_value(settings_t* settings, unsigned index, const request_t* req) {
    if (LOG_PRECONDITION_FAILS((NULL != settings) && (NULL != req) &&
                               (index < ARRAY_SIZE(formcgi_boolean_table)))) {
        return false;
    }
    const formcgi_boolean_entry_t& row = formcgi_boolean_table[index];
    int32_t value = 0;
    bool outcome = false;
    if (!formcgi_read_int(req, row.key, row.required, &value, &outcome)) {
        return outcome;
    }
    // Only 0 and 1 are stored; anything else in range of int32_t is rejected.
    if (value < 0 || value >= 2) {
        return false;
    }
    return formcgi_store_int(settings, row.key, value);
}

bool formcgi_process_integer_value(settings_t* settings, unsigned index, const request_t* req) {
    if (LOG_PRECONDITION_FAILS((NULL != settings) && (NULL != req) &&
                               (index < ARRAY_SIZE(formcgi_integer_table)))) {
        return false;
    }
    const formcgi_integer_entry_t& row = formcgi_integer_table[index];
    int32_t value = 0;
    bool outcome = false;
    if (!formcgi_read_int(req, row.key, row.required, &value, &outcome)) {
        return outcome;
    }
    // Both bounds are inclusive: with min 1 and max 10, the values 1 and 10 pass and 11 fails.
    if (value < row.min || value > row.max) {
        return false;
    }
    return formcgi_store_int(settings, row.key, value);
}

bool formcgi_process_list_value(settings_t* settings, unsigned index, const request_t* req) {
    if (LOG_PRECONDITION_FAILS((NULL != settings) && (NULL != req) &&
                               (index < ARRAY_SIZE(formcgi_list_table)))) {
        return false;
    }
    const formcgi_list_entry_t& row = formcgi_list_table[index];
    int32_t value = 0;
    bool outcome = false;
    if (!formcgi_read_int(req, row.key, row.required, &value, &outcome)) {
        return outcome;
    }
    const formcgi_choice_t wanted = {value, NULL};
    // The bsearch needs each choice list sorted by ascending value; a row with no list rejects
    // every value.
    if (!row.choices || !bsearch(&wanted, row.choices->rows, row.choices->count,
                                 sizeof(formcgi_choice_t), formcgi_compare_list_values)) {
        return false;
    }
    return formcgi_store_int(settings, row.key, value);
}

bool formcgi_process_string_value(settings_t* settings, unsigned index, const request_t* req) {
    if (LOG_PRECONDITION_FAILS((NULL != settings) && (NULL != req) &&
                               (index < ARRAY_SIZE(formcgi_string_table)))) {
        return false;
    }
    const formcgi_string_entry_t& row = formcgi_string_table[index];
    const char* value = request_get_str(req, row.key);
    if (!value) {
        return !row.required;
    }
    // The help text promises that a blank secret keeps the stored one.
    if (row.password && value[0] == '\0') {
        return true;
    }
    const int64_t length = static_cast<int64_t>(strlen(value));
    // Length is counted in bytes and both bounds are inclusive; the pattern is tried only after
    // the length check passes.
    if (length < row.min_length || length > row.max_length) {
        return false;
    }
    if (row.pattern && !formcgi_matches(row.pattern, value)) {
        return false;
    }
    settings_remove(settings, row.key);
    return settings_put(settings, row.key, value);
}

bool formcgi_update_settings_file(const request_t* req) {
    if (LOG_PRECONDITION_FAILS(NULL != req)) {
        return false;
    }
    // A missing or unreadable file is not an error: the form's fields are then saved into fresh,
    // empty settings.
    settings_t* settings = settings_load(FORMCGI_SETTINGS_PATH);
    if (!settings) {
        settings = settings_new();
        if (!settings) {
            return false;
        }
    }
    char temporary[4096];
    // The temporary file name is the settings path plus "." and the process id, for example
    // "<path>.1234". It sits in the same directory, so the rename below replaces the file in one
    // step.
    if (snprintf(temporary, sizeof temporary, "%s.%u", FORMCGI_SETTINGS_PATH,
                 static_cast<unsigned>(getpid())) < 0) {
        settings_free(settings);
        return false;
    }

    // Every field is checked, also after one failed.
    bool ok = true;
    for (unsigned section = 0; section < ARRAY_SIZE(formcgi_section_table); ++section) {
        for (const formcgi_layout_entry_t& row : formcgi_layout_table) {
            if (row.section == section) {
                // The call comes first so that && never skips processing a row after an earlier
                // failure. Rows whose section number is outside the section table are never
                // checked.
                ok = formcgi_process_row(settings, row, req) && ok;
            }
        }
    }
    if (!ok) {
        settings_free(settings);
        return false;
    }

    // No execute bits, no access for others: the file holds the token.
    umask(0137);
    // rename replaces the old file in one step, so readers see either the old or the new settings,
    // never a partial file. A failed save or rename removes the temporary file.
    if (!settings_save(settings, temporary) || rename(temporary, FORMCGI_SETTINGS_PATH) != 0) {
        unlink(temporary);
        settings_free(settings);
        return false;
    }
    settings_free(settings);
    // By this point the rename has taken effect, so a failed directory sync is only logged and the
    // update still counts as saved.
    if (!formcgi_sync_directory_of(FORMCGI_SETTINGS_PATH)) {
        log_report(LOG_LEVEL_WARNING, LOG_CATEGORY_SETTINGS,
                   "The directory of %s could not be flushed: %s\n", FORMCGI_SETTINGS_PATH,
                   strerror(errno));
    }
    return true;
}

bool formcgi_restart_user_module(void) {
    // Standard output carries the response: whatever the script prints goes
    // to standard error (the web server's error log) instead.
    fflush(stdout);
    // The saved copy is close-on-exec: a daemon started by the script must not
    // hold the response open, or the web server would wait for it.
    const int savedOutput = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedOutput >= 0) {
        // If the descriptor could not be duplicated, the script writes straight into the response.
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    const int status = system(FORMCGI_RESTART_COMMAND);
    if (savedOutput >= 0) {
        dup2(savedOutput, STDOUT_FILENO);
        close(savedOutput);
    }
    // -1 means no child could be run at all.
    if (status == -1) {
        return false;
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        return false;
    }
    // A script ended by any other signal has a zero exit-code byte and counts
    // as restarted.
    return ((status >> 8) & 0xff) == 0;
}
