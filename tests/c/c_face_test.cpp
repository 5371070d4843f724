// Behaviour of the C entries, linked against the face's objects so handles
// can be filled in ways C itself cannot.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "c/handles.hpp"
#include "../cpp/malloc_in_use.hpp"
#include "../cpp/scoped_env.hpp"
#include "../cpp/wait_until.hpp"

namespace {

// Owns a string returned by the C face and gives it back when the scope ends, also when a failed
// ASSERT leaves the test early. Do not copy one: both copies would free the same pointer.
struct CString {
    char* p;
    ~CString() { zelk_string_free(p); }
};

// The caller owns the handle and releases it with zelk_config_free.
zelk_config* config_with(zelk::ZELKConfig::Map pairs) {
    return new zelk_config{zelk::ZELKConfig(std::move(pairs))};
}

TEST(CFace, VersionIsANewStringEachCall) {
    CString a{zelk_version()}, b{zelk_version()};
    ASSERT_NE(a.p, nullptr);
    ASSERT_NE(b.p, nullptr);
    // Both strings are still allocated here, so different addresses prove two allocations. Had the
    // first been freed already, the allocator could have handed out its address again.
    EXPECT_NE(a.p, b.p);
    EXPECT_STREQ(a.p, "0.1.8");
    EXPECT_STREQ(b.p, "0.1.8");
}

TEST(CFace, ConfigGetStringCopiesExactKeysOnly) {
    auto* config = config_with({{"app.name", "démo"}, {"app.port", "8080"}});
    CString name{zelk_config_get_string(config, "app.name")};
    ASSERT_NE(name.p, nullptr);
    EXPECT_STREQ(name.p, "démo");
    // Lookup does not fold case, and the first part of a dotted key finds nothing by itself.
    EXPECT_EQ(zelk_config_get_string(config, "APP.NAME"), nullptr);
    EXPECT_EQ(zelk_config_get_string(config, "app"), nullptr);
    // The returned string is the caller's: releasing the handle leaves it intact.
    zelk_config_free(config);
    EXPECT_STREQ(name.p, "démo");
}

TEST(CFace, ConfigGetStringNullCases) {
    // The length is given because the constructor would otherwise stop at the NUL and keep just
    // "a".
    std::string with_nul("a\0b", 3);
    // The malformed key really is stored, so a null answer for it must come from the UTF-8 check
    // and not from a failed lookup.
    auto* config = config_with({{"k", with_nul}, {"bad\xff", "v"}, {"", "empty key"}});
    struct Case {
        const zelk_config* config;
        const char* key;
        const char* why;
    } cases[] = {
        {nullptr, "k", "null handle"},
        {config, nullptr, "null key"},
        {config, "bad\xff", "key not UTF-8, even though stored"},
        {config, "\xc3", "truncated UTF-8 sequence"},
        {config, "k", "value holding a NUL byte"},
        {config, "missing", "absent key"},
    };
    for (const auto& c : cases) EXPECT_EQ(zelk_config_get_string(c.config, c.key), nullptr) << c.why;
    CString empty{zelk_config_get_string(config, "")};
    ASSERT_NE(empty.p, nullptr);
    EXPECT_STREQ(empty.p, "empty key");
    zelk_config_free(config);
}

TEST(CFace, FsNewAutoIsRootedAtTheCurrentDirectory) {
    auto* fs = zelk_fs_new_auto();
    ASSERT_NE(fs, nullptr);
    auto cwd = std::filesystem::current_path();
    EXPECT_EQ(fs->value->project_root(), cwd);
    EXPECT_EQ(fs->value->app_data_root(), cwd / ".zel");
    zelk_fs_free(fs);
}

TEST(CFace, FsNewAutoIsNullWhenTheCurrentDirectoryIsGone) {
    // Saved first: once the directory is removed, current_path() would throw.
    auto before = std::filesystem::current_path();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zelk_c_cwd_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    // Removing the directory the process stands in leaves it without a path, so asking for the
    // current directory fails from here on.
    ASSERT_EQ(rmdir(tmpl), 0);
    auto* fs = zelk_fs_new_auto();
    // Goes back before the result is checked, so the tests that follow have an existing directory
    // even if the expectation fails.
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(fs, nullptr);
    // Does nothing when the test passes, as fs is null then; it releases the handle if one was
    // returned after all.
    zelk_fs_free(fs);
}

TEST(CFace, HandlesAreIndependentAndFreesAcceptNull) {
    auto* a = zelk_hook_bus_new();
    auto* b = zelk_hook_bus_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->value.handler_ids(zelk::ZELKHookKind::Startup).empty());
    zelk_hook_bus_free(a);
    // Reads b after a is gone: a list shared by the two buses would already have been released.
    EXPECT_TRUE(b->value.handler_ids(zelk::ZELKHookKind::Startup).empty());
    zelk_hook_bus_free(b);
    zelk_app_builder_free(nullptr);
    zelk_config_free(nullptr);
    zelk_fs_free(nullptr);
    zelk_log_config_free(nullptr);
    zelk_hook_bus_free(nullptr);
    zelk_observability_config_free(nullptr);
    zelk_validation_result_free(nullptr);
    zelk_string_free(nullptr);
}

TEST(CFace, AppBuilderIsEmptyAndLogConfigIsTheDefault) {
    auto* builder = zelk_app_builder_new();
    ASSERT_NE(builder, nullptr);
    EXPECT_TRUE(builder->value.modules.empty());
    EXPECT_TRUE(builder->value.config_paths.empty());
    EXPECT_FALSE(builder->value.logging_config.has_value());
    EXPECT_FALSE(builder->value.observability_config.has_value());
    zelk_app_builder_free(builder);

    auto* log = zelk_log_config_new();
    ASSERT_NE(log, nullptr);
    // The expected values come from the library, so a new default needs no edit here. Only the
    // level, file name and size limit are compared.
    auto expected = zelk::ZELKLogConfig::default_config();
    EXPECT_EQ(log->value.level, expected.level);
    EXPECT_EQ(log->value.file_name, expected.file_name);
    EXPECT_EQ(log->value.max_bytes, expected.max_bytes);
    zelk_log_config_free(log);
}

// The values are written out, so a default changed in the library fails here until this list is
// changed with it.
TEST(CFace, ObservabilityConfigHoldsTheDefaults) {
    auto* config = zelk_observability_config_new();
    ASSERT_NE(config, nullptr);
    const auto& c = config->value;
    EXPECT_TRUE(c.tracing_enabled);
    EXPECT_TRUE(c.metrics_enabled);
    // 0.1 has no exact binary form; this comparison accepts a difference of a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(c.tracing_sampling_rate, 0.1);
    EXPECT_EQ(c.tracing_sampling_strategy, "rate");
    EXPECT_EQ(c.metrics_window_size_secs, 300u);
    EXPECT_EQ(c.metrics_bucket_size_secs, 10u);
    zelk_observability_config_free(config);
}

TEST(CFace, CacheConfigHoldsTheDefaults) {
    auto* config = zelk_cache_config_new();
    ASSERT_NE(config, nullptr);
    const auto& c = config->value;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.default_ttl_secs, 3600u);
    EXPECT_EQ(c.max_memory_mb, 512u);
    EXPECT_EQ(c.cleanup_interval_secs, 300u);
    EXPECT_EQ(c.backend_type, zelk::ZELKCacheBackendType::Memory);
    EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379");
    EXPECT_EQ(c.redis_pool_size, 10u);
    zelk_cache_config_free(config);
}

TEST(CFace, MemoryCacheHandlesHoldSeparateBackends) {
    auto* a = zelk_memory_cache_new();
    auto* b = zelk_memory_cache_new();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->value->set("k", "v", std::nullopt));
    EXPECT_EQ(a->value->get("k").value(), "v");
    // get returns an optional inside a result. value() opens the result, and the nullopt inside
    // means that the lookup worked but b has no such key, so the write through a did not reach it.
    EXPECT_EQ(b->value->get("k").value(), std::nullopt);
    // The handle holds a share of the backend: another holder keeps it alive.
    auto held = a->value;
    zelk_memory_cache_free(a);
    EXPECT_EQ(held->get("k").value(), "v");
    zelk_memory_cache_free(b);
}

TEST(CFace, GatewayConfigHoldsTheDefaults) {
    auto* config = zelk_gateway_config_new();
    ASSERT_NE(config, nullptr);
    const auto& c = config->value;
    EXPECT_EQ(c.listen_address, "0.0.0.0");
    EXPECT_EQ(c.listen_port, 8080);
    EXPECT_EQ(c.max_connections, 10000u);
    EXPECT_EQ(c.request_timeout_seconds, 30u);
    EXPECT_TRUE(c.enable_rate_limiting && c.enable_circuit_breaker && c.enable_load_balancing && c.cors_enabled &&
                c.enable_logging);
    // Comparing vectors fixes the order and the length as well as the names. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(c.cors_methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
    EXPECT_EQ(c.cors_headers, (std::vector<std::string>{"Content-Type", "Authorization", "X-Requested-With"}));
    EXPECT_EQ(c.log_level, "info");
    zelk_gateway_config_free(config);
}

TEST(CFace, ServiceMeshConfigHoldsTheDefaults) {
    auto* config = zelk_service_mesh_config_new();
    ASSERT_NE(config, nullptr);
    const auto& c = config->value;
    // Chrono converts units when comparing, so these two checks hold whatever duration type the
    // fields use. The circuit breaker's times below are plain counts of seconds.
    EXPECT_EQ(c.health_check_interval, std::chrono::seconds(30));
    EXPECT_EQ(c.health_check_timeout, std::chrono::seconds(5));
    EXPECT_EQ(c.circuit_breaker_config.timeout_seconds, 60u);
    EXPECT_EQ(c.circuit_breaker_config.monitoring_period_seconds, 30u);
    EXPECT_EQ(c.circuit_breaker_config.failure_threshold, 5u);
    EXPECT_EQ(c.circuit_breaker_config.success_threshold, 3u);
    EXPECT_EQ(c.max_retries, 3u);
    EXPECT_TRUE(c.enable_service_discovery && c.enable_health_check && c.enable_traffic_management);
    // Tested by number, so renumbering the enumerators can break this check although the
    // configured strategy stays the same.
    EXPECT_EQ(static_cast<int>(c.load_balancer_strategy), 0);
    zelk_service_mesh_config_free(config);
}

TEST(CFace, ValidationResultValidIsValidAndEmpty) {
    auto* result = zelk_validation_result_valid();
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->value.is_valid());
    EXPECT_TRUE(result->value.errors().empty());
    EXPECT_TRUE(result->value.warnings().empty());
    zelk_validation_result_free(result);
}

TEST(CFace, QueueConfigIsTheDefaultRecord) {
    auto* config = zelk_queue_config_new();
    ASSERT_NE(config, nullptr);
    // Whole-record equality follows the C++ defaults wherever they go. The three checks after it
    // pin single fields to fixed values, so a change to one of those is still noticed.
    EXPECT_EQ(config->value, zelk::ZELKQueueConfig{});
    EXPECT_EQ(config->value.connection_string, "memory://localhost");
    EXPECT_EQ(config->value.backend_type, zelk::ZELKQueueBackendType::Memory);
    EXPECT_FALSE(config->value.dead_letter_config.has_value());
    zelk_queue_config_free(config);
}

TEST(CFace, DatabaseConfigReadsTheEnvironmentWhenCalled) {
    zelk::test::ScopedEnv env;
    // A port that cannot be parsed does not make the call fail: the port falls back to 5432, while
    // the host set next to it is still taken over.
    env.set("ZELK_DB_PORT", "not a port");
    env.set("ZELK_DB_HOST", "db.internal");
    auto* config = zelk_database_config_new();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->value.database_type, zelk::DatabaseType::Postgres);
    EXPECT_EQ(config->value.port, 5432);
    EXPECT_EQ(config->value.host, "db.internal");
    // Changed after the first handle was made. The second call gives 6543, which shows that the
    // environment is read at each call and not remembered from the first.
    env.set("ZELK_DB_PORT", "6543");
    auto* again = zelk_database_config_new();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->value.port, 6543);
    EXPECT_EQ(config->value.port, 5432);  // each handle is its own copy
    zelk_database_config_free(config);
    zelk_database_config_free(again);
    zelk_database_config_free(nullptr);
}

TEST(CFace, InitAndCleanupChangeNothing) {
    // Made before zelk_init and used after zelk_cleanup, so the lookup would suffer if either call
    // touched existing handles.
    auto* config = zelk_config_new();
    EXPECT_EQ(zelk_init(), 0);
    zelk_cleanup();
    EXPECT_EQ(zelk_config_get_string(config, "k"), nullptr);
    zelk_config_free(config);
}

TEST(CFace, DeviceNewClampsTheTypeIndex) {
    // Indexes above 7 are clamped to Custom, so 100 gives the same type as 7. The cast turns -1
    // into 4294967295, which equals UINT32_MAX, so a C host that passes -1 gets Custom too.
    const std::pair<std::uint32_t, zelk::ZELKDeviceType> cases[] = {
        {0, zelk::ZELKDeviceType::CPU},      {1, zelk::ZELKDeviceType::GPU},
        {6, zelk::ZELKDeviceType::Actuator}, {7, zelk::ZELKDeviceType::Custom},
        {100, zelk::ZELKDeviceType::Custom}, {UINT32_MAX, zelk::ZELKDeviceType::Custom},
        {static_cast<std::uint32_t>(-1), zelk::ZELKDeviceType::Custom},
    };
    for (auto [index, type] : cases) {
        zelk_device* d = zelk_device_new("dev", index);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->value.device_type, type) << index;
        EXPECT_EQ(d->value.name, "dev");
        EXPECT_EQ(d->value.status, zelk::ZELKDeviceStatus::Unknown);
        // The caller supplies just a name and an index; the id is made by the entry, so its length
        // is checked instead of its value.
        EXPECT_EQ(d->value.id.size(), 36u);
        zelk_device_free(d);
    }
    EXPECT_EQ(zelk_device_new(nullptr, 0), nullptr);
    // 0xC3 opens a two-byte UTF-8 sequence, and the parenthesis after it is not a continuation
    // byte, so the name is malformed.
    EXPECT_EQ(zelk_device_new("\xc3(", 0), nullptr);
    zelk_device_free(nullptr);
}

}  // namespace

// Repeats the member initialisers of ZELKWSServerConfig; a default changed there must be changed
// here as well.
TEST(CFace, WebSocketServerConfigHoldsTheDefaults) {
    auto* config = zelk_ws_server_config_new();
    ASSERT_NE(config, nullptr);
    const auto& c = config->value;
    EXPECT_EQ(c.addr, "127.0.0.1");
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.max_connections, 1000u);
    EXPECT_EQ(c.heartbeat_interval, 30u);
    EXPECT_EQ(c.heartbeat_timeout, 60u);
    EXPECT_EQ(c.max_message_size, 65536u);
    zelk_ws_server_config_free(config);
    zelk_ws_server_config_free(nullptr);
}

TEST(CFace, ProtocolConfigAndModuleRpcHoldTheirDefaults) {
    auto* config = zelk_protocol_config_new();
    ASSERT_NE(config, nullptr);
    // The private protocol is the one switch tested here that starts off; the four below start on.
    EXPECT_FALSE(config->value.use_private_protocol);
    EXPECT_TRUE(config->value.enable_encryption && config->value.enable_compression &&
                config->value.enable_heartbeat && config->value.enable_metrics);
    zelk_protocol_config_free(config);
    auto* rpc = zelk_module_rpc_new();
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->value.endpoint_count(), 0u);
    EXPECT_EQ(rpc->value.default_timeout(), std::chrono::seconds(5));
    EXPECT_EQ(rpc->value.call_count(), 0u);
    zelk_module_rpc_free(rpc);
    zelk_module_rpc_free(nullptr);
}

namespace {

// A C host whose thread-specific data destructor makes and frees a
// permission manager (which reads and writes its maps) as each thread ends:
// two thousand threads leave nothing behind (each kept about 12 KB). The
// host's key is made twice: the second surely after the library's own, so
// the host's destructor runs after the library's; the first, when the case
// runs alone, before it. The destructor uses the face in its first round,
// or sets itself again and uses it only in the last round, after the
// library's destructor's last turn (each thread kept its record and spare
// cells, and the crypto library's generator that seeded the maps).
pthread_key_t g_face_key;
// A plain bool is enough: it is written before the threads are created, and they are joined before
// it is written again, so no thread reads it during a write.
bool g_in_last_round = false;
// The key's value carries the round number, cast to a pointer; it is never dereferenced.
void use_the_face_as_the_key_goes(void* p) {
    const auto round = reinterpret_cast<std::intptr_t>(p);
    // With a limit of 4, calls 1, 2 and 3 set the key again with 2, 3 and 4, and the fourth call
    // falls through and uses the face. Without the flag the first call does so at once.
    if (g_in_last_round && round < PTHREAD_DESTRUCTOR_ITERATIONS) {
        // The system sets the key's value to null before it calls the destructor, so storing a new
        // value is what asks for another round.
        pthread_setspecific(g_face_key, reinterpret_cast<void*>(round + 1));
        return;
    }
    zelk_permission_manager_free(zelk_permission_manager_new());
}
void* set_key_and_end(void*) {
    // Starts at 1 because a null value gets no destructor call. The thread does nothing else, so
    // its first use of the face happens while it is ending.
    pthread_setspecific(g_face_key, reinterpret_cast<void*>(1));
    return nullptr;
}

TEST(CFace, AThreadKeyDestructorThatUsesTheFaceLeavesNothingBehind) {
    pthread_key_t keys[2];
    for (int order = 0; order < 2; ++order) {
        // The first is deleted only at the end: the second would get its
        // place, before the library's.
        ASSERT_EQ(pthread_key_create(&keys[order], use_the_face_as_the_key_goes), 0);
        // Threads set only the key stored here. The other key stays null in them, so its
        // destructor does not run and each order is tested by itself.
        g_face_key = keys[order];
        for (const bool last_round : {false, true}) {
            g_in_last_round = last_round;
            // Taken anew for each of the four runs (two keys, two rounds), so memory kept by one
            // run is not counted against the next.
            const std::size_t before = zelk::testing::malloc_in_use();
            // Steps by four because each turn starts and joins four threads: 500 turns make 2,000
            // threads.
            for (int i = 0; i < 2000; i += 4) {
                pthread_t threads[4];
                for (auto& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, set_key_and_end, nullptr), 0);
                for (auto& t : threads) pthread_join(t, nullptr);
            }
            // The allowance is 2 MiB, about 1 KB for each of the 2,000 threads. That leaves room
            // for unrelated allocations, yet a loss of 12 KB per thread, about 24 MB in all, would
            // go far beyond it.
            EXPECT_TRUE(zelk::testing::wait_until([&] { return zelk::testing::malloc_in_use() < before + (2u << 20); },
                                                  std::chrono::seconds(5)))
                << (order == 0 ? "key made first" : "key made after the library's")
                << (last_round ? ", used in the last round" : ", used in the first round") << ": +"
                << (zelk::testing::malloc_in_use() - before) / 1024 << " KiB after 2,000 threads";
        }
    }
    // The threads have been joined by now, so none still has a value under these keys. Deleting a
    // key calls no destructor.
    for (pthread_key_t k : keys) pthread_key_delete(k);
}

}  // namespace
