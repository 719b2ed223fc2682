/*
 * Parses the request's parameters into an ordered list of name and value pairs that the accessors
 * then look up. request_parse takes them from the query string or from a POST form body on stdin,
 * checking the media type and length before reading. request_parse_text does the URL decoding with
 * uriparser, rejecting text that would decode to a NUL. The returned request owns every string it
 * hands out, so those pointers live until request_free.
 */
#include "request.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <uriparser/Uri.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

struct request_t {
    std::vector<std::pair<std::string, std::string>> params;
};

namespace {

const char* const REQUEST_FORM_TYPE = "application/x-www-form-urlencoded";

// A body of another media type is not ours to parse. No type at all is
// taken as a form, as browsers always send one.
bool request_is_form_type(const char* contentType) {
    // For example "application/x-www-form-urlencoded; charset=UTF-8" is cut at the semicolon,
    // trailing blanks are trimmed and the rest is compared without regard to case.
    if (!contentType || contentType[0] == '\0') {
        return true;
    }
    const char* end = strchr(contentType, ';');
    size_t length = end ? static_cast<size_t>(end - contentType) : strlen(contentType);
    while (length > 0 && (contentType[length - 1] == ' ' || contentType[length - 1] == '\t')) {
        --length;
    }
    return length == strlen(REQUEST_FORM_TYPE) &&
           strncasecmp(contentType, REQUEST_FORM_TYPE, length) == 0;
}

// CONTENT_LENGTH as a count of bytes; false when it is not a plain decimal
// number or exceeds the limit.
bool request_body_length(const char* text, size_t* length) {
    // An absent or empty length means no body. Leading zeros are taken, so "007" gives 7; "12a"
    // fails.
    if (!text || text[0] == '\0') {
        *length = 0;
        return true;
    }
    size_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<size_t>(*p - '0');
        // Checked after every digit, so the value never grows far past the limit before it is
        // rejected.
        if (value > REQUEST_MAX_BODY_LENGTH) {
            return false;
        }
    }
    *length = value;
    return true;
}

bool request_read_body(std::string& body, size_t length) {
    body.resize(length);
    size_t done = 0;
    while (done < length) {
        const size_t got = fread(&body[done], 1, length - done, stdin);
        // A read that got nothing and was interrupted by a signal is retried; end of input before
        // length bytes is a failure.
        if (got == 0) {
            if (ferror(stdin) && errno == EINTR) {
                clearerr(stdin);
                continue;
            }
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace

request_t* request_parse_text(const char* text, size_t length) {
    // An empty text gives an empty request, even when text is null; null then means only failure.
    if (length == 0) {
        return new (std::nothrow) request_t;
    }
    if (!text) {
        return NULL;
    }
    const char* const afterLast = text + length;
    // A NUL byte would cut a name or value short unnoticed.
    if (memchr(text, '\0', length)) {
        return NULL;
    }
    // Rejects an encoded NUL, %00, because decoding would turn it into a terminator inside a name
    // or value.
    for (const char* p = text; p + 2 < afterLast; ++p) {
        if (p[0] == '%' && p[1] == '0' && p[2] == '0') {
            return NULL;
        }
    }
    request_t* request = new (std::nothrow) request_t;
    if (!request) {
        return NULL;
    }
    UriQueryListA* list = NULL;
    int count = 0;
    // Plus signs decode to spaces and line breaks are kept as they are. A name without '=' gets a
    // null value, stored as "".
    if (uriDissectQueryMallocExA(&list, &count, text, afterLast, URI_TRUE, URI_BR_DONT_TOUCH) !=
        URI_SUCCESS) {
        delete request;
        return NULL;
    }
    try {
        for (const UriQueryListA* item = list; item; item = item->next) {
            request->params.emplace_back(item->key ? item->key : "",
                                         item->value ? item->value : "");
        }
    } catch (const std::bad_alloc&) {
        delete request;
        request = NULL;
    }
    uriFreeQueryListA(list);
    return request;
}

request_t* request_parse(request_source_t source) {
    if (source == REQUEST_SOURCE_QUERY) {
        const char* query = getenv("QUERY_STRING");
        return request_parse_text(query ? query : "", query ? strlen(query) : 0);
    }
    const char* method = getenv("REQUEST_METHOD");
    // Any method other than POST gives an empty request, not a failure.
    if (!method || strcmp(method, "POST") != 0) {
        return request_parse_text("", 0);
    }
    size_t length = 0;
    if (!request_is_form_type(getenv("CONTENT_TYPE")) ||
        !request_body_length(getenv("CONTENT_LENGTH"), &length)) {
        return NULL;
    }
    try {
        std::string body;
        if (!request_read_body(body, length)) {
            return NULL;
        }
        return request_parse_text(body.data(), body.size());
    } catch (const std::bad_alloc&) {
        return NULL;
    }
}

void request_free(request_t* request) {
    delete request;
}

size_t request_count(const request_t* request) {
    return request ? request->params.size() : 0;
}

const char* request_get_str(const request_t* request, const char* name) {
    if (!request || !name) {
        return NULL;
    }
    for (const auto& param : request->params) {
        // The first pair with this name wins when a name is posted twice.
        if (param.first == name) {
            return param.second.c_str();
        }
    }
    return NULL;
}

request_param_t request_get_int(const request_t* request, const char* name, int32_t* value) {
    const char* text = request_get_str(request, name);
    if (!text) {
        return REQUEST_PARAM_ABSENT;
    }
    // strtoll alone would take blanks, a trailing rest or an empty text.
    const char* digits = (text[0] == '-' || text[0] == '+') ? text + 1 : text;
    if (digits[0] < '0' || digits[0] > '9') {
        return REQUEST_PARAM_INVALID;
    }
    char* end = NULL;
    errno = 0;
    const long long number = strtoll(text, &end, 10);
    // For example "3000000000" parses but exceeds INT32_MAX, and "12x" stops short of the end;
    // both are invalid.
    if (*end != '\0' || errno != 0 || number < INT32_MIN || number > INT32_MAX) {
        return REQUEST_PARAM_INVALID;
    }
    if (value) {
        *value = static_cast<int32_t>(number);
    }
    return REQUEST_PARAM_OK;
}
