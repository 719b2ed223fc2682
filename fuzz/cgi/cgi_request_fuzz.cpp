// Url-encoded request text into parameters, and every laid-out field of the
// settings form validated from them.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cgilog.h"
#include "formcgi.h"
#include "render.h"
#include "request.h"
#include "settings.h"

namespace {

void ignoreReport(int, const char*, va_list) {}

// What render_text writes holds none of the characters it escapes.
void checkEscaped(const char* text) {
    char* buffer = NULL;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    render_text(stream, text);
    fclose(stream);
    if (memchr(buffer, '<', size) || memchr(buffer, '>', size) || memchr(buffer, '"', size)) {
        abort();
    }
    free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_set_writer(ignoreReport);
    request_t* request = request_parse_text(reinterpret_cast<const char*>(data), size);
    if (!request) {
        return 0;
    }
    checkEscaped(request_get_str(request, "theme"));

    settings_t* settings = settings_new();
    const bool anyhost = formcgi_process_boolean_value(settings, 0, request);
    const bool listen = formcgi_process_integer_value(settings, 0, request);
    formcgi_process_list_value(settings, 0, request);
    formcgi_process_string_value(settings, 0, request);

    // A field that was accepted is stored as a value its own check accepts.
    if (anyhost) {
        const int64_t value = settings_get_int(settings, "TETHRA_ACCEPT_ANYHOST");
        if (value < 0 || value > 1) {
            abort();
        }
    }
    if (listen) {
        const int64_t value = settings_get_int(settings, "TETHRA_LISTEN");
        if (value < 1 || value > 65535) {
            abort();
        }
    }
    const char* token = settings_get(settings, "TETHRA_AUTHTOKEN");
    if (token && strlen(token) != 16) {
        abort();
    }
    int32_t number = 0;
    if (request_get_int(request, "TETHRA_LISTEN", &number) == REQUEST_PARAM_ABSENT &&
        request_get_str(request, "TETHRA_LISTEN")) {
        abort();
    }
    settings_free(settings);
    request_free(request);
    return 0;
}
