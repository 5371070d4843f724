// The sharded map against one map behind one std::shared_mutex, under 1-8
// threads doing a mix of reads (80%) and writes (20%) over 10,000 text keys.
// Five repetitions of each run, shuffled together; the medians count.
#include <benchmark/benchmark.h>

#include <mutex>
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

zelk::ZELKShardedLock<std::string, int> g_sharded;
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
void BM_SingleMutexMap(benchmark::State& state) { run(state, g_single); }

BENCHMARK(BM_ShardedMap)->Name("sharded map, 80% reads [zelk]")->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_SingleMutexMap)->Name("sharded map, 80% reads [one map behind a mutex]")
    ->Apply(zelk::bench::threads_1_to_8);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
