/* zelk: the C face of the library.
 *
 * Every handle is an opaque pointer owned by the caller from the constructor
 * that returned it until it is passed to the matching _free function; every
 * _free accepts NULL. Strings returned by the library are released with
 * zelk_string_free. Text arguments are NUL-terminated UTF-8; a text that is
 * not valid UTF-8 gives a NULL result. No function raises or aborts on bad
 * input: the only failure result is NULL. */
#ifndef ZELK_H
#define ZELK_H

#include <stdint.h>

#if defined(ZELK_BUILDING_C_FACE) && defined(__GNUC__)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif

#ifdef __cplusplus
#define ZELK_NOEXCEPT noexcept
extern "C" {
#else
#define ZELK_NOEXCEPT
#endif

/* Opaque handle types: distinct so that passing one kind where another is
 * expected is a compile error. */
typedef struct zelk_app_builder zelk_app_builder;
typedef struct zelk_config zelk_config;
typedef struct zelk_device zelk_device;
typedef struct zelk_database_config zelk_database_config;
typedef struct zelk_fs zelk_fs;
typedef struct zelk_gateway_config zelk_gateway_config;
typedef struct zelk_service_mesh_config zelk_service_mesh_config;
typedef struct zelk_hook_bus zelk_hook_bus;
typedef struct zelk_log_config zelk_log_config;
typedef struct zelk_observability_config zelk_observability_config;
typedef struct zelk_auth_config zelk_auth_config;
typedef struct zelk_jwt_manager zelk_jwt_manager;
typedef struct zelk_permission_manager zelk_permission_manager;
typedef struct zelk_session_manager zelk_session_manager;
typedef struct zelk_queue_config zelk_queue_config;
typedef struct zelk_validation_result zelk_validation_result;
typedef struct zelk_ws_server_config zelk_ws_server_config;
typedef struct zelk_cache_config zelk_cache_config;
typedef struct zelk_memory_cache zelk_memory_cache;
typedef struct zelk_protocol_config zelk_protocol_config;
typedef struct zelk_module_rpc zelk_module_rpc;

/* Library */
ZELK_API int zelk_init(void) ZELK_NOEXCEPT;
ZELK_API void zelk_cleanup(void) ZELK_NOEXCEPT;
/* A new string "major.minor.patch" on every call; release it with zelk_string_free. */
ZELK_API char* zelk_version(void) ZELK_NOEXCEPT;
ZELK_API void zelk_string_free(char* s) ZELK_NOEXCEPT;

/* An empty application builder: no modules, no configuration paths, no
 * log or observability configuration. The C face only holds it. */
ZELK_API zelk_app_builder* zelk_app_builder_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_app_builder_free(zelk_app_builder* builder) ZELK_NOEXCEPT;

/* Configuration: an empty map of dotted keys to texts. */
ZELK_API zelk_config* zelk_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_config_free(zelk_config* config) ZELK_NOEXCEPT;
/* A new copy of the value stored under exactly `key`; NULL when either
 * argument is NULL, the key is not UTF-8, the key is absent or the value
 * holds a NUL byte. */
ZELK_API char* zelk_config_get_string(const zelk_config* config, const char* key) ZELK_NOEXCEPT;

/* Database configuration for PostgreSQL: defaults that the environment
 * variables ZELK_DB_HOST, ZELK_DB_PORT, ZELK_DB_NAME, ZELK_DB_USER and
 * ZELK_DB_PASSWORD override, read when the function is called. */
ZELK_API zelk_database_config* zelk_database_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_database_config_free(zelk_database_config* config) ZELK_NOEXCEPT;

/* File-system helper rooted at the current directory, data root ".zel"
 * beneath it; NULL when the current directory cannot be read. */
ZELK_API zelk_fs* zelk_fs_new_auto(void) ZELK_NOEXCEPT;
ZELK_API void zelk_fs_free(zelk_fs* fs) ZELK_NOEXCEPT;

/* Gateway settings with their defaults: listen on 0.0.0.0:8080, 10000
 * connections, 30 s request timeout, every protection and CORS on. */
ZELK_API zelk_gateway_config* zelk_gateway_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_gateway_config_free(zelk_gateway_config* config) ZELK_NOEXCEPT;

/* Service-mesh settings with their defaults: checks every 30 s with a 5 s
 * time-out, circuit breaker 5/3/60/30, 3 retries, discovery, health checks
 * and traffic management on, round-robin balancing. */
ZELK_API zelk_service_mesh_config* zelk_service_mesh_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_service_mesh_config_free(zelk_service_mesh_config* config) ZELK_NOEXCEPT;

/* An empty hook bus. */
ZELK_API zelk_hook_bus* zelk_hook_bus_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_hook_bus_free(zelk_hook_bus* bus) ZELK_NOEXCEPT;

/* The log configuration with its built-in defaults. */
ZELK_API zelk_log_config* zelk_log_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_log_config_free(zelk_log_config* config) ZELK_NOEXCEPT;

/* Observability settings: tracing and metrics enabled, sampling rate 0.1
 * with strategy "rate", metrics window 300 s in buckets of 10 s. */
ZELK_API zelk_observability_config* zelk_observability_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_observability_config_free(zelk_observability_config* config) ZELK_NOEXCEPT;

/* The message queue configuration with its defaults: enabled, the
 * in-process backend at "memory://localhost", 10 connections, messages up to
 * 1048576 bytes, consumer and producer time-outs of 30000 and 5000 ms, the
 * default retry policy and no dead-letter settings. */
ZELK_API zelk_queue_config* zelk_queue_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_queue_config_free(zelk_queue_config* config) ZELK_NOEXCEPT;

/* A device named `name` (UTF-8) of type index `device_type`: 0 CPU, 1 GPU,
 * 2 Memory, 3 Storage, 4 Network, 5 Sensor, 6 Actuator, any other value
 * Custom. NULL when `name` is NULL or not UTF-8. */
ZELK_API zelk_device* zelk_device_new(const char* name, uint32_t device_type) ZELK_NOEXCEPT;
ZELK_API void zelk_device_free(zelk_device* device) ZELK_NOEXCEPT;

/* The default authentication settings; the JWT secret comes from
 * ZELK_JWT_SECRET, or is 128 fresh random hexadecimal characters. */
ZELK_API zelk_auth_config* zelk_auth_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_auth_config_free(zelk_auth_config* config) ZELK_NOEXCEPT;

/* A JWT manager signing with `secret` (UTF-8, may be empty) whose tokens
 * live `expiry_secs` seconds. NULL when `secret` is NULL or not UTF-8. */
ZELK_API zelk_jwt_manager* zelk_jwt_manager_new(const char* secret, uint64_t expiry_secs) ZELK_NOEXCEPT;
ZELK_API void zelk_jwt_manager_free(zelk_jwt_manager* manager) ZELK_NOEXCEPT;

/* A permission manager holding the two system roles "admin" and "user". */
ZELK_API zelk_permission_manager* zelk_permission_manager_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_permission_manager_free(zelk_permission_manager* manager) ZELK_NOEXCEPT;

/* An empty session manager whose sessions live `timeout_secs` seconds;
 * releasing it drops every session it holds. */
ZELK_API zelk_session_manager* zelk_session_manager_new(uint64_t timeout_secs) ZELK_NOEXCEPT;
ZELK_API void zelk_session_manager_free(zelk_session_manager* manager) ZELK_NOEXCEPT;

/* A valid validation result with no errors and no warnings. */
ZELK_API zelk_validation_result* zelk_validation_result_valid(void) ZELK_NOEXCEPT;
ZELK_API void zelk_validation_result_free(zelk_validation_result* result) ZELK_NOEXCEPT;

/* WebSocket server settings: address "127.0.0.1", port 8080, up to 1000
 * connections, heartbeat every 30 s with a 60 s timeout, messages up to
 * 65536 bytes. */
ZELK_API zelk_ws_server_config* zelk_ws_server_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_ws_server_config_free(zelk_ws_server_config* config) ZELK_NOEXCEPT;

/* Cache settings with their defaults: enabled, default TTL 3600 s, 512 MB,
 * cleanup every 300 s, the memory backend, Redis URL
 * "redis://127.0.0.1:6379", pool size 10. */
ZELK_API zelk_cache_config* zelk_cache_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_cache_config_free(zelk_cache_config* config) ZELK_NOEXCEPT;

/* A new, empty in-memory cache. The C face only holds it. */
ZELK_API zelk_memory_cache* zelk_memory_cache_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_memory_cache_free(zelk_memory_cache* cache) ZELK_NOEXCEPT;

/* Protocol settings: the private protocol off, the four other settings on. */
ZELK_API zelk_protocol_config* zelk_protocol_config_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_protocol_config_free(zelk_protocol_config* config) ZELK_NOEXCEPT;

/* An empty module RPC registry (default call timeout 5 s). The handle holds
 * a share of the registry's table. */
ZELK_API zelk_module_rpc* zelk_module_rpc_new(void) ZELK_NOEXCEPT;
ZELK_API void zelk_module_rpc_free(zelk_module_rpc* rpc) ZELK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef ZELK_NOEXCEPT

#endif /* ZELK_H */
