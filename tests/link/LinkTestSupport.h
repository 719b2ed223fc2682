#pragma once

// A manager link without a line, and a callback that records what the link
// reports, for the link's tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "link/CBaseTorvelIO.h"
#include "link/ITorvelCallback.h"
#include "log.h"

namespace linktest {

using ArdoTethra::ByteVector;

// Records every packet written; readData hands queued packets to
// handleFrame, waiting a little for one so that the read loop can run.
class CFakeLink : public ArdoTethra::CBaseTorvelIO {
  public:
    CFakeLink() {
        setResetHandler([this] {
            std::lock_guard<std::mutex> guard(lock);
            ++resets;
        });
    }

    void deliver(const ByteVector& packet) {
        std::lock_guard<std::mutex> guard(lock);
        incoming.push_back(packet);
        arrived.notify_all();
    }
    std::vector<ByteVector> written() {
        std::lock_guard<std::mutex> guard(lock);
        return writes;
    }
    std::size_t writeCount() {
        std::lock_guard<std::mutex> guard(lock);
        return writes.size();
    }
    int resetCount() {
        std::lock_guard<std::mutex> guard(lock);
        return resets;
    }

  protected:
    void writePacket(const ByteVector& packet) override {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back(packet);
    }
    void readData(const std::string&) override {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::milliseconds(5), [this] { return !incoming.empty(); });
        if (incoming.empty()) {
            return;
        }
        const ByteVector packet = incoming.front();
        incoming.pop_front();
        guard.unlock();
        handleFrame(packet);
    }

  private:
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<ByteVector> incoming;
    std::vector<ByteVector> writes;
    int resets = 0;
};

struct Response {
    int cmdType;
    int seqNo;
    int responseCode;
    ByteVector data;
    bool operator==(const Response& o) const {
        return cmdType == o.cmdType && seqNo == o.seqNo && responseCode == o.responseCode &&
               data == o.data;
    }
};

struct Notification {
    int notifType;
    ByteVector data;
    bool operator==(const Notification& o) const {
        return notifType == o.notifType && data == o.data;
    }
};

class CRecordingCallback : public ArdoTethra::ITorvelCallback {
  public:
    void commandComplete(int cmdType, int seqNo, int responseCode,
                         const ByteVector& data) override {
        std::lock_guard<std::mutex> guard(lock);
        responses.push_back({cmdType, seqNo, responseCode, data});
    }
    void handleNotif(int notifType, const ByteVector& data) override {
        std::lock_guard<std::mutex> guard(lock);
        notifications.push_back({notifType, data});
        if (onNotif) {
            onNotif();
        }
    }
    std::vector<Response> responsesSoFar() {
        std::lock_guard<std::mutex> guard(lock);
        return responses;
    }
    std::vector<Notification> notificationsSoFar() {
        std::lock_guard<std::mutex> guard(lock);
        return notifications;
    }

    std::function<void()> onNotif;  // runs on the read thread, with the record locked

  private:
    std::mutex lock;
    std::vector<Response> responses;
    std::vector<Notification> notifications;
};

// The process-wide log, every level, in a file of its own. The log is set up
// once per process (setting it up again races with its writer thread); each
// capture looks only at what was written after it began.
class LogCapture {
  public:
    LogCapture() : from(testsupport::readFile(path()).size()) {}
    // Waits until the log holds `text` (lines are written by the log's own thread).
    bool waitFor(const std::string& wanted) {
        return testsupport::waitUntil([&] { return text().find(wanted) != std::string::npos; });
    }
    std::string text() const {
        const std::string all = testsupport::readFile(path());
        return all.size() > from ? all.substr(from) : std::string();
    }

  private:
    static const std::string& path() {
        static testsupport::TempDir dir;
        static const std::string file = [] {
            const std::string name = dir.file("tethra.log");
            CBoostLog::instance().setup(name, 0, 0, LOG_TRACE);
            return name;
        }();
        return file;
    }

    std::size_t from;
};

}  // namespace linktest
