#pragma once

// Every time-out and period of the daemon, in one place.

#include <chrono>

namespace ArdoTethra {

// The manager is greeted again this often while the session is down.
constexpr std::chrono::seconds HELLO_PERIOD{7};
// The first hello goes out on the first read-loop pass that begins at least
// this long after the loop started. Both are measured on the monotonic clock,
// so setting the wall clock never delays a hello.
constexpr std::chrono::seconds HELLO_FIRST_DELAY{1};

// A client must present a valid hello within this time after connecting.
constexpr std::chrono::seconds CLIENT_AUTH_TIMEOUT{2};

// Pause before the next attempt when the serial device or UDP socket
// cannot be opened, and before rebuilding a cycle that failed unexpectedly.
constexpr std::chrono::seconds LINK_RETRY_PAUSE{1};

// A client whose socket takes no byte of its frames for this long is closed.
// Writes never wait for it meanwhile, so a peer that stops reading never
// stalls the others or the manager link.
constexpr std::chrono::seconds CLIENT_WRITE_LIMIT{5};

// Consumers of a CSyncQueue wake at least this often to notice a stop.
constexpr int QUEUE_POP_WAIT_SECONDS = 1;

}  // namespace ArdoTethra
