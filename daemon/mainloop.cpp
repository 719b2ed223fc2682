#include "mainloop.h"

#include <atomic>
#include <boost/thread/thread.hpp>
#include <exception>
#include <string>

#include "clients/CBoostClientListener.h"
#include "clients/CBoostClientManager.h"
#include "link/CBaseTorvelIO.h"
#include "link/CTorvelBoost_Serial.h"
#include "link/CTorvelBoost_UDP.h"
#include "log.h"
#include "options.h"
#include "timeouts.h"

namespace ArdoTethra {

boost::asio::io_context ioService;

namespace {

// The components of the current cycle. Only the cycle creates and deletes
// them; resetConnection reads the slots from other threads, which is safe
// because the cycle joins every thread that may call it before deleting.
std::atomic<CBaseTorvelIO*> linkSlot{nullptr};
std::atomic<CBoostClientListener*> listenerSlot{nullptr};
std::atomic<CBoostClientManager*> clientManagerSlot{nullptr};

CBaseTorvelIO* openLink() {
    if (config.serial) {
        CBaseTorvelIO* link =
            new CTorvelBoost_Serial(ioService, config.port, config.rtsDelay, config.flowControl,
                                    config.readTimeout, config.baud);
        logMessage(LOG_ALWAYS, "Connected to serial port " + config.port);
        return link;
    }
    return new CTorvelBoost_UDP(ioService, config.udpPort, config.readTimeout);
}

// Runs the I/O handlers that the teardown made ready (aborted accepts and
// reads, cancelled timers) while the objects they refer to still exist, so
// that none of them runs in a later cycle against deleted components.
void drainIoService() {
    ioService.restart();
    ioService.poll();
}

// One pass of the cycle, from a fresh link to the deletion of every component.
// Returns false when it ended by an unexpected failure.
bool runCycle(CBaseTorvelIO* link) {
    bool healthy = true;
    boost::thread readThread;
    boost::thread commandThread;
    CBoostClientManager* clientManager = nullptr;
    try {
        clientManager = new CBoostClientManager(config.torvelRetries, config.torvelTimeout);
        clientManagerSlot = clientManager;
        link->setCallback(clientManager);
        link->start();
        readThread = boost::thread([link] { link->readLoop(); });
        if (link->waitConnected()) {
            commandThread =
                boost::thread([clientManager, link] { clientManager->commandLoop(*link); });
            const uint8_t version = link->protocolVersion();
            listenerSlot = new CBoostClientListener(ioService, config.listen, !config.acceptAnyHost,
                                                    *clientManager, config.token, version);
            listenerSlot.load()->start();
            ioService.run();
            logInfo("stopping components");
        }
    } catch (const std::exception& e) {
        logMessage(LOG_ALWAYS, std::string("error: connection cycle failed: ") + e.what());
        healthy = false;
        resetConnection();
    }

    link->setCallback(nullptr);
    if (clientManager) {
        clientManager->stop();
    }
    if (commandThread.joinable()) {
        commandThread.join();
    }
    link->stop();
    if (readThread.joinable()) {
        readThread.join();
    }
    // A reset that raced the creation of the listener may have missed it:
    // make sure nothing of this cycle still accepts or talks to a client.
    if (clientManager) {
        clientManager->closeAllClients();
    }
    if (CBoostClientListener* listener = listenerSlot.load()) {
        listener->stop();
    }
    drainIoService();

    logInfo("deleting components");
    delete clientManagerSlot.exchange(nullptr);
    delete listenerSlot.exchange(nullptr);
    delete linkSlot.exchange(nullptr);
    return healthy;
}

}  // namespace

void mainLoop() {
    for (;;) {
        ioService.restart();
        try {
            linkSlot = openLink();
        } catch (const std::exception& e) {
            logInfo(std::string("error: can not open a connection to Torvel, retrying") + e.what());
            boost::this_thread::sleep_for(boost::chrono::seconds(LINK_RETRY_PAUSE.count()));
            continue;
        }
        if (!runCycle(linkSlot.load())) {
            boost::this_thread::sleep_for(boost::chrono::seconds(LINK_RETRY_PAUSE.count()));
        }
    }
}

void resetConnection() {
    logMessage(LOG_ALWAYS, "torvel connection reset");
    if (CBaseTorvelIO* link = linkSlot.load()) {
        logInfo("stopping Torvel read loop");
        link->stop();
        link->notifyWaiters();
    }
    if (CBoostClientManager* clientManager = clientManagerSlot.load()) {
        logInfo("closing client connections");
        clientManager->closeAllClients();
    }
    if (CBoostClientListener* listener = listenerSlot.load()) {
        logInfo("stopping listener");
        listener->stop();
    }
    ioService.stop();
}

}  // namespace ArdoTethra
