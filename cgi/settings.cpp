/*
 * Keeps a KEY=VALUE table in a vector in file order, parsed line by line from a stream and written
 * back as one line per entry. Reading trims blanks, skips comments and merges repeated keys into
 * one entry; settings_put only appends, and settings_remove drops every entry of a key.
 * settings_load opens a stream, reads it through settings_read and closes it; settings_save writes
 * through settings_write, then fsyncs and closes the descriptor it opened.
 */
#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

struct settings_entry_t {
    std::string key;
    std::string value;
};

struct settings_t {
    std::vector<settings_entry_t> entries;
};

namespace {

const char* const SETTINGS_BLANKS = " \t\r\n";

// Strips the blanks of SETTINGS_BLANKS from both ends, so a CRLF line loses its '\r': "  a=b \r"
// becomes "a=b". Text that is empty or all blanks gives the empty string.
std::string settings_trim(const std::string& text) {
    const size_t first = text.find_first_not_of(SETTINGS_BLANKS);
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(SETTINGS_BLANKS);
    return text.substr(first, last - first + 1);
}

// Linear search giving the first entry with `key`; the pointer is valid only until the vector next
// grows or shrinks.
settings_entry_t* settings_find(settings_t* settings, const std::string& key) {
    for (settings_entry_t& entry : settings->entries) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return NULL;
}

// One line of the file: blank lines, "#" comments and lines without '=' or
// without a key carry no entry. A key given twice keeps its first place and
// takes the later value, as a shell reading the file would.
void settings_parse_line(settings_t* settings, const std::string& line) {
    const std::string text = settings_trim(line);
    if (text.empty() || text[0] == '#') {
        return;
    }
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        return;
    }
    const std::string key = settings_trim(text.substr(0, equals));
    if (key.empty()) {
        return;
    }
    const std::string value = settings_trim(text.substr(equals + 1));
    settings_entry_t* existing = settings_find(settings, key);
    if (existing) {
        existing->value = value;
    } else {
        settings->entries.push_back(settings_entry_t{key, value});
    }
}

}  // namespace

settings_t* settings_new(void) {
    return new (std::nothrow) settings_t;
}

settings_t* settings_read(FILE* stream) {
    if (!stream) {
        return NULL;
    }
    settings_t* settings = settings_new();
    if (!settings) {
        return NULL;
    }
    try {
        std::string line;
        int c;
        // Bytes are gathered up to each '\n', which is not kept; any other byte, a NUL included,
        // stays in the line.
        while ((c = getc(stream)) != EOF) {
            if (c == '\n') {
                settings_parse_line(settings, line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        // The last line counts even without a final '\n'; an empty one carries no entry.
        settings_parse_line(settings, line);
    } catch (const std::bad_alloc&) {
        settings_free(settings);
        return NULL;
    }
    // getc returns EOF both at the end and on a read error; only ferror tells them apart, and a
    // failed read gives no partial table.
    if (ferror(stream)) {
        settings_free(settings);
        return NULL;
    }
    return settings;
}

settings_t* settings_load(const char* path) {
    if (!path) {
        return NULL;
    }
    FILE* stream = fopen(path, "r");
    if (!stream) {
        return NULL;
    }
    settings_t* settings = settings_read(stream);
    // The stream is closed whether reading succeeded or not.
    fclose(stream);
    return settings;
}

void settings_free(settings_t* settings) {
    delete settings;
}

size_t settings_count(const settings_t* settings) {
    return settings ? settings->entries.size() : 0;
}

const char* settings_get(const settings_t* settings, const char* key) {
    if (!settings || !key) {
        return NULL;
    }
    // The first entry with the key wins; settings_put appends without replacing, so an earlier
    // entry of the same key still answers here.
    for (const settings_entry_t& entry : settings->entries) {
        if (entry.key == key) {
            return entry.value.c_str();
        }
    }
    return NULL;
}

int64_t settings_get_int(const settings_t* settings, const char* key) {
    const char* value = settings_get(settings, key);
    if (!value) {
        return 0;
    }
    char* end = NULL;
    errno = 0;
    // Leading blanks and a sign are accepted; trailing text, an empty value or a number outside
    // long long gives 0: "42" gives 42, while "42x" and "" give 0.
    const long long number = strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0) {
        return 0;
    }
    return number;
}

bool settings_put(settings_t* settings, const char* key, const char* value) {
    // Only entries that a later load gives back unchanged.
    if (!settings || !key || !value || key[0] == '\0' || key[0] == '#' || strpbrk(key, "=\r\n") ||
        strpbrk(value, "\r\n")) {
        return false;
    }
    try {
        // Inside the try because the trim allocates. A key with surrounding blanks, such as " a",
        // would come back from a load as "a", so it is refused.
        if (settings_trim(key) != key) {
            return false;
        }
        settings->entries.push_back(settings_entry_t{key, value});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool settings_put_int(settings_t* settings, const char* key, int64_t value) {
    // Twenty characters hold the longest int64_t, "-9223372036854775808", so 32 bytes never
    // truncate.
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, value);
    return settings_put(settings, key, text);
}

size_t settings_remove(settings_t* settings, const char* key) {
    if (!settings || !key) {
        return 0;
    }
    std::vector<settings_entry_t>& entries = settings->entries;
    const size_t before = entries.size();
    // Walking backwards, an erase shifts only entries already checked, so no match is skipped.
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].key == key) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return before - entries.size();
}

bool settings_write(const settings_t* settings, FILE* stream) {
    if (!settings || !stream) {
        return false;
    }
    for (const settings_entry_t& entry : settings->entries) {
        if (fwrite(entry.key.data(), 1, entry.key.size(), stream) != entry.key.size() ||
            fputc('=', stream) == EOF ||
            fwrite(entry.value.data(), 1, entry.value.size(), stream) != entry.value.size() ||
            fputc('\n', stream) == EOF) {
            return false;
        }
    }
    // The flush makes write errors still held in the stream's buffer show up in the result.
    return fflush(stream) == 0;
}

bool settings_save(const settings_t* settings, const char* path) {
    if (!settings || !path) {
        return false;
    }
    // O_TRUNC empties an existing file first, so a failure part way leaves a shortened file at
    // `path`.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    FILE* stream = fdopen(fd, "w");
    if (!stream) {
        // fdopen failed, so the descriptor is still open here and must be closed; after a
        // successful fdopen, fclose closes it.
        close(fd);
        return false;
    }
    // The data must be on disk before anyone renames this file into place.
    const bool ok = settings_write(settings, stream) && fsync(fd) == 0;
    // fclose runs even when writing failed, so the stream and descriptor are always released;
    // either failure makes the result false.
    return fclose(stream) == 0 && ok;
}
