#pragma once

// The client wire protocol: every message on a client's TCP stream is one
// frame of sync, 16-bit length and body; a body is id (2 bytes), type and
// payload. All integers are big-endian. Pure code: no I/O, no logging.

#include <array>
#include <cstddef>
#include <cstdint>

#include "types.h"

namespace ArdoTethra {

// The four bytes that open every frame.
constexpr std::array<uint8_t, 4> CLIENT_FRAME_SYNC = {0xA7, 0x40, 0xA0, 0xF5};
// Sync plus the 16-bit body length.
constexpr std::size_t CLIENT_FRAME_HEADER_SIZE = 6;
// id (2 bytes) and type: a body shorter than this decodes to an empty message.
constexpr std::size_t CLIENT_BODY_HEADER_SIZE = 3;
constexpr std::size_t CLIENT_MAX_BODY_SIZE = 0xFFFF;

// Message types. Types above CLIENT_NOTIFICATION are manager commands.
constexpr uint8_t CLIENT_HELLO = 1;
constexpr uint8_t CLIENT_INFO = 2;
constexpr uint8_t CLIENT_NOTIFICATION = 20;
constexpr uint8_t SUBSCRIBE = 22;

// Codes the daemon puts in its own answers.
constexpr uint8_t CODE_OK = 0;
constexpr uint8_t CODE_COMMAND_ERROR = 1;
constexpr uint8_t CODE_TIMEOUT = 5;

// Hello results.
constexpr uint8_t HELLO_OK = 0;
constexpr uint8_t HELLO_BAD_LENGTH = 1;
constexpr uint8_t HELLO_BAD_TOKEN = 3;
constexpr uint8_t HELLO_BAD_VERSION = 4;

// A hello payload is the protocol version and the token.
constexpr std::size_t CLIENT_TOKEN_SIZE = 8;
constexpr std::size_t CLIENT_HELLO_PAYLOAD_SIZE = 1 + CLIENT_TOKEN_SIZE;
using ClientToken = std::array<uint8_t, CLIENT_TOKEN_SIZE>;

// Longest command payload the daemon forwards to the manager.
constexpr std::size_t MAX_COMMAND_PAYLOAD = 128;

// Body of a daemon message: id, type, code, data.
ByteVector encodeClientBody(uint8_t type, uint16_t id, uint8_t code, const ByteVector& data);
// Body of a client message: id, type, payload.
ByteVector encodeClientMessage(const ClientMessage& message);
// Sync, length of the body, body. The body must not exceed CLIENT_MAX_BODY_SIZE.
ByteVector encodeClientFrame(const ByteVector& body);
// A body of fewer than 3 bytes is the empty message (type 0, id 0, no payload).
ClientMessage decodeClientBody(const uint8_t* body, std::size_t size);

// The result of a hello payload: length first, then the token (whose
// mismatch outranks a wrong version). All token bytes are compared, so the
// time taken does not tell how many matched.
uint8_t evaluateHello(const ByteVector& payload, uint8_t expectedVersion, const ClientToken& token);

}  // namespace ArdoTethra
