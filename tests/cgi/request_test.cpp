/*
 * Tests the parsing of form-encoded request text and the integer rule of request_get_int. Each
 * parsed request is held in a unique_ptr whose deleter calls request_free, so it is freed even
 * when an ASSERT leaves the test early.
 */
#include "request.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct RequestDeleter {
    void operator()(request_t* r) const { request_free(r); }
};
using Request = std::unique_ptr<request_t, RequestDeleter>;

// Passing data() with size() lets embedded NUL bytes reach the parser. A null result becomes an
// empty Request, which tests check for with ASSERT_TRUE or EXPECT_FALSE.
Request parse(const std::string& text) {
    return Request(request_parse_text(text.data(), text.size()));
}

TEST(RequestParse, DecodesFormEncoding) {
    // '+' decodes to a space and %XX to its byte. A key without '=' gets an empty value. An
    // encoded '=' or '&' stays inside its name or value, names are case-sensitive, and a repeated
    // key yields its first value.
    Request r = parse("theme=a+b%22%3C&k=1&k=2&flag&empty=&x%3Dy=z%26w&=v");
    ASSERT_TRUE(r);
    EXPECT_STREQ(request_get_str(r.get(), "theme"), "a b\"<");
    EXPECT_STREQ(request_get_str(r.get(), "k"), "1");  // the first of two
    EXPECT_STREQ(request_get_str(r.get(), "flag"), "");
    EXPECT_STREQ(request_get_str(r.get(), "empty"), "");
    EXPECT_STREQ(request_get_str(r.get(), "x=y"), "z&w");
    EXPECT_EQ(request_get_str(r.get(), "absent"), nullptr);
    EXPECT_EQ(request_get_str(r.get(), "Theme"), nullptr);
}

TEST(RequestParse, EmptyTextHasNoParameters) {
    Request r = parse("");
    ASSERT_TRUE(r);
    EXPECT_EQ(request_count(r.get()), 0u);
}

TEST(RequestParse, NulBytesMakeTheRequestUnparsable) {
    EXPECT_FALSE(parse("a=1%00&b=2"));
    EXPECT_FALSE(parse(std::string("a=1\0b", 5)));
    // "%0a" and "%10" decode to non-NUL bytes; "%100" is byte 0x10 followed by '0'. So the request
    // still parses.
    EXPECT_TRUE(parse("a=%0a%100"));
}

TEST(RequestParse, IntegersAreWholeDecimalNumbersOf32Bits) {
    struct Case {
        const char* text;
        request_param_t result;
        int32_t value;
    };
    const Case cases[] = {
        {"0", REQUEST_PARAM_OK, 0},
        {"-1", REQUEST_PARAM_OK, -1},
        {"%2B7", REQUEST_PARAM_OK, 7},
        {"007", REQUEST_PARAM_OK, 7},
        {"2147483647", REQUEST_PARAM_OK, INT32_MAX},
        {"-2147483648", REQUEST_PARAM_OK, INT32_MIN},
        {"2147483648", REQUEST_PARAM_INVALID, 0},
        {"-2147483649", REQUEST_PARAM_INVALID, 0},
        {"99999999999999999999", REQUEST_PARAM_INVALID, 0},
        {"", REQUEST_PARAM_INVALID, 0},
        {"-", REQUEST_PARAM_INVALID, 0},
        {"99x", REQUEST_PARAM_INVALID, 0},
        {"abc", REQUEST_PARAM_INVALID, 0},
        {"+5", REQUEST_PARAM_INVALID, 0},  // '+' decodes to a space
        {"5+", REQUEST_PARAM_INVALID, 0},
        {"0x10", REQUEST_PARAM_INVALID, 0},
        {"1e3", REQUEST_PARAM_INVALID, 0},
    };
    for (const Case& c : cases) {
        Request r = parse(std::string("n=") + c.text);
        ASSERT_TRUE(r) << c.text;
        int32_t value = 12345;
        // The value is compared only on OK, so the preset 12345 does not affect the INVALID cases.
        EXPECT_EQ(request_get_int(r.get(), "n", &value), c.result) << c.text;
        if (c.result == REQUEST_PARAM_OK) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    Request r = parse("n=1");
    int32_t value = 0;
    // A missing name yields ABSENT, kept distinct from INVALID.
    EXPECT_EQ(request_get_int(r.get(), "m", &value), REQUEST_PARAM_ABSENT);
}

}  // namespace
