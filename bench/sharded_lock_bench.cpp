// The sharded map against the maps a program would otherwise use, under 1-8
// threads doing a mix of reads (80%) and writes (20%) of int values under
// 10,000 text keys that every thread shares: libcuckoo's cuckoohash_map
// (spin locks striped over its buckets, taken for reads too), oneTBB's
// concurrent_hash_map, 64 stripes each a std::shared_mutex over an
// unordered_map, one unordered_map behind one std::shared_mutex, and the
// map itself over the phase-fair lock it had before its present one
// (bench/support/phase_fair_lock.hpp). Three mixes: reads and writes over
// every key; writes on a fifth of the keys (reads over 8,000 keys, writes
// over 2,000 of them); and one hot key that every thread writes. Five
// repetitions of each run, shuffled together; the medians count.
//
// Then more runnable threads than cores: the process's threads pinned to
// half the cores, twice as many threads as those cores, each drawing at
// random whether to write; one key written by 5% and by 50% of operations,
// and 8 keys written by half; against 16 shards each one std::shared_mutex
// over an unordered_map.
//
// Then the lock alone, against std::shared_mutex and the earlier phase-fair
// lock, each run's range shown (min, max):
// - threads that come and go: 64 (and 1,000) at a time, each living for
//   50-200 operations, 45% of them writes, one in 200 holding the lock for
//   0.5-2 ms, with the processor time spent (counter "CPU s per s");
// - 200 writers and 50 readers on half the cores, each hold 1 us of work or
//   (one in four) a 200 us sleep; and 8 writers and 16 readers on two cores,
//   every hold a 2 ms sleep: the longest writer wait, the writes per second,
//   the longest reader wait;
// - 1,000 writers asleep behind a long hold: the processor time they cost;
// - 400 writers (past a count of 255) behind a 3 s hold: the time for all
//   of them to pass after its release;
// - 4 readers beside a writer at nice 19, or SCHED_IDLE, that shares its
//   processor with a busy thread: the longest reader wait during which no
//   writer went in (a place kept for a writer that does not run).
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
#include "support/phase_fair_lock.hpp"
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
zelk::ZELKShardedLock<std::string, int, zelk::bench::PhaseFairMutex> g_sharded_earlier;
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
    add("zelk over the earlier phase-fair lock", [](benchmark::State& s) { run<mix>(s, g_sharded_earlier); });
    add("libcuckoo", [](benchmark::State& s) { run<mix>(s, g_cuckoo); });
    add("oneTBB concurrent_hash_map", [](benchmark::State& s) { run<mix>(s, g_tbb); });
    add("64 stripes of a map behind a mutex", [](benchmark::State& s) { run<mix>(s, g_striped); });
    add("one map behind a mutex", [](benchmark::State& s) { run<mix>(s, g_single); });
}

// --- more runnable threads than cores -------------------------------------

// The first half of the processors this process may run on (the first
// `most` of them, when given and fewer).
cpu_set_t half_of_the_cores(int most = 0) {
    cpu_set_t all, half;
    CPU_ZERO(&all);
    CPU_ZERO(&half);
    sched_getaffinity(0, sizeof all, &all);
    const int count = CPU_COUNT(&all);
    int wanted = std::max(1, count / 2);
    if (most > 0) wanted = std::min(wanted, most);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &half);
            ++taken;
        }
    }
    return half;
}
int oversubscribed_threads() { return 2 * CPU_COUNT(&static_cast<const cpu_set_t&>(half_of_the_cores())); }

// The calling thread (and the threads it starts) on half the cores (at most
// `most`, when given) while it lives; its own mask back after.
class OnHalfTheCores {
public:
    explicit OnHalfTheCores(int most = 0) {
        sched_getaffinity(0, sizeof before_, &before_);
        const cpu_set_t half = half_of_the_cores(most);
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

// The lock alone under threads that come and go (see the head): `places`
// threads at a time.
template <class Lock>
void churn(benchmark::State& state, int places) {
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
        std::vector<std::thread> threads;
        for (int p = 0; p < places; ++p) {
            threads.emplace_back([&, p] {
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
        for (auto& t : threads) t.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["CPU s per s"] = (process_cpu_seconds() - cpu_before) / elapsed;
        total += ops.load();
    }
    state.SetItemsProcessed(total);
}

// --- the lock's fairness and its sleepers' cost ----------------------------

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// About `d` of work on the processor, holding it.
void busy_for(std::chrono::nanoseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
    }
}

// The largest of the values stored into it.
class Longest {
public:
    void note(double v) {
        double seen = v_.load(std::memory_order_relaxed);
        while (v > seen && !v_.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
        }
    }
    double get() const { return v_.load(); }

private:
    std::atomic<double> v_{0};
};

// Writers and readers, more than the cores, each taking the lock again and
// again: 200 writers and 50 readers on half the cores, doing 1 us of work
// inside or (one time in four) sleeping 200 us there; or 8 writers and 16
// readers on two cores, every hold a 2 ms sleep. Reported: the longest wait
// of a writer (the run's time: lower is better), the writes per second and
// the longest wait of a reader.
struct SleepingHolds {
    int writers, readers;
    int cores;                        // at most (0: half of them)
    std::chrono::microseconds sleep;  // a sleeping hold
    int sleeping_one_in;              // the other holds: 1 us of work
};
constexpr SleepingHolds kManyShortHolds{200, 50, 0, std::chrono::microseconds(200), 4};
constexpr SleepingHolds kFewLongHolds{8, 16, 2, std::chrono::microseconds(2000), 1};

template <class Lock>
void writers_beside_sleeping_holds(benchmark::State& state, SleepingHolds shape) {
    const int kWriters = shape.writers, kReaders = shape.readers;
    constexpr auto kRun = std::chrono::seconds(2);
    for (auto _ : state) {
        OnHalfTheCores pinned(shape.cores);
        Lock mu;
        std::atomic<bool> go{false}, stop{false};
        std::atomic<long> writes{0};
        Longest writer_wait, reader_wait;
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters + kReaders; ++t) {
            threads.emplace_back([&, t] {
                const bool writer = t < kWriters;
                std::mt19937 rng(static_cast<unsigned>(t) + 1);
                while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                while (!stop.load(std::memory_order_relaxed)) {
                    const bool sleeps = rng() % shape.sleeping_one_in == 0;
                    const auto t0 = Clock::now();
                    if (writer) {
                        std::unique_lock l(mu);
                        writer_wait.note(seconds_since(t0));
                        writes.fetch_add(1, std::memory_order_relaxed);
                        if (sleeps) {
                            std::this_thread::sleep_for(shape.sleep);
                        } else {
                            busy_for(std::chrono::microseconds(1));
                        }
                    } else {
                        std::shared_lock l(mu);
                        reader_wait.note(seconds_since(t0));
                        if (sleeps) {
                            std::this_thread::sleep_for(shape.sleep);
                        } else {
                            busy_for(std::chrono::microseconds(1));
                        }
                    }
                }
            });
        }
        go = true;
        const auto start = Clock::now();
        std::this_thread::sleep_for(kRun);
        const long written = writes.load();
        const double elapsed = seconds_since(start);
        stop = true;
        for (auto& t : threads) t.join();
        state.SetIterationTime(writer_wait.get());
        state.counters["writes per s"] = static_cast<double>(written) / elapsed;
        state.counters["longest reader wait, ms"] = reader_wait.get() * 1000;
    }
}

// `count` writers behind a lock the caller holds, each in and out (1 us of
// work inside) once it gets in; started, and arrived at the lock, by the
// constructor.
template <class Lock>
class WritersBehind {
public:
    WritersBehind(Lock& mu, int count) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([&] {
                came_.fetch_add(1);
                std::unique_lock l(mu);
                busy_for(std::chrono::microseconds(1));
                passed_.fetch_add(1);
            });
        }
        while (came_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~WritersBehind() {
        for (auto& t : threads_) t.join();
    }
    WritersBehind(const WritersBehind&) = delete;
    WritersBehind& operator=(const WritersBehind&) = delete;
    int passed() const { return passed_.load(); }

private:
    std::atomic<int> came_{0}, passed_{0};
    std::vector<std::thread> threads_;
};

// 1,000 writers asleep behind a writer that holds the lock for long: the
// processor time the process spends meanwhile (the run's time, in
// processor seconds per second: lower is better).
template <class Lock>
void sleepers_behind_a_long_hold(benchmark::State& state) {
    for (auto _ : state) {
        OnHalfTheCores pinned;
        Lock mu;
        mu.lock();
        WritersBehind<Lock> writers(mu, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past any spin
        const double cpu_before = process_cpu_seconds();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.SetIterationTime((process_cpu_seconds() - cpu_before) / seconds_since(start));
        mu.unlock();
    }
}

// 400 writers (more than a count of 255 holds) behind a writer that holds the
// lock for 3 s: the time from its release until every one of them has been
// in and out (the run's time).
template <class Lock>
void writers_pass_after_a_long_hold(benchmark::State& state) {
    constexpr int kWriters = 400;
    for (auto _ : state) {
        OnHalfTheCores pinned;
        Lock mu;
        mu.lock();
        WritersBehind<Lock> writers(mu, kWriters);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto released = Clock::now();
        mu.unlock();
        while (writers.passed() < kWriters) std::this_thread::sleep_for(std::chrono::microseconds(100));
        state.SetIterationTime(seconds_since(released));
    }
}

// One thread on one processor.
void pin_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Four readers beside a writer of low priority (nice 19, or SCHED_IDLE) that
// shares its processor with a busy thread, so that it runs seldom: the
// longest wait of a reader during which no writer went in (the run's time).
// The writer and the busy thread on the first of half the cores, the
// readers on the others.
enum class Lowly { Nice19, Idle };
template <class Lock>
void readers_beside_a_lowly_writer(benchmark::State& state, Lowly how) {
    constexpr int kReaders = 4;
    constexpr auto kRun = std::chrono::seconds(2);
    for (auto _ : state) {
        const cpu_set_t half = half_of_the_cores();
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &half)) cpus.push_back(c);
        Lock mu;
        std::atomic<bool> stop{false};
        std::atomic<long> entries{0};
        Longest reader_wait;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {  // the busy thread
            pin_to(cpus[0]);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
        threads.emplace_back([&] {  // the writer
            pin_to(cpus[0]);
            if (how == Lowly::Nice19) {
                setpriority(PRIO_PROCESS, 0, 19);
            } else {
                sched_param p{};
                sched_setscheduler(0, SCHED_IDLE, &p);
            }
            while (!stop.load(std::memory_order_relaxed)) {
                std::unique_lock l(mu);
                entries.fetch_add(1, std::memory_order_relaxed);
            }
        });
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                pin_to(cpus.size() > 1 ? cpus[1 + r % (cpus.size() - 1)] : cpus[0]);
                while (!stop.load(std::memory_order_relaxed)) {
                    const long before = entries.load();
                    const auto t0 = Clock::now();
                    {
                        std::shared_lock l(mu);
                        const double waited = seconds_since(t0);
                        if (entries.load() == before) reader_wait.note(waited);
                        busy_for(std::chrono::microseconds(1));
                    }
                }
            });
        }
        std::this_thread::sleep_for(kRun);
        stop = true;
        for (auto& t : threads) t.join();
        state.SetIterationTime(reader_wait.get());
    }
}

// One iteration a run, its time measured by the run; the runs' range shown.
void once(benchmark::internal::Benchmark* b, int repetitions) {
    const auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const auto most = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    b->UseManualTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("min", least)
        ->ComputeStatistics("max", most)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

// A shape of the lock alone, for the library's lock and its two peers.
template <template <class> class Shape>
void register_lock_shape(const std::string& name, int repetitions, auto... args) {
    const auto add = [&](const char* side, auto fn) {
        once(benchmark::RegisterBenchmark((name + " [" + side + "]").c_str(), fn), repetitions);
    };
    add("zelk", [=](benchmark::State& s) { Shape<zelk::FairSharedMutex>::run(s, args...); });
    add("std::shared_mutex", [=](benchmark::State& s) { Shape<std::shared_mutex>::run(s, args...); });
    add("earlier phase-fair lock", [=](benchmark::State& s) { Shape<zelk::bench::PhaseFairMutex>::run(s, args...); });
}
template <class Lock>
struct Churn {
    static void run(benchmark::State& s, int places) { churn<Lock>(s, places); }
};
template <class Lock>
struct WritersBesideSleepingHolds {
    static void run(benchmark::State& s, SleepingHolds shape) { writers_beside_sleeping_holds<Lock>(s, shape); }
};
template <class Lock>
struct SleepersBehindALongHold {
    static void run(benchmark::State& s) { sleepers_behind_a_long_hold<Lock>(s); }
};
template <class Lock>
struct WritersPassAfterALongHold {
    static void run(benchmark::State& s) { writers_pass_after_a_long_hold<Lock>(s); }
};
template <class Lock>
struct ReadersBesideALowlyWriter {
    static void run(benchmark::State& s, Lowly how) { readers_beside_a_lowly_writer<Lock>(s, how); }
};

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
    register_lock_shape<Churn>("the lock alone, 64 threads that come and go, half the cores", 5, 64);
    register_lock_shape<Churn>("the lock alone, 1,000 threads that come and go, half the cores", 3, 1000);
    register_lock_shape<WritersBesideSleepingHolds>(
        "200 writers and 50 readers, a quarter of holds asleep 200 us, half the cores, longest writer wait", 3,
        kManyShortHolds);
    register_lock_shape<WritersBesideSleepingHolds>(
        "8 writers and 16 readers, every hold asleep 2 ms, two cores, longest writer wait", 3, kFewLongHolds);
    register_lock_shape<SleepersBehindALongHold>(
        "1,000 writers asleep behind a long hold, half the cores, CPU s per s (shown as ms per s)", 3);
    register_lock_shape<WritersPassAfterALongHold>(
        "400 writers behind a 3 s hold, half the cores, time for all to pass", 3);
    register_lock_shape<ReadersBesideALowlyWriter>(
        "4 readers beside a nice-19 writer sharing a busy core, longest reader wait with no writer in", 3,
        Lowly::Nice19);
    register_lock_shape<ReadersBesideALowlyWriter>(
        "4 readers beside a SCHED_IDLE writer sharing a busy core, longest reader wait with no writer in", 3,
        Lowly::Idle);
    return 0;
}();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
