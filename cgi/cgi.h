#pragma once

// The resources of tethra.cgi and the response pieces they share: the fixed
// headers, the reason phrases, the error response and the theme lookup.

#define CGI_VERSION "0.1.0"
#define CGI_VERSION_STRING "zorb-tethra-cgi " CGI_VERSION

#define CGI_TYPE_JAVASCRIPT "application/javascript;charset=utf-8"
#define CGI_TYPE_JSON "application/json;charset=utf-8"
#define CGI_TYPE_CACHE_MANIFEST "text/cache-manifest"
#define CGI_TYPE_CSS "text/css;charset=utf-8"
#define CGI_TYPE_HTML "text/html;charset=utf-8"
#define CGI_TYPE_TEXT "text/plain;charset=utf-8"

struct cgi_status_t {
    int code;
    const char* text;
};

struct theme_t {
    const char* name;
    int number;
};

// The reason phrase of `code`, or null when the table lacks it.
const char* cgi_status_text(int code);
// The fixed header lines and the Content-Type line that ends the header block.
void cgi_send_headers(const char* content_type);
// A complete plain-text response with `status`; `message` may be null.
void cgi_send_error(int status, const char* message);
// The theme's number; 0 when `name` is null or unknown.
int theme_lookup(const char* name);

// The resource handlers; each writes a complete response on standard output.
int cgi_index(void);
int cgi_set(void);
// 0 when the manifest was written, 1 when the request could not be parsed.
int cgi_manifest_appcache(void);
