// The ring that hands the window its pictures: first in, first out across the counters'
// wrap, full and empty at their exact counts, and whole items under two threads.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <thread>

#include "plugins/varlo/watch.h"

namespace {

using varlo_watch::SpscRing;

TEST(WatchRing, HoldsExactlyItsCapacityInOrder) {
    SpscRing<int, 4> ring;
    int x = -1;
    EXPECT_FALSE(ring.pop(x));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i));
    EXPECT_FALSE(ring.push(99)) << "a fifth item in a ring of four";
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.pop(x));
        EXPECT_EQ(x, i);
    }
    EXPECT_FALSE(ring.pop(x));
}

// Many times round the ring, across the counters' wrap from 2^32 - 1000 to 0.
TEST(WatchRing, KeepsItsOrderRoundAndRoundAcrossTheWrap) {
    SpscRing<uint32_t, 8> ring(UINT32_MAX - 1000);
    uint32_t next_in = 0, next_out = 0, x = 0;
    for (int round = 0; round < 100000; ++round) {
        const int n = 1 + round % 8;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(ring.push(next_in++));
        if (n == 8) {
            ASSERT_FALSE(ring.push(0)) << "full after eight";
        }
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(ring.pop(x));
            ASSERT_EQ(x, next_out++);
        }
    }
    EXPECT_FALSE(ring.pop(x));
}

// One thread pushes pictures whose fields all carry its count, the other pops: every item
// arrives whole and in order, none twice; the pusher drops what does not fit.
TEST(WatchRing, TwoThreadsSeeWholeItemsInOrder) {
    struct Item {
        uint64_t a, b, c, d;
    };
    SpscRing<Item, 16> ring;
    constexpr uint64_t kItems = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t i = 1; i <= kItems; ++i) {
            while (!ring.push({i, i * 3, i * 5, ~i})) std::this_thread::yield();
        }
        done.store(true);
    });
    uint64_t last = 0;
    Item item{};
    bool whole = true;
    while (last < kItems) {
        const bool finished = done.load();
        if (!ring.pop(item)) {
            if (finished) break;
            continue;
        }
        whole = whole && item.a == last + 1 && item.b == item.a * 3 && item.c == item.a * 5 && item.d == ~item.a;
        last = item.a;
    }
    producer.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(last, kItems);
}

} // namespace
