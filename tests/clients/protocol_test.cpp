// The client wire protocol, the frame parser, the hello check and the
// notification filter: pure code, tested with byte arrays.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "clients/CClientFrameParser.h"
#include "clients/CSubscriber.h"
#include "clients/ClientProtocol.h"
#include "clients/SubscriptionFilter.h"

using namespace ArdoTethra;
using clienttest::bytes;

namespace {

// Records each parsed message in order, for comparison with the expected list.
struct Collector : ICommandCallback {
    void handleCommand(const ClientMessage& message) override { messages.push_back(message); }
    std::vector<ClientMessage> messages;
};

// Builds an expected ClientMessage, with the payload moved in.
ClientMessage message(uint8_t type, uint16_t id, ByteVector payload) {
    ClientMessage m;
    m.type = type;
    m.id = id;
    m.payload = std::move(payload);
    return m;
}

const ByteVector SYNC = bytes({0xA7, 0x40, 0xA0, 0xF5});

// Joins byte vectors in order, to build frames and reads that hold several pieces.
ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Frame with id 0x0102, type 0x21, payload AA BB.
const ByteVector FRAME_A = concat({SYNC, bytes({0, 5, 1, 2, 0x21, 0xAA, 0xBB})});
// Frame with id 0, type 0x16, no payload.
const ByteVector FRAME_B = concat({SYNC, bytes({0, 3, 0, 0, 0x16})});

// Copies the half-open range [from, to), used to split a frame across reads.
ByteVector slice(const ByteVector& v, std::size_t from, std::size_t to) {
    return ByteVector(v.begin() + from, v.begin() + to);
}

// One parser scenario: the reads fed in order, the messages expected out, and the byte count the
// parser must still hold afterwards.
struct ParserCase {
    std::string name;
    std::vector<ByteVector> reads;
    std::vector<ClientMessage> expected;
    std::size_t leftOver;
};

class FrameParser : public ::testing::TestWithParam<ParserCase> {};

// All reads go into one parser, so its state carries across reads. The test checks the type, id
// and payload of each delivered message, and the leftover count from buffered().
TEST_P(FrameParser, DeliversExactlyTheCompleteFrames) {
    const ParserCase& c = GetParam();
    Collector collector;
    CClientFrameParser parser(collector);
    for (const auto& read : c.reads) {
        parser.feed(read);
    }
    ASSERT_EQ(collector.messages.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(collector.messages[i].type, c.expected[i].type) << "message " << i;
        EXPECT_EQ(collector.messages[i].id, c.expected[i].id) << "message " << i;
        EXPECT_EQ(collector.messages[i].payload, c.expected[i].payload) << "message " << i;
    }
    EXPECT_EQ(parser.buffered(), c.leftOver);
}

const ClientMessage MESSAGE_A = message(0x21, 0x0102, bytes({0xAA, 0xBB}));
const ClientMessage MESSAGE_B = message(0x16, 0, {});
// A body shorter than three bytes decodes to type 0, id 0 and no payload.
const ClientMessage EMPTY = message(0, 0, {});

// Splits fall inside the sync, the length and the body. Garbage with no sync shrinks to its last
// three bytes, one short of a full sync, so a sync split across reads survives. A length of 20
// makes FRAME_B part of an unfinished body, so 6 header bytes, 3 body bytes and FRAME_B all stay
// buffered. A sync with only one length byte is kept as 5 bytes, while the garbage before it is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameParser,
    ::testing::Values(
        ParserCase{"one_frame", {FRAME_A}, {MESSAGE_A}, 0},
        ParserCase{
            "two_frames_in_one_read", {concat({FRAME_A, FRAME_B})}, {MESSAGE_A, MESSAGE_B}, 0},
        ParserCase{"frame_split_in_its_body",
                   {slice(FRAME_A, 0, 9), slice(FRAME_A, 9, FRAME_A.size())},
                   {MESSAGE_A},
                   0},
        ParserCase{"length_split_between_reads",
                   {slice(FRAME_A, 0, 5), slice(FRAME_A, 5, FRAME_A.size())},
                   {MESSAGE_A},
                   0},
        ParserCase{
            "sync_split_between_reads",
            {concat({bytes({1, 2, 3}), slice(FRAME_A, 0, 2)}), slice(FRAME_A, 2, FRAME_A.size())},
            {MESSAGE_A},
            0},
        ParserCase{"byte_by_byte",
                   [] {
                       // Gives one read per byte of FRAME_B then FRAME_A, so every boundary falls
                       // between reads.
                       std::vector<ByteVector> reads;
                       for (uint8_t b : concat({FRAME_B, FRAME_A})) {
                           reads.push_back({b});
                       }
                       return reads;
                   }(),
                   {MESSAGE_B, MESSAGE_A},
                   0},
        ParserCase{"garbage_before_sync_is_dropped",
                   {concat({bytes({0xA7, 0x40, 0xA0, 0x00, 0xF5, 9}), FRAME_A})},
                   {MESSAGE_A},
                   0},
        ParserCase{"garbage_alone_shrinks_to_three_bytes",
                   {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                   {},
                   3},
        ParserCase{"garbage_then_partial_sync_keeps_it",
                   {concat({bytes({9, 9, 9, 9, 9}), slice(SYNC, 0, 3)}),
                    concat({slice(SYNC, 3, 4), bytes({0, 3, 0, 0, 0x16})})},
                   {MESSAGE_B},
                   0},
        ParserCase{
            "body_of_length_0_is_empty_message", {concat({SYNC, bytes({0, 0})})}, {EMPTY}, 0},
        ParserCase{"body_of_length_2_is_empty_message",
                   {concat({SYNC, bytes({0, 2, 0x12, 0x34})})},
                   {EMPTY},
                   0},
        ParserCase{"body_of_length_3_has_empty_payload",
                   {concat({SYNC, bytes({0, 3, 0x12, 0x34, 0x56})})},
                   {message(0x56, 0x1234, {})},
                   0},
        ParserCase{"long_length_swallows_following_frames",
                   {concat({SYNC, bytes({0, 20, 0, 0, 0x21}), FRAME_B})},
                   {},
                   6 + 3 + FRAME_B.size()},
        ParserCase{
            "header_without_length_waits", {concat({bytes({5, 5}), SYNC, bytes({0})})}, {}, 5}),
    [](const ::testing::TestParamInfo<ParserCase>& info) { return info.param.name; });

// Daemon frames consist of the sync, a two-byte big-endian body length, id 0, the type, a code
// byte, then the data. For example, length 5 counts 2 id bytes, the type, the code and one data
// byte.
TEST(ClientEncoding, DaemonFramesHaveTheDocumentedBytes) {
    // Hello accepted, expected version 4.
    EXPECT_EQ(encodeClientFrame(encodeClientBody(CLIENT_HELLO, 0, HELLO_OK, bytes({4}))),
              bytes({0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x04}));
    // Info for version 1.1.2 build 17 and protocol version 4.
    EXPECT_EQ(encodeClientFrame(encodeClientBody(CLIENT_INFO, 0, 0, bytes({4, 1, 1, 2, 0, 17}))),
              bytes({0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x00, 0x04, 0x01, 0x01,
                     0x02, 0x00, 0x11}));
    // Command error for type 0x30.
    EXPECT_EQ(encodeClientFrame(encodeClientBody(0x30, 0, CODE_COMMAND_ERROR, {})),
              bytes({0xA7, 0x40, 0xA0, 0xF5, 0x00, 0x04, 0x00, 0x00, 0x30, 0x01}));
    // A client message round-trips through body encoding.
    const ClientMessage m = message(0x2A, 0xBEEF, bytes({1, 2, 3}));
    const ByteVector body = encodeClientMessage(m);
    // Client bodies have no code byte: a big-endian id (0xBE 0xEF), the type, then the payload.
    EXPECT_EQ(body, bytes({0xBE, 0xEF, 0x2A, 1, 2, 3}));
    const ClientMessage back = decodeClientBody(body.data(), body.size());
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.payload, m.payload);
    // The body length must fit the two-byte field, so 0x10000 throws length_error, while 0xFFFF
    // gives 6 header bytes plus the body.
    EXPECT_THROW(encodeClientFrame(ByteVector(0x10000)), std::length_error);
    EXPECT_EQ(encodeClientFrame(ByteVector(0xFFFF)).size(), 6u + 0xFFFF);
}

struct HelloCase {
    std::string name;
    ByteVector payload;
    uint8_t expected;
};

class HelloResult : public ::testing::TestWithParam<HelloCase> {};

const ClientToken TOKEN = {'5', '8', '2', '0', '6', '1', '4', '9'};

// Builds the version byte, then the token, then extra zero bytes; shortBy1 removes the last byte
// so the payload is one byte short.
ByteVector hello(uint8_t version, ClientToken token, std::size_t extra = 0, bool shortBy1 = false) {
    ByteVector payload(1 + token.size() + extra, 0);
    payload[0] = version;
    std::copy(token.begin(), token.end(), payload.begin() + 1);
    if (shortBy1) {
        payload.pop_back();
    }
    return payload;
}

// A copy of TOKEN that differs only in its last byte, so a mismatch at the very end must still be
// caught.
ClientToken tokenWithLastByte(uint8_t last) {
    ClientToken t = TOKEN;
    t[7] = last;
    return t;
}

TEST_P(HelloResult, IsComputedInTheDocumentedOrder) {
    // The daemon side expects version 4 and TOKEN.
    EXPECT_EQ(evaluateHello(GetParam().payload, 4, TOKEN), GetParam().expected);
}

// Bad length wins over the other errors, and a payload with both a wrong version and a wrong token
// reports the token error, so the token is judged before the version.
INSTANTIATE_TEST_SUITE_P(
    Table, HelloResult,
    ::testing::Values(
        HelloCase{"ok", hello(4, TOKEN), HELLO_OK},
        HelloCase{"eight_bytes", hello(4, TOKEN, 0, true), HELLO_BAD_LENGTH},
        HelloCase{"ten_bytes", hello(4, TOKEN, 1), HELLO_BAD_LENGTH},
        HelloCase{"empty", {}, HELLO_BAD_LENGTH},
        HelloCase{"wrong_version", hello(3, TOKEN), HELLO_BAD_VERSION},
        HelloCase{"wrong_last_token_byte", hello(4, tokenWithLastByte('0')), HELLO_BAD_TOKEN},
        HelloCase{"wrong_version_and_token", hello(3, tokenWithLastByte(0)), HELLO_BAD_TOKEN}),
    [](const ::testing::TestParamInfo<HelloCase>& info) { return info.param.name; });

// Filters have two phases. setFilter stores a request that getFilter and getUnreliable report,
// while isSubscribed follows the committed mask until commitFilter; revertFilter restores the
// committed masks.
TEST(Subscriber, SelectsByTheActiveMaskOnly) {
    CSubscriber subscriber;
    for (int type = 0; type < 32; ++type) {
        EXPECT_FALSE(subscriber.isSubscribed(type)) << "a new client receives nothing";
    }
    subscriber.setFilter({0x2, 0x10});
    EXPECT_EQ(subscriber.getFilter(), 0x2u);
    EXPECT_EQ(subscriber.getUnreliable(), 0x10u);
    EXPECT_FALSE(subscriber.isSubscribed(1)) << "a request is not in force before its answer";

    subscriber.commitFilter();
    EXPECT_TRUE(subscriber.isSubscribed(1));
    EXPECT_FALSE(subscriber.isSubscribed(0));
    EXPECT_FALSE(subscriber.isSubscribed(4)) << "the unreliable mask does not select";

    subscriber.setFilter({0x8, 0});
    subscriber.revertFilter();
    EXPECT_EQ(subscriber.getFilter(), 0x2u);
    EXPECT_EQ(subscriber.getUnreliable(), 0x10u);
    EXPECT_TRUE(subscriber.isSubscribed(1));
}

// Only types 0 to 31 map to a mask bit, so larger and negative types are never selected, even with
// all bits set.
TEST(Subscriber, TypesOutsideTheMaskAreNeverSelected) {
    CSubscriber subscriber;
    subscriber.setFilter({0xFFFFFFFFu, 0});
    subscriber.commitFilter();
    EXPECT_TRUE(subscriber.isSubscribed(0));
    EXPECT_TRUE(subscriber.isSubscribed(31));
    for (int type : {32, 33, 63, 64, 255, -1}) {
        EXPECT_FALSE(subscriber.isSubscribed(type)) << "type " << type;
    }
}

// The payload holds two 4-byte big-endian masks, main first. With fewer than 8 bytes the
// unreliable mask is 0, and bytes past the eighth are ignored.
TEST(SubscribePayload, DecodesAndEncodesBothMasksBigEndian) {
    EXPECT_EQ(decodeSubscription(bytes({0x12, 0x34, 0x56, 0x78})),
              (SubscriptionFilter{0x12345678u, 0}));
    EXPECT_EQ(decodeSubscription(bytes({0, 0, 0, 0x0A, 0xFF, 0xFF, 0xFF})),
              (SubscriptionFilter{0x0Au, 0}))
        << "fewer than 8 bytes: no unreliable mask";
    EXPECT_EQ(decodeSubscription(bytes({0, 0, 0, 0x0A, 0x80, 0, 0, 1, 9})),
              (SubscriptionFilter{0x0Au, 0x80000001u}));

    ByteVector shortPayload = bytes({1, 2, 3, 4});
    // encodeSubscription writes into an existing payload, growing it to 8 bytes when it is shorter
    // and leaving any bytes past the eighth in place.
    encodeSubscription({0x0E, 0x01}, shortPayload);
    EXPECT_EQ(shortPayload, bytes({0, 0, 0, 0x0E, 0, 0, 0, 1}));
    ByteVector longPayload = bytes({9, 9, 9, 9, 9, 9, 9, 9, 7});
    encodeSubscription({0x0E, 0x01}, longPayload);
    EXPECT_EQ(longPayload, bytes({0, 0, 0, 0x0E, 0, 0, 0, 1, 7})) << "extra bytes are kept";
}

}  // namespace
