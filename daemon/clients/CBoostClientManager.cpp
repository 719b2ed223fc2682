#include "CBoostClientManager.h"

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <cstdio>

#include "CBoostClient.h"
#include "ClientProtocol.h"
#include "log.h"
#include "mainloop.h"
#include "timeouts.h"
#include "version.h"

namespace ArdoTethra {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

CBoostClientManager::CBoostClientManager(int retries, int timeoutMs)
    : retries(retries), timeoutMs(timeoutMs), resetHandler(&ArdoTethra::resetConnection) {}

CBoostClientManager::~CBoostClientManager() {
    // Normally done by the reset already; a listed client must never outlive
    // this object open, or its read end would report to a deleted list.
    closeAllClients();
}

void CBoostClientManager::setResetHandler(std::function<void()> handler) {
    resetHandler = std::move(handler);
}

std::size_t CBoostClientManager::clientCount() const {
    boost::lock_guard<boost::mutex> guard(clientLock);
    return clients.size();
}

std::size_t CBoostClientManager::commandsWaiting() const {
    boost::lock_guard<boost::mutex> guard(commandLock);
    return commandsInHand;
}

SubscriptionFilter CBoostClientManager::getCombinedFilter() const {
    boost::lock_guard<boost::mutex> guard(clientLock);
    return combinedFilter;
}

void CBoostClientManager::addClient(const CBoostClientPtr& client) {
    boost::lock_guard<boost::mutex> guard(clientLock);
    clients.push_back(client);
}

void CBoostClientManager::queueCommand(const CBoostClientPtr& client,
                                       const ClientMessage& message) {
    CommandEntry entry;
    entry.client = client;
    entry.message = message;
    boost::lock_guard<boost::mutex> guard(commandLock);
    if (commandsInHand != 0 || !activeLink || stopRequested || retries <= 0) {
        ++commandsInHand;
        commandQueue.push(std::move(entry));
        return;
    }
    // Nothing queued and nothing in flight: its turn is now, so this thread
    // sends it. Under commandLock throughout, so no other command can start
    // meanwhile. The command thread watches its time-out; it is woken for
    // that only when it is not watching already.
    if (!prepareCommand(entry)) {
        return;
    }
    sendFirstAttemptLocked(*activeLink, entry);
    ++commandsInHand;
    if (!watching) {
        watching = true;
        commandQueue.push(std::move(entry));
    }
}

void CBoostClientManager::finishCommand() {
    boost::lock_guard<boost::mutex> guard(commandLock);
    --commandsInHand;
}

void CBoostClientManager::removeClient(const CBoostClientPtr& client) {
    // The command in flight is left alone, whoever's it is: it runs to its
    // end, and a response for this client is then simply not delivered.
    bool changed = false;
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        const auto found = std::find(clients.begin(), clients.end(), client);
        if (found == clients.end()) {
            return;
        }
        clients.erase(found);
        changed = updateFilter();
    }
    if (changed) {
        // Queued after clientLock is released (commandLock comes first); the
        // union it asks for is taken when its turn comes.
        ClientMessage message;
        message.type = SUBSCRIBE;
        queueCommand(CBoostClientPtr(), message);
    }
}

void CBoostClientManager::closeAllClients() {
    boost::lock_guard<boost::mutex> guard(clientLock);
    for (const auto& client : clients) {
        client->close();
    }
    clients.clear();
}

void CBoostClientManager::stop() {
    stopRequested = true;
    commandQueue.clear();
    boost::lock_guard<boost::mutex> guard(commandLock);
    commandDone.notify_all();
}

bool CBoostClientManager::isListed(const CBoostClientPtr& client) const {
    return std::find(clients.begin(), clients.end(), client) != clients.end();
}

bool CBoostClientManager::updateFilter() {
    SubscriptionFilter merged;
    for (const auto& client : clients) {
        merged.filter |= client->getFilter();
        merged.unreliable |= client->getUnreliable();
    }
    const bool changed = merged != combinedFilter;
    previousFilter = combinedFilter;
    combinedFilter = merged;
    if (changed) {
        logInfo("updating filter from " + hex(previousFilter.filter) + " to " +
                hex(combinedFilter.filter) + ", unreliable from " + hex(previousFilter.unreliable) +
                " to " + hex(combinedFilter.unreliable));
    }
    return changed;
}

void CBoostClientManager::commandLoop(ITorvelIO& link) {
    {
        boost::lock_guard<boost::mutex> guard(commandLock);
        activeLink = &link;
    }
    while (!stopRequested) {
        CommandEntry entry;
        if (!commandQueue.pop(entry, QUEUE_POP_WAIT_SECONDS) || stopRequested) {
            continue;
        }
        processCommand(link, entry);
    }
    boost::lock_guard<boost::mutex> guard(commandLock);
    activeLink = nullptr;
}

bool CBoostClientManager::prepareCommand(CommandEntry& entry) {
    const CBoostClientPtr& client = entry.client;
    ClientMessage& message = entry.message;
    if (client) {
        boost::lock_guard<boost::mutex> guard(clientLock);
        if (!isListed(client)) {
            return false;  // its client left before its turn
        }
    }
    if (client && logEnabled(LOG_TRACE)) {
        logBytes(
            LOG_TRACE,
            "processing command " + std::to_string(message.type) + " from " + client->peerName(),
            message.payload);
    }
    if (message.type == CLIENT_INFO) {
        if (client) {
            const ByteVector data = {client->getProtocolVersion(),
                                     TETHRA_VERSION.major,
                                     TETHRA_VERSION.minor,
                                     TETHRA_VERSION.patch,
                                     static_cast<uint8_t>(TETHRA_VERSION.build >> 8),
                                     static_cast<uint8_t>(TETHRA_VERSION.build & 0xFF)};
            sendToClient(client, encodeClientBody(CLIENT_INFO, 0, CODE_OK, data),
                         "CBoostClientManager");
        }
        return false;
    }
    // Types up to CLIENT_NOTIFICATION are the link's own packet types, and a
    // subscribe needs at least its filter mask.
    if (message.type <= CLIENT_NOTIFICATION || message.payload.size() > MAX_COMMAND_PAYLOAD ||
        (client && message.type == SUBSCRIBE && message.payload.size() < SUBSCRIBE_FILTER_SIZE)) {
        sendToClient(client, encodeClientBody(message.type, 0, CODE_COMMAND_ERROR, ByteVector()),
                     "CBoostClientManager::commandError");
        return false;
    }
    if (message.type == SUBSCRIBE) {
        // The manager is asked for the union of all clients' wishes as it
        // stands when the command goes out.
        boost::lock_guard<boost::mutex> guard(clientLock);
        if (client) {
            client->setFilter(decodeSubscription(message.payload));
            updateFilter();
        }
        encodeSubscription(combinedFilter, message.payload);
    }
    return true;
}

void CBoostClientManager::sendFirstAttemptLocked(ITorvelIO& link, CommandEntry& entry) {
    entry.id = ++lastId;
    entry.attempts = 1;
    entry.deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
    current = entry;
    // The sequence number is stored in `current` before the packet goes out,
    // and a response that comes at once waits for commandLock, so it is
    // always matched.
    link.sendCmd(current.message, &current.seqNo, false);
}

void CBoostClientManager::processCommand(ITorvelIO& link, CommandEntry& entry) {
    if (entry.id == 0) {
        // A queued command whose turn has come.
        if (!prepareCommand(entry)) {
            finishCommand();
            return;
        }
        boost::unique_lock<boost::mutex> lock(commandLock);
        if (retries <= 0 || stopRequested) {
            lock.unlock();
            failCommand(entry);
            return;
        }
        sendFirstAttemptLocked(link, entry);
        watching = true;
    }
    watchCommands(link);
}

void CBoostClientManager::watchCommands(ITorvelIO& link) {
    boost::unique_lock<boost::mutex> lock(commandLock);
    // Whatever is in flight, until nothing is: a command sent by the I/O
    // thread meanwhile has a later deadline than the one slept on.
    while (current.id != 0 && !stopRequested) {
        if (Clock::now() < current.deadline) {
            commandDone.wait_until(lock, current.deadline);
            continue;
        }
        if (current.attempts < retries) {
            ++current.attempts;
            current.deadline = Clock::now() + boost::chrono::milliseconds(timeoutMs);
            link.sendCmd(current.message, &current.seqNo, true);
            continue;
        }
        const CommandEntry failed = std::move(current);
        current = CommandEntry();  // a late response matches nothing
        watching = false;
        lock.unlock();
        failCommand(failed);
        return;
    }
    watching = false;
}

void CBoostClientManager::failCommand(const CommandEntry& entry) {
    const CBoostClientPtr& client = entry.client;
    if (!stopRequested && client) {
        if (entry.message.type == SUBSCRIBE) {
            boost::lock_guard<boost::mutex> guard(clientLock);
            combinedFilter = previousFilter;
            client->revertFilter();
        }
        commandTimeout(client, entry.message.type, CODE_TIMEOUT);
    }
    // Stopping is not a failure of the manager, and a command of our own that
    // got no answer is simply dropped.
    finishCommand();
}

void CBoostClientManager::commandTimeout(const CBoostClientPtr& client, uint8_t type,
                                         uint8_t code) {
    logInfo("CBoostClientManager::commandTimeout: cmd=" + std::to_string(type) +
            " resp=" + std::to_string(code));
    bool listed = false;
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        listed = isListed(client);
    }
    if (listed) {
        sendToClient(client, encodeClientBody(type, 0, code, ByteVector()),
                     "CBoostClientManager::commandTimeout");
    }
    resetHandler();
}

void CBoostClientManager::commandComplete(int cmdType, int seqNo, int responseCode,
                                          const ByteVector& data) {
    boost::lock_guard<boost::mutex> guard(commandLock);
    if (current.id == 0 || cmdType != current.message.type || seqNo != current.seqNo) {
        logInfo("CommandComplete error: invalid response type=" + std::to_string(cmdType) +
                " seq=" + std::to_string(seqNo) + ", expected " +
                std::to_string(current.message.type) + ":" + std::to_string(current.seqNo));
        return;
    }
    if (logEnabled(LOG_TRACE)) {
        logBytes(LOG_TRACE,
                 "CBoostClientManager::commandComplete: cmd=" + std::to_string(cmdType) +
                     " resp=" + std::to_string(responseCode),
                 data);
    }
    // Finished here, so the next command may go out as soon as this
    // response is on its way.
    const CommandEntry done = std::move(current);
    current = CommandEntry();
    --commandsInHand;
    // The command thread sleeps until the deadline; it must wake early only
    // for a command waiting in the queue.
    const bool queued = commandsInHand != 0;
    const bool subscribe = cmdType == SUBSCRIBE;
    bool listed = false;
    {
        boost::lock_guard<boost::mutex> clientsGuard(clientLock);
        if (subscribe && responseCode != 0) {
            combinedFilter = previousFilter;
        }
        listed = done.client && isListed(done.client);
    }
    if (done.client) {
        if (subscribe) {
            // Before the response: a client holding the answer to its
            // subscribe can count on its new filter.
            boost::lock_guard<boost::mutex> clientsGuard(clientLock);
            done.client->commitFilter();
        }
        // A client that left meanwhile does not get its response.
        if (listed) {
            sendToClient(done.client,
                         encodeClientBody(static_cast<uint8_t>(cmdType), 0,
                                          static_cast<uint8_t>(responseCode), data),
                         "CBoostClientManager::commandComplete");
        }
    }
    if (queued) {
        commandDone.notify_all();
    }
}

void CBoostClientManager::handleNotif(int notifType, const ByteVector& data) {
    if (logEnabled(LOG_TRACE)) {
        logBytes(LOG_TRACE, "CBoostClientManager::handleNotif: type=" + std::to_string(notifType),
                 data);
    }
    std::vector<CBoostClientPtr> targets;
    {
        boost::lock_guard<boost::mutex> guard(clientLock);
        for (const auto& client : clients) {
            if (client->isSubscribed(notifType)) {
                targets.push_back(client);
            }
        }
    }
    if (targets.empty()) {
        return;
    }
    // Written outside clientLock: a client that does not read holds up only
    // this thread, and only for the write limit, never the I/O thread.
    const ByteVector frame = encodeClientFrame(
        encodeClientBody(CLIENT_NOTIFICATION, 0, static_cast<uint8_t>(notifType), data));
    const bool logged = logEnabled(LOG_INFO);
    for (const auto& client : targets) {
        if (logged) {
            logInfo("CBoostClientManager::handleNotif: sending to " + client->peerName());
        }
        client->write(frame);
    }
}

void CBoostClientManager::sendToClient(const CBoostClientPtr& client, const ByteVector& body,
                                       const std::string& context) {
    if (!client) {
        return;
    }
    if (logEnabled(LOG_INFO)) {
        logInfo(context + ": sending to " + client->peerName());
    }
    client->write(encodeClientFrame(body));
}

}  // namespace ArdoTethra
