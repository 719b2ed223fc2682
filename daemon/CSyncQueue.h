#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <deque>

namespace ArdoTethra {

// Blocking first-in first-out queue shared by the log writer and the client
// manager's command loop. A consumer that loops on pop() is never stuck: the
// wait is bounded, so it notices a stop request within that time.
template <typename T>
class CSyncQueue {
  public:
    void push(T item) {
        boost::unique_lock<boost::mutex> lock(mutex);
        const bool wasEmpty = items.empty();
        items.push_back(std::move(item));
        if (wasEmpty) {
            condition.notify_one();
        }
    }

    // Waits once, for at most `seconds`, when the queue is empty.
    bool pop(T& out, int seconds) {
        boost::unique_lock<boost::mutex> lock(mutex);
        if (items.empty()) {
            condition.wait_for(lock, boost::chrono::seconds(seconds));
            if (items.empty()) {
                return false;
            }
        }
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    bool empty() const {
        boost::unique_lock<boost::mutex> lock(mutex);
        return items.empty();
    }

    void clear() {
        boost::unique_lock<boost::mutex> lock(mutex);
        items.clear();
        condition.notify_all();
    }

  private:
    mutable boost::mutex mutex;
    boost::condition_variable condition;
    std::deque<T> items;
};

}  // namespace ArdoTethra
