#pragma once

#include <boost/asio/io_context.hpp>

namespace ArdoTethra {

// The I/O service shared by the transport, the listener and the client
// sessions; run by the main thread only.
extern boost::asio::io_context ioService;

// The endless connection cycle: open the link, wait for the manager, serve
// clients until a reset, tear down, start again. Never returns.
[[noreturn]] void mainLoop();

// Ends the current connection cycle; callable from any thread.
void resetConnection();

}  // namespace ArdoTethra
