/*
 * Starts the daemon: reads the options and exits early on help, version or a bad option, then
 * opens the log, prints the version to standard output and the log, and hands control to the
 * endless connection cycle.
 */
#include <exception>
#include <iostream>

#include "log.h"
#include "mainloop.h"
#include "options.h"
#include "version.h"

using namespace ArdoTethra;

int main(int argc, char* argv[]) {
    try {
        if (parseOptions(config, argc, argv, std::cout)) {
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }

    try {
        CBoostLog::instance().setup(config.logFile, config.logNumBackups, config.logMaxSize,
                                    config.logLevel);
        logMessage(LOG_ALWAYS, "*** Starting Tethra ***");
    } catch (const std::exception&) {
        std::cerr << "error: can not open log file, another Tethra must be running" << std::endl;
        return 1;
    }

    std::cout << versionString() << std::endl;
    logMessage(LOG_ALWAYS, versionString());

    int status = 0;
    if (config.daemon) {
        std::cerr << "Running as daemon not implemented" << std::endl;
        status = 1;
    } else {
        mainLoop();
    }
    logMessage(LOG_ALWAYS, "tethra shutting down");
    return status;
}
