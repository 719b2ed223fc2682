#pragma once

// The parameters of one CGI request, parsed from the query string or from an
// url-encoded POST body.

#include <stddef.h>
#include <stdint.h>

// A POST body longer than this is not read; the request cannot be parsed.
#define REQUEST_MAX_BODY_LENGTH (64u * 1024u)

typedef enum {
    REQUEST_SOURCE_QUERY,  // QUERY_STRING
    REQUEST_SOURCE_POST,   // CONTENT_LENGTH bytes of standard input
} request_source_t;

typedef enum {
    REQUEST_PARAM_OK,
    REQUEST_PARAM_ABSENT,
    REQUEST_PARAM_INVALID,  // present, but not a whole decimal number of 32 bits
} request_param_t;

struct request_t;

// The request's parameters from `source`, taken from the CGI environment; null
// when they cannot be parsed. A POST source of another method has no parameters.
request_t* request_parse(request_source_t source);
// The parameters of url-encoded `text` ("a=1&b=x+y"); null when it holds a NUL
// byte, raw or encoded, or cannot be parsed.
request_t* request_parse_text(const char* text, size_t length);
void request_free(request_t* request);

size_t request_count(const request_t* request);
// The first value of parameter `name`, or null when absent. A parameter
// without '=' has the empty value.
const char* request_get_str(const request_t* request, const char* name);
// The first value of `name` as a whole decimal number with an optional sign.
request_param_t request_get_int(const request_t* request, const char* name, int32_t* value);
