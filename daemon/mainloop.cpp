#include "mainloop.h"

#include <cstdlib>
#include <iostream>

#include "log.h"

namespace ArdoTethra {

boost::asio::io_context ioService;

void mainLoop() {
    std::cerr << "error: the connection cycle is not available in this build" << std::endl;
    std::exit(1);
}

void resetConnection() {
    logMessage(LOG_ALWAYS, "torvel connection reset");
}

}  // namespace ArdoTethra
