#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ArdoTethra {

// A lock whose acquisition can give up at a deadline. Built on a mutex and a
// condition variable rather than a timed mutex, whose clock-based waits the
// thread sanitizer does not follow. Works with std::unique_lock.
class CTimedLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex);
        free.wait(guard, [this] { return !held; });
        held = true;
    }

    bool try_lock() {
        std::lock_guard<std::mutex> guard(mutex);
        if (held) {
            return false;
        }
        held = true;
        return true;
    }

    template <typename Clock, typename Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> guard(mutex);
        if (!free.wait_until(guard, deadline, [this] { return !held; })) {
            return false;
        }
        held = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = false;
        }
        free.notify_one();
    }

  private:
    std::mutex mutex;
    std::condition_variable free;
    bool held = false;
};

}  // namespace ArdoTethra
