// The memory cache backend against one map of cached values behind one
// std::shared_mutex, under 1-8 threads doing 80% reads and 20% writes over
// 10,000 text keys with the same values. Compare items/s at each thread
// count; at 8 threads a reader-preferring single lock can look fast by
// starving its writers, so 4 threads is the figure that counts. Five
// repetitions of each run, shuffled together; the medians count.
#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/backends/memory_backend.hpp"
#include "support/interleaved_main.hpp"

namespace {

constexpr int kKeys = 10'000;
const std::string kValue = "\"a typical cached value of some sixty characters, with a quote in it\"";

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kKeys; ++i) v.push_back("user:" + std::to_string(i) + ":profile");
        return v;
    }();
    return k;
}

// What a program would write by hand: the same records and the same expiry
// rule, one lock for the whole map.
struct SingleLockCache {
    std::shared_mutex mu;
    std::unordered_map<std::string, zelk::ZELKCachedValue> map;
    std::optional<std::string> get(const std::string& k) {
        const std::uint64_t now = zelk::cache_clock::now_secs();
        std::shared_lock l(mu);
        auto it = map.find(k);
        if (it == map.end() || it->second.is_expired_at(now)) return std::nullopt;
        return it->second.value;
    }
    void set(const std::string& k, const std::string& v) {
        auto entry = zelk::ZELKCachedValue::create(v, 3600);
        std::unique_lock l(mu);
        map[k] = std::move(entry);
    }
};

struct Backend {
    zelk::ZELKMemoryCache cache;
    std::optional<std::string> get(const std::string& k) { return cache.get(k).value(); }
    void set(const std::string& k, const std::string& v) { (void)cache.set(k, v, 3600); }
};

Backend g_backend;
SingleLockCache g_single;

template <class Cache>
void run(benchmark::State& state, Cache& cache) {
    const auto& k = keys();
    if (state.thread_index() == 0)
        for (const auto& key : k) cache.set(key, kValue);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        const std::string& key = k[i % kKeys];
        if (i % 5 == 0) {
            cache.set(key, kValue);
        } else {
            benchmark::DoNotOptimize(cache.get(key));
        }
        i += 31;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MemoryCache(benchmark::State& state) { run(state, g_backend); }
void BM_SingleSharedMutex(benchmark::State& state) { run(state, g_single); }

BENCHMARK(BM_MemoryCache)->Name("memory cache, 80% reads [zelk]")->Apply(zelk::bench::threads_1_to_8);
BENCHMARK(BM_SingleSharedMutex)->Name("memory cache, 80% reads [one map behind a shared_mutex]")
    ->Apply(zelk::bench::threads_1_to_8);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::interleaved_main(argc, argv); }
