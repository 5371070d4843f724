// Freeing what the sharded map replaces (core/epoch): memory follows the data
// held whatever the threads do, no thread's cost grows with the threads the
// process once had, and value destructors are free to write to maps. Heap
// figures from the allocator (malloc_in_use.hpp); limits are wide.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bounded_threads.hpp"
#include "core/sharded_lock.hpp"
#include "malloc_in_use.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using TextMap = ZELKShardedLock<std::string, std::string>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whether the heap comes down below `limit` within `within` (no writes meanwhile).
bool heap_falls_below(std::size_t limit, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return testing::wait_until([&] { return testing::malloc_in_use() < limit; }, within);
}

// Threads that start, write a little and end, thousands of them, four at a
// time: what each replaced is freed though none wrote enough to free
// anything itself, and the heap levels off at what the map holds (eight
// values of 16 KiB). Each thread kept what it replaced before: tens of MiB.
TEST(ShardedLockReclaimTest, WhatShortLivedThreadsReplacedIsFreed) {
    TextMap m;
    const std::size_t before = testing::malloc_in_use();
    auto run_threads = [&](int from, int to) {
        for (int i = from; i < to; i += 4) {
            std::vector<std::thread> threads;
            for (int j = 0; j < 4; ++j)
                threads.emplace_back([&, i, j] {
                    for (int x = 0; x < 3; ++x) m.insert_or_assign("k" + std::to_string((i + j + x) % 8), std::string(16 * 1024, 'a'));
                });
            for (auto& t : threads) t.join();
        }
    };
    run_threads(0, 500);
    EXPECT_TRUE(heap_falls_below(before + 4 * kMiB)) << "after 500 threads: +" << (testing::malloc_in_use() - before) / 1024 << " KiB";
    run_threads(500, 1000);
    EXPECT_TRUE(heap_falls_below(before + 4 * kMiB)) << "after 1,000 threads: +" << (testing::malloc_in_use() - before) / 1024 << " KiB";
}

// What piles up while a reader is pinned for long (in a read of the very key
// written) is freed within about a second after the read ends, though nobody
// writes again; the writer did not wait for the reader meanwhile.
TEST(ShardedLockReclaimTest, WhatALongReadHeldBackIsFreedSoonAfterWithoutFurtherWrites) {
    TextMap m;
    m.insert_or_assign("big", "value");
    const std::size_t before = testing::malloc_in_use();
    std::atomic<bool> holding{false}, release{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    testing::spawn(threads, done, [&] {
        m.read("big", [&](const std::string*) {
            holding = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding.load()) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) m.insert_or_assign("big", std::string(256 * 1024, 'v'));
    // Held back while the reader is pinned: the case measures what it claims.
    EXPECT_GT(testing::malloc_in_use(), before + 16 * kMiB);
    release = true;
    testing::join_all(threads, done, "in a read");
    const auto ended = Clock::now();
    EXPECT_TRUE(heap_falls_below(before + 2 * kMiB)) << "+" << (testing::malloc_in_use() - before) / 1024 << " KiB";
    std::printf("freed %.2f s after the read ended\n", seconds_since(ended));
}

// Large writes beside more busy readers (of another key) than cores: the
// writer waits for no reader, and what it replaces is freed as it goes (the
// readers are pinned in another shard's domain), so its memory is reused. It
// takes about what making and dropping such values takes beside as many
// threads that only burn CPU (the same share of the cores, the same page
// faults), not ten or a hundred times that; and within about a second after
// it ends, while the readers go on, the heap holds a few of its values.
TEST(ShardedLockReclaimTest, LargeWritesBesideBusyReadersNeitherCrawlNorKeepMemory) {
    TextMap m;
    m.insert_or_assign("small", "s");
    const int busy = static_cast<int>(std::clamp(4u * std::thread::hardware_concurrency(), 8u, 32u));
    constexpr int kWrites = 48;
    const std::size_t before = testing::malloc_in_use();
    auto writes_beside = [&](bool reading) {
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> done;
        for (int i = 0; i < busy; ++i)
            testing::spawn(threads, done, [&] {
                ++started;
                volatile unsigned long spins = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (reading) {
                        (void)m.get("small");
                    } else {
                        spins = spins + 1;
                    }
                }
            });
        while (started.load() < busy) std::this_thread::yield();
        std::string alone;
        const auto t0 = Clock::now();
        for (int i = 0; i < kWrites; ++i) {
            std::string value(kMiB, static_cast<char>('a' + i % 26));
            if (reading) {
                m.insert_or_assign("big", std::move(value));
            } else {
                alone = std::move(value);
            }
        }
        const double took = seconds_since(t0);
        bool kept_little = true;
        if (reading) kept_little = heap_falls_below(before + 4 * kMiB + kMiB / 2);
        stop = true;
        testing::join_all(threads, done, "beside the writer");
        EXPECT_TRUE(kept_little) << "+" << (testing::malloc_in_use() - before) / kMiB << " MiB kept beside the readers";
        return took;
    };
    // Alternated, the best of each: both sides see the same machine.
    double burning = 1e9, reading = 1e9;
    for (int round = 0; round < 2; ++round) {
        burning = std::min(burning, writes_beside(false));
        reading = std::min(reading, writes_beside(true));
    }
    std::printf("%d values of 1 MiB beside %d threads: %.3f s made and dropped beside CPU burners, %.3f s written "
                "to the map beside readers\n",
                kWrites, busy, burning, reading);
    EXPECT_LT(reading, 5 * burning + 0.15);
}

// Writes after a burst of thousands of threads that each read once and
// ended, all alive at once, keep their pace: no collection looks at the
// records of threads that have ended (each used to, in every collection, so
// writes of 64 KiB, which collect each time, fell to a fraction).
TEST(ShardedLockReclaimTest, WritesKeepTheirPaceAfterABurstOfThreads) {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator (a quarantine, fresh memory for each write of 64 KiB)
    // sets the pace there, and the threads' ends change it: timed in the
    // plain pass only.
    GTEST_SKIP() << "timed in the plain build";
#endif
    TextMap m;
    const std::string value(64 * 1024, 'v');
    for (int i = 0; i < 8; ++i) m.insert_or_assign("k" + std::to_string(i), value);
    // Writes per second of the writing thread's own CPU time: what other
    // processes do to the machine meanwhile moves it little.
    auto cpu_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    auto rate = [&] {
        double best = 0;
        for (int round = 0; round < 5; ++round) {
            const double t0 = cpu_seconds();
            long n = 0;
            while (cpu_seconds() - t0 < 0.05) {
                for (int i = 0; i < 64; ++i) m.insert_or_assign("k" + std::to_string(i & 7), value);
                n += 64;
            }
            best = std::max(best, n / (cpu_seconds() - t0));
        }
        return best;
    };
    const double before = rate();
    constexpr int kThreads = 2500;
    {
        std::latch all_read(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                (void)m.get("k1");
                all_read.arrive_and_wait();
            });
        for (auto& t : threads) t.join();
    }
    const double after = rate();
    std::printf("writes of 64 KiB: %.0f k/s before %d threads, %.0f k/s after\n", before / 1e3, kThreads, after / 1e3);
    EXPECT_GT(after, 0.6 * before);
}

// A value whose destructor writes to maps: to another one (insert, remove)
// and to its own (remove). Destroying a value never happens under a shard
// lock or inside the walk over what is due, so none of this deadlocks or
// corrupts that walk, through every call that replaces or removes values.
struct Echo;
TextMap* g_elsewhere = nullptr;
ZELKShardedLock<std::string, Echo>* g_own = nullptr;
std::atomic<int> g_echoes{0};
struct Echo {
    int id = 0;
    Echo() = default;
    explicit Echo(int i) : id(i) {}
    Echo(const Echo&) = default;
    Echo& operator=(const Echo&) = default;
    ~Echo() {
        if (id == 0) return;
        ++g_echoes;
        g_elsewhere->insert_or_assign("echo" + std::to_string(id % 32), std::string(64, 'e'));
        g_elsewhere->remove("gone" + std::to_string(id % 32));
        g_own->remove("spare" + std::to_string(id % 32));
    }
};

TEST(ShardedLockReclaimTest, ADestructorThatWritesToMapsRunsOutsideTheMapsLocks) {
    // Never destroyed: values retired here may be destroyed after the case
    // has ended, and their destructors reach both maps.
    g_elsewhere = new TextMap;
    g_own = new ZELKShardedLock<std::string, Echo>;
    TextMap& elsewhere = *g_elsewhere;
    ZELKShardedLock<std::string, Echo>& own = *g_own;
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int t = 0; t < 2; ++t) {
        testing::spawn(threads, done, [&, t] {
            for (int i = 1; i <= 3000; ++i) {
                const int id = t * 100000 + i;
                const std::string key = "key" + std::to_string(i % 16);
                own.insert_or_assign("spare" + std::to_string(i % 32), Echo(0));
                elsewhere.insert_or_assign("gone" + std::to_string(i % 32), "g");
                switch (i % 6) {
                    case 0: own.insert_or_assign(key, Echo(id)); break;
                    case 1: (void)own.insert(key, Echo(id)); break;
                    case 2: own.update_or_insert(key, [&](Echo& e) { e.id = id; }, [&] { return Echo(id); }); break;
                    case 3:
                        own.modify(key, [&](std::optional<Echo>& e) {
                            if (e) e->id = id;  // (emptying it would destroy the copy in this callback, under the lock)
                        });
                        break;
                    case 4: (void)own.remove(key); break;
                    default: own.remove_where([&](const std::string& k, const Echo&) { return k == key; });
                }
                if (i % 1000 == 0) own.clear();
            }
        });
    }
    testing::join_all(threads, done, "in a destructor that writes to a map");
    own.clear();
    EXPECT_GT(g_echoes.load(), 1000);
    EXPECT_EQ(own.size(), own.keys().size());
}

// `insert` over a present value whose copy throws: the exception reaches
// the caller and the map holds the value it held.
struct ThrowingCopy {
    std::string text;
    static inline bool fail = false;
    explicit ThrowingCopy(std::string t) : text(std::move(t)) {}
    ThrowingCopy(ThrowingCopy&&) = default;
    ThrowingCopy(const ThrowingCopy& o) : text(o.text) {
        if (fail) throw std::runtime_error("no copy");
    }
    ThrowingCopy& operator=(const ThrowingCopy&) = default;
};

TEST(ShardedLockReclaimTest, AnInsertWhoseCopyThrowsLeavesTheMapAsItWas) {
    ZELKShardedLock<std::string, ThrowingCopy> m;
    EXPECT_FALSE(m.insert("k", ThrowingCopy("old")).has_value());
    ThrowingCopy::fail = true;
    EXPECT_THROW((void)m.insert("k", ThrowingCopy("new")), std::runtime_error);
    std::string held;
    EXPECT_TRUE(m.visit("k", [&](const ThrowingCopy& v) { held = v.text; }));
    ThrowingCopy::fail = false;
    EXPECT_EQ(held, "old");
    EXPECT_EQ(m.insert("k", ThrowingCopy("new"))->text, "old");
    EXPECT_EQ(m.get("k")->text, "new");
}

}  // namespace
}  // namespace zelk
