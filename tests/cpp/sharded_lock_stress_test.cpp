// The map under a load of the shape that once left every waiter of a lock
// asleep with nobody holding it: chains of short-lived writer threads,
// readers whose callbacks now and then last a millisecond, threads that
// make short-lived maps and hand copies of them between threads, values
// that hold such copies (so dropping a value may end a map) and values
// whose destructors make, write and drop a map of their own. It runs for a
// few seconds in the ordinary runs and for minutes in the stress pass of
// scripts/test (ZELK_STRESS_SECONDS); a watchdog prints every thread's
// stack and ends the process when nothing moves for a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/sharded_lock.hpp"
#include "hang_watchdog.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ShortMap = ZELKShardedLock<std::string, int>;

// Copies, but moves only by copying: the map stores it in new entries.
struct NoMoveAssign {
    int n;
    explicit NoMoveAssign(int v) : n(v) {}
    NoMoveAssign(const NoMoveAssign&) = default;
    NoMoveAssign& operator=(const NoMoveAssign&) = default;
    NoMoveAssign& operator=(NoMoveAssign&&) = delete;
};

struct Value {
    std::uint64_t id = 0;
    std::string text;
    NoMoveAssign kept{0};
    std::optional<ShortMap> map;  // a copy of a short-lived map, at times
    bool makes_a_map_as_it_goes = false;

    Value(std::uint64_t i, bool with_destructor_map) : id(i), text(3000, 'a' + i % 26), kept(int(i)),
        makes_a_map_as_it_goes(with_destructor_map) {}
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    ~Value() {
        if (!makes_a_map_as_it_goes) return;
        ShortMap own;
        own.insert_or_assign("x", 1);
        (void)own.get("x");
    }
};

using BigMap = ZELKShardedLock<std::string, Value>;

struct Load {
    BigMap map;
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    std::mutex handed_mu;
    std::deque<ShortMap> handed;  // copies of short-lived maps on their way between threads

    std::optional<ShortMap> take_handed() {
        std::lock_guard l(handed_mu);
        if (handed.empty()) return std::nullopt;
        std::optional<ShortMap> m(std::move(handed.front()));
        handed.pop_front();
        return m;
    }
};

// One link of a writer chain: 150 writes over 16 keys of its own.
void chain_link(Load& load, int chain, std::uint64_t link) {
    std::mt19937_64 rng(link * 7919 + chain);
    for (int i = 0; i < 150; ++i) {
        const std::string key = "c" + std::to_string(chain) + "k" + std::to_string(rng() % 16);
        if (rng() % 3 == 0) {
            (void)load.map.remove(key);
        } else {
            Value v(rng(), rng() % 8 == 0);
            if (rng() % 4 == 0) v.map = load.take_handed();
            load.map.insert_or_assign(key, std::move(v));
        }
        load.progress.fetch_add(1, std::memory_order_relaxed);
    }
}

TEST(ShardedLockStressTest, ChainsOfShortLivedWritersBesideSlowReadersAndEndingMapsNeverHang) {
    const auto duration = testing::stress_seconds(3);
    Load load;
    testing::HangWatchdog watchdog(load.progress, std::chrono::seconds(60), "in the map's stress case");
    std::vector<std::thread> threads;
    for (int chain = 0; chain < 6; ++chain) {
        threads.emplace_back([&load, chain] {
            for (std::uint64_t link = 0; !load.stop.load(); ++link) std::thread(chain_link, std::ref(load), chain, link).join();
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&load, r] {
            std::mt19937_64 rng(r);
            for (std::uint64_t i = 0; !load.stop.load(); ++i) {
                const std::string key = "c" + std::to_string(rng() % 6) + "k" + std::to_string(rng() % 16);
                const bool slow = i % 256 == 0;
                (void)load.map.read(key, [&](const Value* v) {
                    if (slow) std::this_thread::sleep_for(1ms);
                    return v ? v->id : 0;
                });
                (void)load.map.get(key);
                load.progress.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int m = 0; m < 2; ++m) {
        threads.emplace_back([&load, m] {
            for (int i = 0; !load.stop.load(); ++i) {
                ShortMap fresh;
                fresh.insert_or_assign("n", i);
                {
                    std::lock_guard l(load.handed_mu);
                    if (load.handed.size() < 64) load.handed.push_back(fresh);
                }
                std::optional<ShortMap> got = load.take_handed();
                if (got) got->insert_or_assign("seen by " + std::to_string(m), i);
                load.progress.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Threads that wrote once and wait for the end.
    std::atomic<int> idle_written{0};
    for (int i = 0; i < 30; ++i) {
        threads.emplace_back([&load, &idle_written, i] {
            load.map.insert_or_assign("idle" + std::to_string(i), Value(i, false));
            idle_written.fetch_add(1);
            while (!load.stop.load()) std::this_thread::sleep_for(10ms);
        });
    }
    std::this_thread::sleep_for(duration);
    load.stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(idle_written.load(), 30);
    EXPECT_GT(load.progress.load(), 1000u);
    load.map.clear();
    EXPECT_EQ(load.map.size(), 0u);
}

}  // namespace
}  // namespace zelk
