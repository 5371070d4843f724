// The JWT manager's own cost, without the Python face: issuing and
// validating one token with two roles and two permissions.
#include <benchmark/benchmark.h>

#include "auth/jwt_manager.hpp"
#include "auth/permissions.hpp"

namespace {

// Each benchmark builds its manager and inputs before the timed loop, so only the single call
// inside the loop is measured. The two token benchmarks share these lists, and validation checks
// one token issued up front again and again. The permission check uses its own manager and
// involves no token.
const std::vector<std::string> kRoles{"admin", "user"};
const std::vector<std::string> kPermissions{"read:profile", "update:profile"};

void BM_GenerateToken(benchmark::State& state) {
    auto m = zelk::ZELKJWTManager::create("bench-secret-0123456789abcdef", 3600);
    for (auto _ : state) benchmark::DoNotOptimize(m.generate_token("user-42", kRoles, kPermissions));
}
BENCHMARK(BM_GenerateToken);

void BM_ValidateToken(benchmark::State& state) {
    auto m = zelk::ZELKJWTManager::create("bench-secret-0123456789abcdef", 3600);
    std::string token = *m.generate_token("user-42", kRoles, kPermissions);
    for (auto _ : state) benchmark::DoNotOptimize(m.validate_token(token));
}
BENCHMARK(BM_ValidateToken);

void BM_HasPermission(benchmark::State& state) {
    zelk::ZELKPermissionManager pm;
    for (const char* r : {"editor", "viewer"}) {
        zelk::ZELKRole role{r, r, "", {}, false};
        // Names carry the role as prefix, so the two sets never overlap: editor:perm0 to
        // editor:perm49, then viewer:perm0 to viewer:perm49.
        for (int i = 0; i < 50; ++i) role.permissions.insert(std::string(r) + ":perm" + std::to_string(i));
        pm.create_role(role);
        pm.assign_role_to_user("alice", r);
    }
    // Only viewer, the second role assigned, grants this permission.
    for (auto _ : state) benchmark::DoNotOptimize(pm.has_permission("alice", "viewer:perm49"));
}
BENCHMARK(BM_HasPermission);

}  // namespace

BENCHMARK_MAIN();
