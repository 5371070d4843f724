// The sharded map against the maps a program would otherwise use, under 1-8
// threads doing a mix of reads (80%) and writes (20%) of int values under
// 10,000 text keys that every thread shares: libcuckoo's cuckoohash_map
// (spin locks striped over its buckets, taken for reads too), oneTBB's
// concurrent_hash_map, 64 stripes each a std::shared_mutex over an
// unordered_map, and one unordered_map behind one std::shared_mutex. Five
// repetitions of each run, shuffled together; the medians count.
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

template <class Map>
void run(benchmark::State& state, Map& map) {
    const auto& k = keys();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        const std::string& key = k[i % kKeys];
        if (i % 5 == 0) {
            map.insert(key, static_cast<int>(i));
        } else {
            benchmark::DoNotOptimize(map.get(key));
        }
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ShardedMap(benchmark::State& state) { run(state, g_sharded); }
void BM_Cuckoo(benchmark::State& state) { run(state, g_cuckoo); }
void BM_Tbb(benchmark::State& state) { run(state, g_tbb); }
void BM_StripedMutexMap(benchmark::State& state) { run(state, g_striped); }
void BM_SingleMutexMap(benchmark::State& state) { run(state, g_single); }

BENCHMARK(BM_ShardedMap)->Name("sharded map, 80% reads [zelk]")->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_Cuckoo)->Name("sharded map, 80% reads [libcuckoo]")->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_Tbb)->Name("sharded map, 80% reads [oneTBB concurrent_hash_map]")->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_StripedMutexMap)->Name("sharded map, 80% reads [64 stripes of a map behind a mutex]")
    ->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_SingleMutexMap)->Name("sharded map, 80% reads [one map behind a mutex]")
    ->Apply(zelk::bench::threads_1_to_8);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
