// ZELKRouter::match without Python: the raw limit of bench/gateway_bench.py,
// on the same 1200-route table (100 resources, a static, a one-parameter and
// a two-parameter pattern each, under four methods).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gateway/router.hpp"

namespace {

// Times one route lookup per iteration against a single table that all four cases share. The
// benchmark argument picks the shape of the paths, and the method and path pairs are built before
// timing starts. The timed loop then cycles through them.
const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
constexpr int kResources = 100;

zelk::ZELKRouter& table() {
    static zelk::ZELKRouter r;
    // A static initialiser runs once, so later calls reuse the routes instead of adding them
    // again.
    static bool filled = [] {
        for (const char* m : kMethods) {
            for (int i = 0; i < kResources; ++i) {
                std::string base = "/api/v1/res" + std::to_string(i);
                r.add_route(zelk::ZELKRoute(m, base + "/list"));
                r.add_route(zelk::ZELKRoute(m, base + "/:id"));
                r.add_route(zelk::ZELKRoute(m, base + "/:id/items/:item"));
            }
        }
        return true;
    }();
    (void)filled;
    return r;
}

std::vector<std::pair<std::string, std::string>> lookups(int kind) {
    // The fixed seed gives every run the same lookups, which keeps results comparable.
    std::mt19937 rnd(7);
    std::vector<std::pair<std::string, std::string>> out;
    for (int n = 0; n < 1000; ++n) {
        std::string base = "/api/v1/res" + std::to_string(rnd() % kResources);
        // Kind 1 gives a path such as /api/v1/res7/4321, which fits /:id. Any kind other than 0, 1
        // or 2 falls through to a resource that no route has.
        std::string path = kind == 0   ? base + "/list"
                           : kind == 1 ? base + "/" + std::to_string(rnd() % 1000000)
                           : kind == 2 ? base + "/" + std::to_string(rnd() % 100) + "/items/x" + std::to_string(rnd() % 100)
                                       : "/api/v1/nope" + std::to_string(rnd() % 100) + "/list";
        out.emplace_back(kMethods[rnd() % 4], std::move(path));
    }
    return out;
}

void BM_RouterMatch(benchmark::State& state) {
    zelk::ZELKRouter& r = table();
    auto cases = lookups(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps after 1000 pairs, and binding by reference keeps string copies out of
        // the timing.
        auto& [m, p] = cases[i++ % cases.size()];
        benchmark::DoNotOptimize(r.match(m, p));
    }
}
// 0 static (served from the cache), 1 one parameter, 2 two parameters, 3 miss
BENCHMARK(BM_RouterMatch)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
