#pragma once

#include <atomic>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "CSyncQueue.h"
#include "ISimpleClientList.h"
#include "SubscriptionFilter.h"
#include "link/ITorvelCallback.h"
#include "link/ITorvelIO.h"
#include "types.h"

namespace ArdoTethra {

// Shares the one manager link among the authenticated clients: queues their
// commands and sends them strictly one at a time, with time-out and
// retransmission; routes each response to the client that asked; answers
// info requests and malformed commands itself; keeps the manager's
// subscription at the union of all clients' filters; and copies every
// notification to each client whose filter selects it.
//
// Threads: the I/O thread (addClient, removeClient, queueCommand), the
// command thread (commandLoop), the link's read thread (commandComplete,
// handleNotif), the resetting thread (closeAllClients) and the main loop
// (construction, stop, destruction). A command that finds nothing queued and
// nothing in flight is sent by the I/O thread at once, and its response
// finishes it on the read thread; the command thread only watches its
// deadline and retransmits. So the usual command reaches the line, and the
// next one follows, without a hand-over between threads. Lock order: commandLock, then
// clientLock, then the queue's mutex, then a client's write lock. No write to
// a client takes longer than CLIENT_WRITE_LIMIT, and a client's departure
// never touches another client's command.
class CBoostClientManager : public ISimpleClientList, public ITorvelCallback {
  public:
    CBoostClientManager(int retries, int timeoutMs);

    void addClient(const CBoostClientPtr& client) override;
    void removeClient(const CBoostClientPtr& client) override;
    void queueCommand(const CBoostClientPtr& client, const ClientMessage& message) override;
    virtual ~CBoostClientManager();
    void commandComplete(int cmdType, int seqNo, int responseCode, const ByteVector& data) override;
    void handleNotif(int notifType, const ByteVector& data) override;

    // Body of the command thread; returns soon after stop(), even when
    // stop() came first.
    void commandLoop(ITorvelIO& link);
    // Ends commandLoop; queued commands are dropped unanswered.
    void stop();
    // Closes every listed client and empties the list (the reset).
    void closeAllClients();

    // What a command given up after its last attempt calls; resetConnection
    // unless replaced.
    void setResetHandler(std::function<void()> handler);

    std::size_t clientCount() const;
    // Commands queued or in flight.
    std::size_t commandsWaiting() const;
    SubscriptionFilter getCombinedFilter() const;

  private:
    using Clock = boost::chrono::steady_clock;

    struct CommandEntry {
        CBoostClientPtr client;  // empty for the manager's own commands
        ClientMessage message;
        uint64_t id = 0;  // set when it goes out; 0: not in flight
        uint8_t seqNo = 0;
        int attempts = 0;
        Clock::time_point deadline;  // of the attempt on the line
    };

    void processCommand(ITorvelIO& link, CommandEntry& entry);
    // Answers what the manager is not asked (info, malformed commands, a
    // departed client's) and merges a subscribe into the union; returns
    // whether the command goes to the manager.
    bool prepareCommand(CommandEntry& entry);
    // Makes `entry` the command in flight and sends its first attempt;
    // commandLock held.
    void sendFirstAttemptLocked(ITorvelIO& link, CommandEntry& entry);
    // Retransmits and gives up the commands in flight at their deadlines
    // until none is in flight.
    void watchCommands(ITorvelIO& link);
    // Answers a command given up with CODE_TIMEOUT and resets.
    void failCommand(const CommandEntry& entry);
    // One command is finished (answered, refused locally or given up).
    void finishCommand();
    void commandTimeout(const CBoostClientPtr& client, uint8_t type, uint8_t code);
    void sendToClient(const CBoostClientPtr& client, const ByteVector& body,
                      const std::string& context);
    // Recomputes the union of the requested filters; clientLock held.
    bool updateFilter();
    // Whether the client is in the list; clientLock held.
    bool isListed(const CBoostClientPtr& client) const;

    mutable boost::mutex clientLock;
    mutable boost::mutex commandLock;
    boost::condition_variable commandDone;
    std::atomic<bool> stopRequested{false};
    std::list<CBoostClientPtr> clients;
    CSyncQueue<CommandEntry> commandQueue;
    SubscriptionFilter combinedFilter;
    SubscriptionFilter previousFilter;
    CommandEntry current;
    // Under commandLock: commands queued or in flight, the last command id
    // given, whether the command thread watches the command in flight (or
    // is about to), and the link while commandLoop runs.
    std::size_t commandsInHand = 0;
    uint64_t lastId = 0;
    bool watching = false;
    ITorvelIO* activeLink = nullptr;
    const int retries;
    const int timeoutMs;
    std::function<void()> resetHandler;
};

}  // namespace ArdoTethra
