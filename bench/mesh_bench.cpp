// ZELKServiceMesh::discover_service on a cache hit without Python: the raw
// limit of bench/mesh_bench.py (one service of three healthy endpoints).
#include <benchmark/benchmark.h>

#include "service_mesh/service_mesh.hpp"

namespace {

void BM_DiscoverCacheHit(benchmark::State& state) {
    zelk::ZELKServiceMeshConfig config;
    config.enable_health_check = false;
    auto mesh = zelk::ZELKServiceMesh::create(config);
    for (const char* h : {"10.0.0.1:8080", "10.0.0.2:8080", "10.0.0.3:8080"}) {
        (void)mesh->register_service("orders", h, 1);
        mesh->update_service_health("orders", h, true);
    }
    for (auto _ : state) benchmark::DoNotOptimize(mesh->discover_service("orders"));
}
BENCHMARK(BM_DiscoverCacheHit);

}  // namespace

BENCHMARK_MAIN();
