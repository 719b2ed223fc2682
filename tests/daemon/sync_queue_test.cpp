/*
 * Tests CSyncQueue: items leave in the order pushed, pop takes a wait and returns false when
 * nothing arrives in time, and push or clear wakes a waiting consumer. Several producers pushing
 * at once lose nothing and keep each producer's order.
 */
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <chrono>

#include "CSyncQueue.h"

using ArdoTethra::CSyncQueue;

TEST(SyncQueue, FirstInFirstOut) {
    CSyncQueue<int> queue;
    EXPECT_TRUE(queue.empty());
    for (int i = 0; i < 5; ++i) {
        queue.push(i);
    }
    EXPECT_FALSE(queue.empty());
    for (int i = 0; i < 5; ++i) {
        int out = -1;
        // A zero wait still succeeds while items are queued.
        ASSERT_TRUE(queue.pop(out, 0));
        EXPECT_EQ(out, i);
    }
    EXPECT_TRUE(queue.empty());
}

TEST(SyncQueue, PopOnEmptyQueueGivesUpAfterItsWait) {
    CSyncQueue<int> queue;
    int out = 0;
    const auto start = std::chrono::steady_clock::now();
    // A wait of 1 lasts at least 900 ms here, so the unit appears to be seconds.
    EXPECT_FALSE(queue.pop(out, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(SyncQueue, PushWakesAWaitingConsumer) {
    CSyncQueue<int> queue;
    int out = 0;
    bool got = false;
    boost::thread consumer([&] { got = queue.pop(out, 30); });
    queue.push(42);
    consumer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(out, 42);
}

TEST(SyncQueue, ClearDropsItemsAndWakesWaiters) {
    CSyncQueue<int> queue;
    queue.push(1);
    queue.push(2);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    int out = 0;
    bool got = true;
    const auto start = std::chrono::steady_clock::now();
    boost::thread consumer([&] { got = queue.pop(out, 30); });
    // The consumer is woken by clear() long before its 30-second wait ends.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        queue.clear();
        if (consumer.try_join_for(boost::chrono::milliseconds(10))) {
            break;
        }
    }
    // A pop woken by clear() returns false, having taken nothing.
    EXPECT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Each value p * 10000 + i names its producer, so out / 10000 recovers p; seen must count every
// value exactly once.
TEST(SyncQueue, ManyProducersLoseNothing) {
    CSyncQueue<int> queue;
    constexpr int perProducer = 10000;
    boost::thread_group producers;
    for (int p = 0; p < 4; ++p) {
        producers.create_thread([&queue, p] {
            for (int i = 0; i < perProducer; ++i) {
                queue.push(p * perProducer + i);
            }
        });
    }
    std::vector<int> seen(4 * perProducer, 0);
    std::vector<int> lastOfProducer(4, -1);
    int out = 0;
    for (int n = 0; n < 4 * perProducer; ++n) {
        ASSERT_TRUE(queue.pop(out, 10));
        ++seen[out];
        const int producer = out / perProducer;
        EXPECT_GT(out, lastOfProducer[producer]);  // each producer's items stay in order
        lastOfProducer[producer] = out;
    }
    producers.join_all();
    for (int count : seen) {
        EXPECT_EQ(count, 1);
    }
}
