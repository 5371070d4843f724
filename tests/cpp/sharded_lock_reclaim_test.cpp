// Freeing what the sharded map replaces (core/epoch): memory follows the data
// held whatever the threads do, no thread's cost grows with the threads the
// process once had, and value destructors are free to write to maps. Heap
// figures from the allocator (malloc_in_use.hpp); limits are wide.
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Paces are asserted in the plain build only: a sanitizer's allocator and
// its bookkeeping of every access set them there (the cases still run the
// same paths under it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPacesAsserted = false;
#else
constexpr bool kPacesAsserted = true;
#endif

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best of five rates at which the calling thread overwrites `keys` with
// `value`, per second of its own CPU time: what other processes do to the
// machine meanwhile moves it little.
double writes_per_cpu_second(TextMap& m, const std::vector<std::string>& keys, const std::string& value) {
    for (const auto& k : keys) m.insert_or_assign(k, value);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const double t0 = thread_cpu_seconds();
        long n = 0;
        while (thread_cpu_seconds() - t0 < 0.05) {
            for (std::size_t i = 0; i < 64; ++i) m.insert_or_assign(keys[i % keys.size()], value);
            n += 64;
        }
        best = std::max(best, n / (thread_cpu_seconds() - t0));
    }
    return best;
}

// Eight keys "<prefix>N" of the map's shard `shard`, or of any shard but
// it with `other`.
std::vector<std::string> keys_of_shard(const TextMap& m, const std::string& prefix, std::size_t shard, bool other = false) {
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < 8; ++i) {
        std::string k = prefix + std::to_string(i);
        if ((m.shard_index(k) == shard) != other) keys.push_back(std::move(k));
    }
    return keys;
}

std::vector<std::string> eight_keys(const std::string& prefix) {
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
}

// A thread pinned in a read of `key` from construction until release().
class PinnedReader {
public:
    PinnedReader(const TextMap& m, const std::string& key) {
        testing::spawn(threads_, done_, [this, &m, key] {
            m.read(key, [&](const std::string*) {
                holding_ = true;
                while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        });
        while (!holding_.load()) std::this_thread::yield();
    }
    ~PinnedReader() { release(); }
    void release() {
        release_ = true;
        if (!threads_.empty()) testing::join_all(threads_, done_, "in a read");
        threads_.clear();
    }

private:
    std::atomic<bool> holding_{false}, release_{false};
    std::vector<std::thread> threads_;
    std::vector<std::future<void>> done_;
};

// Threads `fn(i)` for i from `from` to `to`, each on a thread of its own
// that then ends, four at a time.
template <class Fn>
void short_lived_threads(int from, int to, Fn fn) {
    for (int i = from; i < to; i += 4) {
        std::vector<std::thread> threads;
        for (int j = i; j < std::min(i + 4, to); ++j) threads.emplace_back([&fn, j] { fn(j); });
        for (auto& t : threads) t.join();
    }
}

// `n` idle threads that each hold a slot (a thread takes one on its first
// retirement, here into `m`) until `done`; returns once they all hold one.
void hold_slots(TextMap& m, int n, const std::atomic<bool>& done, std::vector<std::thread>& threads,
                std::vector<std::future<void>>& finished) {
    auto held = std::make_shared<std::latch>(n);
    for (int h = 0; h < n; ++h) {
        testing::spawn(threads, finished, [&m, &done, held, h] {
            m.insert_or_assign("held" + std::to_string(h), "a");
            m.insert_or_assign("held" + std::to_string(h), "b");
            held->count_down();
            while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    held->wait();
}

// Runs `body` in a child process of its own (the test binary again, with
// this case only), which passes when it ends with status 0 (std::exit, so
// static objects are destroyed as in any program's end): for cases about how
// a process ends.
template <class Body>
void in_child(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Threads that start, write a little and end, thousands of them, four at a
// time: what each replaced is freed though none wrote enough to free
// anything itself, and the heap levels off at what the map holds (eight
// values of 16 KiB). Each thread kept what it replaced before: tens of MiB.
TEST(ShardedLockReclaimTest, WhatShortLivedThreadsReplacedIsFreed) {
    TextMap m;
    const std::size_t before = testing::malloc_in_use();
    auto run_threads = [&](int from, int to) {
        short_lived_threads(from, to, [&](int i) {
            for (int x = 0; x < 3; ++x) m.insert_or_assign("k" + std::to_string((i + x) % 8), std::string(16 * 1024, 'a'));
        });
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
    PinnedReader reader(m, "big");
    for (int i = 0; i < 100; ++i) m.insert_or_assign("big", std::string(256 * 1024, 'v'));
    // Held back while the reader is pinned: the case measures what it claims.
    EXPECT_GT(testing::malloc_in_use(), before + 16 * kMiB);
    reader.release();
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
    if (kPacesAsserted) {
        EXPECT_LT(reading, 5 * burning + 0.15);
    }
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
    auto rate = [&] { return writes_per_cpu_second(m, eight_keys("k"), value); };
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


// Code that runs as a thread ends uses the map: here a per-thread object
// made before the thread's first call on the map, so destroyed after
// whatever the map keeps per thread has gone, reads and replaces a 16 KiB
// value. Thousands of such threads leave nothing behind (each kept a record
// of about 3 KB, and what its destructor replaced, for good), and later
// writes keep their pace (every collection walked those records).
TextMap* g_used_at_exit = nullptr;
struct UsesTheMapAtThreadExit {
    ~UsesTheMapAtThreadExit() {
        if (!g_used_at_exit) return;
        (void)g_used_at_exit->get("k0");
        g_used_at_exit->insert_or_assign("at exit", std::string(16 * 1024, 'x'));
    }
};
thread_local UsesTheMapAtThreadExit t_uses_the_map_at_exit;

TEST(ShardedLockReclaimTest, ThreadExitCodeThatUsesTheMapLeavesNothingBehind) {
    TextMap m;
    g_used_at_exit = &m;
    const std::string value(64 * 1024, 'v');
    auto rate = [&] { return writes_per_cpu_second(m, eight_keys("k"), value); };
    const double before_rate = rate();
    const std::size_t before = testing::malloc_in_use();
    short_lived_threads(0, 2000, [&](int i) {
        (void)&t_uses_the_map_at_exit;  // made first, destroyed last
        for (int x = 0; x < 2; ++x) m.insert_or_assign("s" + std::to_string((i + x) % 8), std::string(200, 'a'));
    });
    EXPECT_TRUE(heap_falls_below(before + 4 * kMiB)) << "+" << (testing::malloc_in_use() - before) / 1024 << " KiB after 2,000 threads";
    const double after_rate = rate();
    std::printf("writes of 64 KiB: %.0f k/s before, %.0f k/s after\n", before_rate / 1e3, after_rate / 1e3);
    if (kPacesAsserted) {
        EXPECT_GT(after_rate, 0.6 * before_rate);
    }
    g_used_at_exit = nullptr;
}

// The same from a host's thread-specific data destructor, with a key made
// after the map's first use (so after the library's own): one that uses the
// map in its first round, one that sets itself again each round and uses
// the map only in the last (then the library's destructor's turn has
// passed: each such thread kept its record, walked by every later look, for
// good, and writes fell to a few percent), and one that uses it in every
// round. Neither memory nor the pace of later writes moves.
TextMap* g_used_by_key = nullptr;
pthread_key_t g_host_key;
enum class Rounds { First, Last, Every };
Rounds g_rounds = Rounds::First;
void host_key_destructor(void* p) {
    const auto round = reinterpret_cast<std::intptr_t>(p);
    const bool last = round >= PTHREAD_DESTRUCTOR_ITERATIONS;
    if (g_rounds != Rounds::Last || last) {
        (void)g_used_by_key->get("k0");
        const std::string k = "t" + std::to_string(round % 8);
        g_used_by_key->insert_or_assign(k, std::string(200, 'a'));
        g_used_by_key->insert_or_assign(k, std::string(200, 'b'));
    }
    if (g_rounds != Rounds::First && !last) pthread_setspecific(g_host_key, reinterpret_cast<void*>(round + 1));
}

TEST(ShardedLockReclaimTest, AHostKeyDestructorThatUsesTheMapInAnyRoundLeavesNothingBehind) {
    TextMap m;
    g_used_by_key = &m;
    m.insert_or_assign("k0", "v");  // the library's key is made by now
    ASSERT_EQ(pthread_key_create(&g_host_key, host_key_destructor), 0);
    auto rate = [&] { return writes_per_cpu_second(m, eight_keys("w"), std::string(200, 'w')); };
    for (const Rounds rounds : {Rounds::First, Rounds::Last, Rounds::Every}) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer ends its own bookkeeping of a thread in the last
        // round: code it watches cannot run after that.
        if (rounds != Rounds::First) continue;
#endif
        g_rounds = rounds;
        const char* name = rounds == Rounds::First ? "first round" : rounds == Rounds::Last ? "last round" : "every round";
        const double before_rate = rate();
        const std::size_t before = testing::malloc_in_use();
        short_lived_threads(0, 4000, [](int) { pthread_setspecific(g_host_key, reinterpret_cast<void*>(1)); });
        EXPECT_TRUE(heap_falls_below(before + kMiB)) << name << ": +" << (testing::malloc_in_use() - before) / 1024
                                                     << " KiB after 4,000 threads";
        const double after_rate = rate();
        std::printf("%s: writes %.2f M/s before, %.2f M/s after\n", name, before_rate / 1e6, after_rate / 1e6);
        if (kPacesAsserted) {
            EXPECT_GT(after_rate, 0.3 * before_rate) << name;
        }
    }
    pthread_key_delete(g_host_key);
    g_used_by_key = nullptr;
}

// A reader stays pinned in one shard while thousands of short-lived threads
// replace values of that shard: what they leave waits for the reader, and
// writers of the other shards keep their pace beside it (every collection
// of every thread walked all of it, and writes fell to a few percent).
TEST(ShardedLockReclaimTest, WhatWaitsForAPinnedReaderCostsWritersOfOtherShardsNothing) {
    TextMap m;
    m.insert_or_assign("held", "h");
    const std::size_t held_shard = m.shard_index("held");
    const auto pile = keys_of_shard(m, "pile", held_shard);
    const auto elsewhere = keys_of_shard(m, "elsewhere", held_shard, true);
    PinnedReader reader(m, "held");
    auto rate = [&] { return writes_per_cpu_second(m, elsewhere, "v"); };
    const double before = rate();
    short_lived_threads(0, 2000, [&](int i) {
        for (int x = 0; x < 50; ++x) m.insert_or_assign(pile[static_cast<std::size_t>(i + x) % pile.size()], std::string(40, 'p'));
    });
    const double after = rate();
    reader.release();
    std::printf("small writes to other shards: %.2f M/s before, %.2f M/s beside 100,000 values held back\n", before / 1e6,
                after / 1e6);
    if (kPacesAsserted) {
        EXPECT_GT(after, 0.5 * before);
    }
}

// A thread replaces a large value (of a type whose size the map cannot
// know) a few dozen times and goes idle without ending: within about a
// second, and without any further write, what it replaced is freed (it was
// kept until the thread's 64th replacement, or its end). Both for the
// calling thread and for one that stays alive waiting.
struct Blob {
    std::vector<char> bytes;
};

TEST(ShardedLockReclaimTest, AThreadThatGoesIdleKeepsNoValueItReplaced) {
    for (const bool own_thread : {true, false}) {
        ZELKShardedLock<std::string, Blob> m;
        const std::size_t before = testing::malloc_in_use();
        auto write = [&] {
            for (int i = 0; i < 60; ++i) m.insert_or_assign("blob", Blob{std::vector<char>(kMiB, static_cast<char>(i))});
        };
        std::atomic<bool> checked{false};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> done;
        if (own_thread) {
            write();
        } else {
            std::atomic<bool> written{false};
            testing::spawn(threads, done, [&] {
                write();
                written = true;
                while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!written.load()) std::this_thread::yield();
        }
        EXPECT_TRUE(heap_falls_below(before + 4 * kMiB)) << (own_thread ? "the calling thread" : "a thread left idle") << ": +"
                                                          << (testing::malloc_in_use() - before) / kMiB << " MiB";
        checked = true;
        testing::join_all(threads, done, "idle");
    }
}

// Threads that each replaced every entry of many maps once, and then idle
// or end: the maps keep nothing for them (each map of 16 shards kept about
// 500 KB for 32 such threads, alive or gone, until it was destroyed; then
// 16 KB for the threads beyond 32, which share what they retire, and the
// reclaiming thread kept room for every stripe it had ever freed at once).
TEST(ShardedLockReclaimTest, AMapKeepsNothingForThreadsThatOnceWroteToIt) {
    constexpr int kMaps = 100;
    constexpr int kThreads = 40;
    std::vector<std::unique_ptr<TextMap>> maps;
    for (int i = 0; i < kMaps; ++i) maps.push_back(std::make_unique<TextMap>());
    std::vector<std::string> keys;
    for (std::size_t shard = 0; shard < TextMap::kDefaultShards; ++shard) keys.push_back(keys_of_shard(*maps[0], "k", shard)[0]);
    for (auto& m : maps)
        for (const auto& k : keys) m->insert_or_assign(k, "v");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what earlier cases left goes meanwhile
    const std::size_t before = testing::malloc_in_use();
    std::atomic<int> written{0};
    std::atomic<bool> checked{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kThreads; ++t) {
        testing::spawn(threads, done, [&] {
            for (auto& m : maps)
                for (const auto& k : keys) m->insert_or_assign(k, "w");
            ++written;
            while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (written.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto per_map = [&] { return (testing::malloc_in_use() - before) / 1024 / kMaps; };
    // While they live, the threads' own things (a few KB each) count too.
    EXPECT_TRUE(heap_falls_below(before + kMaps * 16 * 1024, std::chrono::seconds(10)))
        << "threads idle: +" << per_map() << " KiB per map";
    checked = true;
    testing::join_all(threads, done, "idle");
    EXPECT_TRUE(heap_falls_below(before + kMaps * 6 * 1024, std::chrono::seconds(10)))
        << "threads gone: +" << per_map() << " KiB per map";
}

// A map of maps: a replaced value holds the last copy of another map, whose
// domains the reclaiming thread has queued to collect after the first's.
// Freeing the value destroys that map on the reclaiming thread, in the
// middle of its pass: the map went, and the pass went on (it waited for
// itself for ever, and every writer with it). In a child process, which a
// hang fails.
struct HoldsAMap {
    std::shared_ptr<TextMap> inner;
};

TEST(ShardedLockReclaimTest, AValueHoldingTheLastCopyOfAnotherMapIsFreedWithIt) {
    in_child([] {
        alarm(60);
        auto outer = std::make_unique<ZELKShardedLock<std::string, HoldsAMap>>();
        for (int round = 0; round < 5; ++round) {
            auto inner = std::make_shared<TextMap>(*TextMap::create(1));
            outer->insert_or_assign("k", HoldsAMap{inner});
            outer->insert_or_assign("k", HoldsAMap{});
            inner->insert_or_assign("a", "x");
            inner->insert_or_assign("a", "y");
            outer->insert_or_assign("k", HoldsAMap{inner});
            inner.reset();
            outer->insert_or_assign("k", HoldsAMap{});  // the replaced value holds the inner map's last copy
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        TextMap elsewhere;
        for (int i = 0; i < 1000; ++i) elsewhere.insert_or_assign("e" + std::to_string(i % 8), std::string(100, 'e'));
        outer.reset();
    });
}

// assign_with reuses what the calling thread's earlier calls replaced only
// for values that own nothing but memory. Values of other types are
// destroyed as any replaced value: none after its map is gone (a handle
// whose destructor uses its map was kept by the thread that freed it, and
// destroyed when that thread ended, after the map: the process crashed),
// and an idle thread keeps no large one (60 values of 1 MiB: tens of MiB).
struct UsesItsMap;
using UsesItsMapMap = ZELKShardedLock<std::string, UsesItsMap>;
std::atomic<bool> g_uses_its_map_gone{false};
std::atomic<int> g_used_its_map_after_it_went{0};
struct UsesItsMap {
    UsesItsMapMap* map = nullptr;
    ~UsesItsMap() {
        if (!map) return;
        if (g_uses_its_map_gone.load()) {
            ++g_used_its_map_after_it_went;
            return;
        }
        (void)map->contains_key("k");
    }
};

TEST(ShardedLockReclaimTest, AssignWithKeepsNoValueThatMayUseItsMapOrIsLarge) {
    in_child([] {
        std::thread([] {
            auto* m = new UsesItsMapMap();
            for (int pass = 0; pass < 2; ++pass) {
                for (int i = 0; i < 40; ++i) m->assign_with("k", [&](UsesItsMap& v) { v.map = m; });
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            m->insert_or_assign("k", UsesItsMap{});
            delete m;
            g_uses_its_map_gone = true;
        }).join();
        EXPECT_EQ(g_used_its_map_after_it_went.load(), 0);
    });
    ZELKShardedLock<std::string, std::vector<char>> m;
    const std::size_t before = testing::malloc_in_use();
    std::atomic<bool> written{false}, checked{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    testing::spawn(threads, done, [&] {
        for (int i = 0; i < 60; ++i) m.assign_with("k", [](std::vector<char>& v) { v.assign(kMiB, 'x'); });
        written = true;
        while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!written.load()) std::this_thread::yield();
    EXPECT_TRUE(heap_falls_below(before + 4 * kMiB)) << "+" << (testing::malloc_in_use() - before) / kMiB << " MiB";
    checked = true;
    testing::join_all(threads, done, "idle");
}

// Values whose destructor removes a key from the map that holds them, as a
// handle that unregisters itself does: some are destroyed with the map (and
// use it while it goes), the rest were replaced before. None is destroyed
// after the map's destructor has returned, by any thread, not even when the
// thread that wrote them writes on elsewhere (its own collection) or idles
// (the reclaiming thread); such values crashed the process on the reclaiming
// thread.
struct SelfRemoving;
using SelfRemovingMap = ZELKShardedLock<std::string, std::shared_ptr<SelfRemoving>>;
std::atomic<bool> g_self_removing_map_gone{false};
std::atomic<int> g_destroyed_after_their_map{0};
struct SelfRemoving {
    SelfRemovingMap* map = nullptr;
    std::string id;
    ~SelfRemoving() {
        if (g_self_removing_map_gone.load()) {
            ++g_destroyed_after_their_map;
            return;
        }
        if (map) (void)map->remove(id);
    }
};

TEST(ShardedLockReclaimTest, NoValueIsDestroyedAfterItsMapIsGone) {
    in_child([] {
        {
            SelfRemovingMap m = *SelfRemovingMap::create(1);
            for (std::uint64_t n = 0; n < 20000; ++n) {
                auto h = std::make_shared<SelfRemoving>();
                h->map = &m;
                h->id = "side" + std::to_string(n);
                (void)m.insert("side" + std::to_string(n), nullptr);
                (void)m.insert("k" + std::to_string(n % 4), std::move(h));
                if (n % 3 == 0) (void)m.remove("side" + std::to_string(n - 1));
            }
        }
        g_self_removing_map_gone = true;
        TextMap elsewhere;
        for (int i = 0; i < 1000; ++i) elsewhere.insert_or_assign("e" + std::to_string(i % 8), "v");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(g_destroyed_after_their_map.load(), 0);
    });
}

// The same at a program's end: values of a static map whose destructor
// writes to another static map, made before it (so destroyed after it),
// while a static object made before both takes 50 ms to go. What the
// program's threads and its main thread replaced is destroyed before the
// map that held it has gone (it was handed to the reclaiming thread at
// exit, which destroyed it during static destruction, after the other map).
bool g_slow_static_exit = false;
struct SlowFlush {
    ~SlowFlush() {
        if (g_slow_static_exit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};
SlowFlush g_slow_flush;
struct NamesMap : TextMap {
    ~NamesMap() {
        if (g_slow_static_exit) gone = true;
    }
    static inline std::atomic<bool> gone{false};
};
NamesMap g_names;
struct Named {
    std::string id;
    ~Named() {
        if (id.empty()) return;
        if (NamesMap::gone.load()) {
            std::fprintf(stderr, "a value was destroyed after the map its destructor writes to\n");
            std::_Exit(3);
        }
        g_names.insert_or_assign("gone-" + id.substr(0, 2), id);
    }
};
ZELKShardedLock<std::string, Named> g_named;

TEST(ShardedLockReclaimTest, AProgramWhoseValuesWriteToAnotherStaticMapEndsNormally) {
    for (int run = 0; run < 3; ++run) {
        in_child([] {
            g_slow_static_exit = true;
            short_lived_threads(0, 100, [](int i) {
                for (int x = 0; x < 20; ++x) g_named.insert_or_assign("k" + std::to_string(x % 8), Named{std::to_string(i * 100 + x)});
            });
            for (int x = 0; x < 20; ++x) g_named.insert_or_assign("k" + std::to_string(x % 8), Named{"m" + std::to_string(x)});
        });
    }
}

// `modify` whose storing needs a copy that throws (a type without a move
// constructor): the exception reaches the caller and the map holds what it
// held, with the key free for the next call; it ended the process (the copy
// was made in a destructor). Also when the callback throws after asking for
// the failing copy, and for a key the map lacks.
struct Legacy {
    std::string s;
    static inline bool fail_next_copy = false;
    explicit Legacy(std::string t) : s(std::move(t)) {}
    Legacy(const Legacy& o) : s(o.s) {
        if (fail_next_copy) {
            fail_next_copy = false;
            throw std::runtime_error("no copy");
        }
    }
    Legacy& operator=(const Legacy&) = default;
};

TEST(ShardedLockReclaimTest, AModifyWhoseStoringCopyThrowsLeavesTheMapAsItWas) {
    in_child([] {
        struct Case {
            const char* key;
            bool present;
            bool callback_throws;
        } cases[] = {{"present", true, false}, {"present, callback throws", true, true}, {"absent", false, false}};
        for (const Case& c : cases) {
            ZELKShardedLock<std::string, Legacy> m;
            if (c.present) (void)m.insert(c.key, Legacy("a"));
            bool caught = false;
            try {
                m.modify(c.key, [&](std::optional<Legacy>& slot) {
                    if (slot) {
                        slot->s = "b";
                    } else {
                        slot.emplace("b");
                    }
                    Legacy::fail_next_copy = true;
                    if (c.callback_throws) throw std::logic_error("callback");
                });
            } catch (const std::exception& e) {
                caught = true;
                EXPECT_STREQ(e.what(), c.callback_throws ? "callback" : "no copy") << c.key;
            }
            Legacy::fail_next_copy = false;
            EXPECT_TRUE(caught) << c.key;
            EXPECT_EQ(m.contains_key(c.key), c.present) << c.key;
            if (c.present) {
                EXPECT_EQ(m.get(c.key)->s, "a") << c.key;
            }
            // Neither call waits for a mark left behind.
            m.modify(c.key, [](std::optional<Legacy>& slot) { slot.emplace("c"); });
            (void)m.insert(c.key, Legacy("d"));
            EXPECT_EQ(m.get(c.key)->s, "d") << c.key;
            EXPECT_EQ(m.size(), 1u) << c.key;
        }
    });
}


// A map whose last copy is held by one of its own values: a write call that
// replaces that value, and makes the shard due for a collection, may see
// the map destroyed on the reclaiming thread (which frees the value) before
// the call is done with the shard's domain. The map's end waits for the
// call (it freed the domain under it; the address sanitizer saw the reads).
struct SelfOwned;
using SelfMap = ZELKShardedLock<std::string, SelfOwned>;
struct SelfOwned {
    std::shared_ptr<SelfMap> keep;
    int slow_us = 0;
    SelfOwned() = default;
    SelfOwned(std::shared_ptr<SelfMap> k, int slow) : keep(std::move(k)), slow_us(slow) {}
    SelfOwned(const SelfOwned&) = default;
    SelfOwned(SelfOwned&& o) noexcept : keep(std::move(o.keep)), slow_us(o.slow_us) { o.slow_us = 0; }
    ~SelfOwned() {
        if (slow_us) std::this_thread::sleep_for(std::chrono::microseconds(slow_us));
    }
};
// Each weighs enough that every write call that replaces one collects.
std::size_t heap_bytes(const SelfOwned&) { return epoch::kCollectBytes; }

TEST(ShardedLockReclaimTest, AMapHeldByItsOwnValueGoesSafelyWhenThatValueIsReplaced) {
    TextMap other;
    other.insert_or_assign("x", "x");
    for (int round = 0; round < 3; ++round) {
        auto owner = std::make_shared<SelfMap>(*SelfMap::create(1));
        SelfMap* m = owner.get();
        m->insert_or_assign("keep", SelfOwned{owner, 0});
        owner.reset();
        // Slow values retired while pinned across lanes, so that the call's
        // own collection below takes a while.
        other.read("x", [&](const std::string*) {
            for (int i = 0; i < 66; ++i) m->insert_or_assign("s" + std::to_string(i), SelfOwned{nullptr, 2000});
            for (int i = 0; i < 66; ++i) m->insert_or_assign("s" + std::to_string(i), SelfOwned{});
        });
        m->insert_or_assign("keep", SelfOwned{});  // the map's last copy goes with this value
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// A host's fork handlers that use a map, registered before the host's first
// map: the child's handler hung (the library's own handlers, registered at
// the first map, held its locks around them), and so did the others.
TEST(ShardedLockReclaimTest, AHostsForkHandlersMayUseAMap) {
    in_child([] {
        static TextMap* map = nullptr;
        static auto touch = [] {
            if (!map) return;
            for (int i = 0; i < 40; ++i) map->insert_or_assign("atfork" + std::to_string(i % 3), std::string(100, 'x'));
            (void)map->get("atfork1");
        };
        pthread_atfork([] { touch(); }, [] { touch(); }, [] { touch(); });
        map = new TextMap();
        for (int i = 0; i < 100; ++i) map->insert_or_assign("k" + std::to_string(i % 10), std::string(100, 'a'));
        for (int f = 0; f < 3; ++f) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(10);
                for (int i = 0; i < 100; ++i) map->insert_or_assign("c" + std::to_string(i % 10), std::string(100, 'c'));
                _exit(map->get("c1") ? 0 : 1);
            }
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << f << " status " << status;
        }
    });
}

// Threads beyond the slots: 32 idle threads hold every slot, and six more
// write on; they share what they retire into, yet keep about the pace six
// writers have when slots are free (they took turns at one lock and fell to
// a fifth of it). Per second of the writers' own CPU time.
TEST(ShardedLockReclaimTest, WritersWithoutASlotKeepTheirPace) {
    auto pace = [](int holders) {
        TextMap m;
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> finished;
        hold_slots(m, holders, done, threads, finished);
        std::atomic<long> writes{0};
        std::atomic<long> cpu_ns{0};
        std::vector<std::thread> writers;
        std::vector<std::future<void>> wrote;
        for (int w = 0; w < 6; ++w) {
            testing::spawn(writers, wrote, [&, w] {
                const std::vector<std::string> keys = eight_keys("w" + std::to_string(w) + "-");
                const double t0 = thread_cpu_seconds();
                const auto end = Clock::now() + std::chrono::milliseconds(400);
                long n = 0;
                while (Clock::now() < end) {
                    for (int i = 0; i < 256; ++i) m.insert_or_assign(keys[static_cast<std::size_t>(i) % keys.size()], "value");
                    n += 256;
                }
                writes += n;
                cpu_ns += static_cast<long>((thread_cpu_seconds() - t0) * 1e9);
            });
        }
        testing::join_all(writers, wrote, "writing");
        done = true;
        testing::join_all(threads, finished, "holding a slot");
        return static_cast<double>(writes.load()) / (static_cast<double>(cpu_ns.load()) / 1e9);
    };
    const double free_slots = pace(0);
    const double no_slots = pace(32);
    std::printf("writes per CPU second: %.1f M with slots free, %.1f M with none\n", free_slots / 1e6, no_slots / 1e6);
    if (kPacesAsserted) {
        EXPECT_GT(no_slots, free_slots / 3);
    }
}

// A map kept to the process's end (made with new, never destroyed), whose
// values unregister themselves from a registry that is a static object, and
// a static made before that registry whose destructor takes a while (a
// flush). At exit the library's reclaiming thread destroyed what the map
// had replaced while the statics were being destroyed, after the registry
// had gone; now it frees nothing once the process exits.
TEST(ShardedLockReclaimTest, NoValueIsDestroyedOnTheLibrarysThreadAfterTheProcessBeganToExit) {
    in_child([] {
        static std::atomic<int> late{0};
        struct SlowFlush {
            ~SlowFlush() {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                if (late.load() != 0) _exit(3);
            }
        };
        struct Registry {
            std::mutex mu;
            std::set<std::string> names;
            bool gone = false;
            ~Registry() {
                std::lock_guard l(mu);
                gone = true;
                names.clear();
            }
        };
        static SlowFlush flush;
        static Registry registry;
        struct Handle {
            std::string id;
            ~Handle() {
                if (id.empty()) return;
                if (registry.gone) ++late;
                std::lock_guard l(registry.mu);
                registry.names.erase(id);
            }
        };
        static auto* const kept_to_the_end = new ZELKShardedLock<std::string, Handle>();  // reachable: no leak
        auto& kept = *kept_to_the_end;
        for (int n = 0; n < 400; ++n) {
            std::string id = "h" + std::to_string(n);
            {
                std::lock_guard l(registry.mu);
                registry.names.insert(id);
            }
            kept.insert_or_assign("k" + std::to_string(n % 64), Handle{id});
        }
    });
}


// A child process's waits, each bounded: true when `pid` ended within
// `limit` with status 0; a child still running then is killed.
bool child_ends_well(pid_t pid, std::chrono::milliseconds limit, double* took = nullptr) {
    const auto t0 = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - t0 > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (took) *took = seconds_since(t0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::fprintf(stderr, "a child ended with status %d\n", status);
    return false;
}

// Every slot held by idle threads, eight writers without one replacing the
// values of a map, and a thread without one that forks: the child, which has
// none of those threads, destroys the map. It hung (it waited for the
// writers the parent had at the map as it forked).
TEST(ShardedLockReclaimTest, AChildForkedBesideWritersWithoutASlotMayDestroyTheirMap) {
    in_child([] {
        auto* m = new TextMap();
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> finished;
        hold_slots(*m, 32, done, threads, finished);
        for (int w = 0; w < 8; ++w) {
            testing::spawn(threads, finished, [&, w] {
                const std::vector<std::string> keys = eight_keys("w" + std::to_string(w) + "-");
                for (std::size_t i = 0; !done.load(); ++i) m->insert_or_assign(keys[i % keys.size()], "value");
            });
        }
        std::thread forker([&] {
            for (int f = 0; f < 10; ++f) {
                m->insert_or_assign("forker", std::to_string(f));
                const pid_t pid = fork();
                if (pid == 0) {
                    delete m;
                    _exit(0);
                }
                ASSERT_GT(pid, 0);
                EXPECT_TRUE(child_ends_well(pid, std::chrono::seconds(10))) << "child " << f;
            }
        });
        forker.join();
        done = true;
        testing::join_all(threads, finished, "writing");
        delete m;
    });
}

// A value that does `on_end()` as it goes, once: a copy, or what it was
// moved from, does nothing (the map copies none of these cases' values).
struct ActsAsItGoes {
    void (*on_end)() = nullptr;
    ActsAsItGoes() = default;
    explicit ActsAsItGoes(void (*f)()) : on_end(f) {}
    ActsAsItGoes(const ActsAsItGoes&) noexcept {}
    ActsAsItGoes(ActsAsItGoes&& o) noexcept : on_end(std::exchange(o.on_end, nullptr)) {}
    ActsAsItGoes& operator=(ActsAsItGoes&& o) noexcept {
        if (on_end) on_end();
        on_end = std::exchange(o.on_end, nullptr);
        return *this;
    }
    ~ActsAsItGoes() {
        if (on_end) on_end();
    }
};
using ActingMap = ZELKShardedLock<std::string, ActsAsItGoes>;

// A value whose destructor takes a while, destroyed on the library's
// reclaiming thread as the process forks: the child, which has no such
// thread, ends at once (its exit waited a second for the parent's thread),
// and the address sanitizer's leak check finds nothing lost in it (the
// child dropped what the parent's thread waited on).
TEST(ShardedLockReclaimTest, AChildForkedWhileTheReclaimingThreadFreesEndsAtOnce) {
    in_child([] {
        static std::atomic<bool> going{false};
        ActingMap m;
        m.insert_or_assign("k", ActsAsItGoes([] {
                                going = true;
                                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                            }));
        m.insert_or_assign("k", ActsAsItGoes());  // too little for the call to free: the reclaiming thread does
        ASSERT_TRUE(testing::wait_until([] { return going.load(); }));
        const pid_t pid = fork();
        if (pid == 0) std::exit(0);
        ASSERT_GT(pid, 0);
        double took = 0;
        ASSERT_TRUE(child_ends_well(pid, std::chrono::seconds(10), &took));
        // Not under a sanitizer: the thread sanitizer's own exit waits a
        // second, the address sanitizer's takes long on a busy machine.
        if (kPacesAsserted) {
            if (took >= 0.5) std::fprintf(stderr, "the child took %.3f s to end\n", took);
            EXPECT_LT(took, 0.5);
        }
    });
}

// Values whose destructors count themselves out, replaced inside a read (so
// the library's reclaiming thread destroys them, a millisecond each), and
// the process exits while it is at it: the map, a static object, destroys
// every value as it goes. Those the thread had taken were never destroyed.
TEST(ShardedLockReclaimTest, AStaticMapDestroyedAtExitDestroysWhatTheReclaimingThreadHadTaken) {
    in_child([] {
        static std::atomic<int> live{0};
        struct AllGone {
            ~AllGone() {
                if (live.load() != 0) {
                    std::fprintf(stderr, "%d values were never destroyed\n", live.load());
                    std::_Exit(3);
                }
            }
        };
        static AllGone check;  // made first: destroyed after the map
        static ActingMap map;
        static TextMap other;
        other.insert_or_assign("x", "x");
        other.read("x", [](const std::string*) {
            for (int n = 0; n < 200; ++n) {
                ++live;
                map.insert_or_assign("k" + std::to_string(n % 8), ActsAsItGoes([] {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                         --live;
                                     }));
            }
        });
        ASSERT_TRUE(testing::wait_until([] { return live.load() < 190; }));
    });
}

// A value destructor that calls exit() on the library's reclaiming thread:
// the process ends at once (the exit waited a second for that thread's own
// pass to end).
TEST(ShardedLockReclaimTest, ExitFromAValueDestructorOnTheReclaimingThreadEndsAtOnce) {
    in_child([] {
        static std::atomic<std::int64_t> exit_at_ns{0};
        auto now_ns = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        };
        static std::int64_t (*const now)() = +now_ns;
        // Registered before the reclaiming thread starts, so it runs after
        // the library's own exit handler.
        std::atexit([] {
            const std::int64_t at = exit_at_ns.load();
            std::_Exit(at != 0 && now() - at < 500'000'000 ? 0 : 3);
        });
        static auto* const m = new ActingMap();  // reachable: no leak
        m->insert_or_assign("k", ActsAsItGoes([] {
                                 exit_at_ns = now();
                                 std::exit(0);
                             }));
        m->insert_or_assign("k", ActsAsItGoes());  // the reclaiming thread destroys the first
        std::this_thread::sleep_for(std::chrono::seconds(20));
        ADD_FAILURE() << "the process did not end";
    });
}

// A thread without a slot that makes, writes and destroys maps, beside
// threads without one writing maps of their own, against a thread with a
// slot doing the same beside them: a map's end waits for no thread that
// writes elsewhere (it waited for every thread without a slot that was at
// a shared part as it looked: hundreds of milliseconds beside a few dozen).
TEST(ShardedLockReclaimTest, AMapsEndWaitsForNoThreadWritingOtherMaps) {
    in_child([] {
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> finished;
        // How long each map's end takes, for maps made and written by the
        // calling thread for `ms` milliseconds: the 99th percentile.
        auto ends_p99 = [](int ms) {
            std::vector<double> ends;
            const auto until = Clock::now() + std::chrono::milliseconds(ms);
            while (Clock::now() < until) {
                auto m = std::make_unique<TextMap>();
                for (int i = 0; i < 40; ++i) m->insert_or_assign("k" + std::to_string(i % 8), "v");
                const auto t0 = Clock::now();
                m.reset();
                ends.push_back(seconds_since(t0));
            }
            std::sort(ends.begin(), ends.end());
            return ends[ends.size() * 99 / 100];
        };
        // One thread takes a slot first; idle threads then hold all others.
        TextMap slots;
        std::latch with_slot(1), go(1);
        double with_slot_p99 = 0;
        testing::spawn(threads, finished, [&] {
            slots.insert_or_assign("first", "a");
            slots.insert_or_assign("first", "b");  // a retirement: the thread takes a slot
            with_slot.count_down();
            go.wait();
            with_slot_p99 = ends_p99(700);
        });
        with_slot.wait();
        hold_slots(slots, 31, done, threads, finished);
        for (int w = 0; w < 64; ++w) {
            testing::spawn(threads, finished, [&, w] {
                TextMap own;
                const std::vector<std::string> keys = eight_keys("w" + std::to_string(w) + "-");
                for (std::size_t i = 0; !done.load(); ++i) own.insert_or_assign(keys[i % keys.size()], "value");
            });
        }
        go.count_down();
        double without_slot_p99 = 0;
        std::thread without_slot([&] { without_slot_p99 = ends_p99(700); });
        without_slot.join();
        done = true;
        testing::join_all(threads, finished, "writing");
        std::printf("a map's end, 99th percentile: %.3f ms with a slot, %.3f ms without\n", with_slot_p99 * 1e3,
                    without_slot_p99 * 1e3);
        if (kPacesAsserted) {
            EXPECT_LT(without_slot_p99, 5 * with_slot_p99 + 0.02);
        }
    });
}

}  // namespace
}  // namespace zelk
