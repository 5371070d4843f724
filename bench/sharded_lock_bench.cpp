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
#include <benchmark/benchmark.h>
#include <libcuckoo/cuckoohash_map.hh>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sharded_lock.hpp"
#include "support/interleaved_main.hpp"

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

const int g_registered = [] {
    register_mix<Mix::Spread>("sharded map, 80% reads");
    register_mix<Mix::HotFifth>("sharded map, 80% reads, writes on a fifth of the keys");
    register_mix<Mix::OneHotKey>("sharded map, every thread writing one key");
    return 0;
}();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
