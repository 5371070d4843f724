// How long a walk of the map (and the other keys of a hot key's shard) wait
// beside a stream of writers to one key, against a map whose shards are one
// std::shared_mutex each over an unordered_map. Each run lasts two seconds:
// three threads write one key without pause; a fourth walks the keys every
// 50 ms; a fifth reads and writes other keys of the hot key's shard every
// 0.2 ms. The time reported is the longest walk (manual time: lower is
// better); the longest read and write of the other keys are counters.
//
// And the session manager's own shape: three threads get one popular
// session (a write: it stores the access time), a fourth creates a session
// every 20 ms (it counts the user's sessions over the whole map), a fifth
// gets another session every 0.2 ms; the control has the three threads get
// sessions at random. The time reported is the longest creation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "auth/session.hpp"
#include "core/sharded_lock.hpp"
#include "support/shared_mutex_shards.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRun = 2s;

using SharedMutexShards = zelk::bench::SharedMutexShards<int>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `fn` every `period` until `stop`; the longest call, in ms.
double longest_every(Clock::duration period, const std::atomic<bool>& stop, const std::function<void()>& fn) {
    double longest = 0;
    auto next = Clock::now();
    while (!stop.load()) {
        const auto t0 = Clock::now();
        fn();
        longest = std::max(longest, ms(Clock::now() - t0));
        next += period;
        std::this_thread::sleep_until(next);
    }
    return longest;
}

template <class Map>
void hot_key_beside_walks(benchmark::State& state) {
    for (auto _ : state) {
        Map m;
        const std::string hot = "key:0";
        std::vector<std::string> same_shard;  // other keys of the hot key's shard
        for (int i = 1; same_shard.size() < 64; ++i) {
            const std::string k = "key:" + std::to_string(i);
            m.insert_or_assign(k, i);
            if (zelk::calculate_hash(k) % 16 == zelk::calculate_hash(hot) % 16) same_shard.push_back(k);
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) m.insert_or_assign(hot, i + t);
            });
        double walk = 0, other_write = 0, other_read = 0;
        std::thread walker([&] { walk = longest_every(50ms, stop, [&] { benchmark::DoNotOptimize(m.keys()); }); });
        std::thread others([&] {
            std::mt19937 rng(1);
            longest_every(200us, stop, [&] {
                const std::string& k = same_shard[rng() % same_shard.size()];
                auto t0 = Clock::now();
                m.insert_or_assign(k, 1);
                other_write = std::max(other_write, ms(Clock::now() - t0));
                t0 = Clock::now();
                benchmark::DoNotOptimize(m.get(k));
                other_read = std::max(other_read, ms(Clock::now() - t0));
            });
        });
        std::this_thread::sleep_for(kRun);
        stop = true;
        for (auto& t : writers) t.join();
        walker.join();
        others.join();
        state.SetIterationTime(walk / 1000);
        state.counters["other write, ms"] = other_write;
        state.counters["other read, ms"] = other_read;
    }
}

void sessions(benchmark::State& state, bool popular) {
    for (auto _ : state) {
        zelk::ZELKSessionManager sm(3600);
        std::vector<std::string> ids;
        for (int i = 0; i < 2000; ++i) ids.push_back(sm.create_session("user" + std::to_string(i), std::nullopt, std::nullopt));
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&, t] {
                std::mt19937 rng(t);
                while (!stop.load(std::memory_order_relaxed))
                    benchmark::DoNotOptimize(sm.get_session(popular ? ids[0] : ids[rng() % ids.size()]));
            });
        double create = 0, other = 0;
        std::thread creator([&] {
            int n = 0;
            create = longest_every(20ms, stop, [&] { (void)sm.create_session("new" + std::to_string(n++), std::nullopt, std::nullopt); });
        });
        std::thread getter([&] {
            std::mt19937 rng(9);
            other = longest_every(200us, stop, [&] { benchmark::DoNotOptimize(sm.get_session(ids[1 + rng() % (ids.size() - 1)])); });
        });
        std::this_thread::sleep_for(kRun);
        stop = true;
        for (auto& t : readers) t.join();
        creator.join();
        getter.join();
        state.SetIterationTime(create / 1000);
        state.counters["other session's get, ms"] = other;
    }
}

void apply(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(hot_key_beside_walks, zelk::ZELKShardedLock<std::string, int>)
    ->Name("one hot key's writers beside walks, longest walk [zelk]")
    ->Apply(apply);
BENCHMARK_TEMPLATE(hot_key_beside_walks, SharedMutexShards)
    ->Name("one hot key's writers beside walks, longest walk [a std::shared_mutex per shard]")
    ->Apply(apply);
BENCHMARK_CAPTURE(sessions, popular, true)
    ->Name("sessions beside a popular one, longest creation [zelk]")
    ->Apply(apply);
BENCHMARK_CAPTURE(sessions, control, false)
    ->Name("sessions beside a popular one, longest creation [zelk, sessions read at random]")
    ->Apply(apply);

}  // namespace

BENCHMARK_MAIN();
