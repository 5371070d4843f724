// The sharded map against the maps a program would otherwise use, under 1-8
// threads doing a mix of reads (80%) and writes (20%) of int values under
// 10,000 text keys that every thread shares: libcuckoo's cuckoohash_map
// (spin locks striped over its buckets, taken for reads too), oneTBB's
// concurrent_hash_map, 64 stripes each a std::shared_mutex over an
// unordered_map, and one unordered_map behind one std::shared_mutex. Three
// mixes: reads and writes over every key; writes on a fifth of the keys
// (reads over 8,000 keys, writes over 2,000 of them); and one hot key that
// every thread writes. Five repetitions of each run, shuffled together; the
// medians count.
//
// Then more runnable threads than cores: the process's threads pinned to
// half the cores, twice as many threads as those cores, each drawing at
// random whether to write; one key written by 5% and by 50% of operations,
// and 8 keys written by half; against 16 shards each one std::shared_mutex
// over an unordered_map. And the lock alone under threads that come and go:
// 64 at a time, each living for 50-200 operations, 45% of them writes, one
// in 200 holding the lock for 0.5-2 ms; against std::shared_mutex, with the
// processor time each spends (counter "CPU s per s").
#include <benchmark/benchmark.h>
#include <libcuckoo/cuckoohash_map.hh>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <sched.h>
#include <sys/resource.h>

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

#include "core/fair_shared_mutex.hpp"
#include "core/sharded_lock.hpp"
#include "support/interleaved_main.hpp"
#include "support/shared_mutex_shards.hpp"

namespace {

constexpr int kKeys = 10'000;

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kKeys; ++i) v.push_back("session:" + std::to_string(i));
        return v;
    }();
    return k;
}

struct SingleMutexMap {
    std::shared_mutex mu;
    std::unordered_map<std::string, int> map;
    std::optional<int> get(const std::string& k) {
        std::shared_lock l(mu);
        auto it = map.find(k);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    void insert(const std::string& k, int v) {
        std::unique_lock l(mu);
        map[k] = v;
    }
};

struct StripedMutexMap {
    std::array<SingleMutexMap, 64> stripes;
    SingleMutexMap& of(const std::string& k) { return stripes[std::hash<std::string>{}(k) % stripes.size()]; }
    std::optional<int> get(const std::string& k) { return of(k).get(k); }
    void insert(const std::string& k, int v) { of(k).insert(k, v); }
};

struct Cuckoo {
    libcuckoo::cuckoohash_map<std::string, int> map;
    std::optional<int> get(const std::string& k) {
        int v;
        if (!map.find(k, v)) return std::nullopt;
        return v;
    }
    void insert(const std::string& k, int v) { map.insert_or_assign(k, v); }
};

struct TbbMap {
    tbb::concurrent_hash_map<std::string, int> map;
    std::optional<int> get(const std::string& k) {
        tbb::concurrent_hash_map<std::string, int>::const_accessor a;
        if (!map.find(a, k)) return std::nullopt;
        return a->second;
    }
    void insert(const std::string& k, int v) {
        tbb::concurrent_hash_map<std::string, int>::accessor a;
        map.insert(a, k);
        a->second = v;
    }
};

zelk::ZELKShardedLock<std::string, int> g_sharded;
Cuckoo g_cuckoo;
TbbMap g_tbb;
StripedMutexMap g_striped;
SingleMutexMap g_single;

enum class Mix {
    Spread,     // 80% reads, 20% writes, both over every key
    HotFifth,   // 80% reads over 8,000 keys, 20% writes over 2,000 of them
    OneHotKey,  // every operation a write of one key
};

template <Mix mix, class Map>
void run(benchmark::State& state, Map& map) {
    const auto& k = keys();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        if constexpr (mix == Mix::OneHotKey) {
            map.insert(k[0], static_cast<int>(i));
        } else if (i % 5 == 0) {
            map.insert(k[i % (mix == Mix::Spread ? kKeys : kKeys / 5)], static_cast<int>(i));
        } else {
            benchmark::DoNotOptimize(map.get(k[i % (mix == Mix::Spread ? kKeys : kKeys / 5 * 4)]));
        }
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}

template <Mix mix>
void register_mix(const char* name) {
    const auto add = [&](const char* side, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark((std::string(name) + " [" + side + "]").c_str(), fn)
            ->Apply(zelk::bench::threads_1_to_8);
    };
    add("zelk", [](benchmark::State& s) { run<mix>(s, g_sharded); });
    add("libcuckoo", [](benchmark::State& s) { run<mix>(s, g_cuckoo); });
    add("oneTBB concurrent_hash_map", [](benchmark::State& s) { run<mix>(s, g_tbb); });
    add("64 stripes of a map behind a mutex", [](benchmark::State& s) { run<mix>(s, g_striped); });
    add("one map behind a mutex", [](benchmark::State& s) { run<mix>(s, g_single); });
}

// --- more runnable threads than cores -------------------------------------

// The first half of the processors this process may run on.
cpu_set_t half_of_the_cores() {
    cpu_set_t all, half;
    CPU_ZERO(&all);
    CPU_ZERO(&half);
    sched_getaffinity(0, sizeof all, &all);
    const int count = CPU_COUNT(&all), wanted = std::max(1, count / 2);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &half);
            ++taken;
        }
    }
    return half;
}
int oversubscribed_threads() { return 2 * CPU_COUNT(&static_cast<const cpu_set_t&>(half_of_the_cores())); }

// The calling thread (and the threads it starts) on half the cores while it
// lives; its own mask back after.
class OnHalfTheCores {
public:
    OnHalfTheCores() {
        sched_getaffinity(0, sizeof before_, &before_);
        const cpu_set_t half = half_of_the_cores();
        sched_setaffinity(0, sizeof half, &half);
    }
    ~OnHalfTheCores() { sched_setaffinity(0, sizeof before_, &before_); }
    OnHalfTheCores(const OnHalfTheCores&) = delete;
    OnHalfTheCores& operator=(const OnHalfTheCores&) = delete;

private:
    cpu_set_t before_;
};

const std::vector<std::string>& eight_keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 8; ++i) v.push_back("session:" + std::to_string(i));
        return v;
    }();
    return k;
}

// One map of each kind per shape, its keys stored once, so that a shape's
// runs do not meet another's keys.
template <class Map, int shape>
Map& shape_map() {
    static Map m;
    static const bool filled = [] {
        for (const auto& k : eight_keys()) m.insert_or_assign(k, 0);
        return true;
    }();
    (void)filled;
    return m;
}

template <class Map, int shape>
void oversubscribed(benchmark::State& state, int keys, int write_percent) {
    OnHalfTheCores pinned;
    Map& map = shape_map<Map, shape>();
    const auto& k = eight_keys();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919 + 1);
    int n = 0;
    for (auto _ : state) {
        const std::string& key = k[keys == 1 ? 0 : rng() % keys];
        if (static_cast<int>(rng() % 100) < write_percent) {
            map.insert_or_assign(key, ++n);
        } else {
            benchmark::DoNotOptimize(map.get(key));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The lock alone under threads that come and go (see the head).
template <class Lock>
void churn(benchmark::State& state) {
    constexpr int kLive = 64;
    constexpr auto kRun = std::chrono::seconds(2);
    long total = 0;
    for (auto _ : state) {
        OnHalfTheCores pinned;
        Lock mu;
        long value = 0;
        std::atomic<bool> stop{false};
        std::atomic<long> ops{0};
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        std::vector<std::thread> places;
        for (int p = 0; p < kLive; ++p) {
            places.emplace_back([&, p] {
                std::mt19937 seeds(static_cast<unsigned>(p) + 1);
                while (!stop.load()) {
                    std::thread one([&, seed = seeds()] {
                        std::mt19937 rng(seed);
                        const int n = 50 + static_cast<int>(rng() % 151);
                        long done = 0;
                        for (int i = 0; i < n && !stop.load(std::memory_order_relaxed); ++i, ++done) {
                            const bool holds = rng() % 200 == 0;
                            const auto hold = std::chrono::microseconds(500 + rng() % 1500);
                            if (rng() % 100 < 45) {
                                std::unique_lock l(mu);
                                ++value;
                                if (holds) std::this_thread::sleep_for(hold);
                            } else {
                                std::shared_lock l(mu);
                                benchmark::DoNotOptimize(value);
                                if (holds) std::this_thread::sleep_for(hold);
                            }
                        }
                        ops.fetch_add(done);
                    });
                    one.join();
                }
            });
        }
        std::this_thread::sleep_for(kRun);
        stop = true;
        for (auto& t : places) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["CPU s per s"] = (process_cpu_seconds() - cpu_before) / elapsed;
        total += ops.load();
    }
    state.SetItemsProcessed(total);
}

void once(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

template <int shape>
void register_oversubscribed(const char* name, int keys, int write_percent) {
    using Zelk = zelk::ZELKShardedLock<std::string, int>;
    using Control = zelk::bench::SharedMutexShards<int>;
    const std::string base = std::string(name) + ", twice as many threads as half the cores";
    const auto add = [&](const char* side, auto fn) {
        benchmark::RegisterBenchmark((base + " [" + side + "]").c_str(), fn)
            ->Threads(oversubscribed_threads())
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    add("zelk", [=](benchmark::State& s) { oversubscribed<Zelk, shape>(s, keys, write_percent); });
    add("a std::shared_mutex per shard",
        [=](benchmark::State& s) { oversubscribed<Control, shape>(s, keys, write_percent); });
}

const int g_registered = [] {
    register_mix<Mix::Spread>("sharded map, 80% reads");
    register_mix<Mix::HotFifth>("sharded map, 80% reads, writes on a fifth of the keys");
    register_mix<Mix::OneHotKey>("sharded map, every thread writing one key");
    register_oversubscribed<0>("one key, 5% writes", 1, 5);
    register_oversubscribed<1>("one key, 50% writes", 1, 50);
    register_oversubscribed<2>("8 keys, 50% writes", 8, 50);
    benchmark::RegisterBenchmark("the lock alone, 64 threads that come and go, half the cores [zelk]",
                                 churn<zelk::FairSharedMutex>)
        ->Apply(once);
    benchmark::RegisterBenchmark("the lock alone, 64 threads that come and go, half the cores [std::shared_mutex]",
                                 churn<std::shared_mutex>)
        ->Apply(once);
    return 0;
}();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
