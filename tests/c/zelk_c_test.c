/* Calls every entry of zelk.h from plain C11, so a missing export or a
 * header that is not C fails here. Behaviour is covered in depth by the
 * GoogleTest suite; this program checks what a C host sees. */
#include <stdio.h>
#include <string.h>

#include "zelk.h"

/* Both counters are changed by check() alone; main prints them and derives the exit status from
   the second. */
static int passed = 0;
static int failed = 0;

/* Records a failure and carries on, where assert would stop the program, so one run reports each
   check that fails. The text names the expectation, as no file or line is printed. */
static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

static void test_library(void) {
    char* a;
    char* b;
    check(zelk_init() == 0, "zelk_init returns 0");
    a = zelk_version();
    b = zelk_version();
    check(a != NULL && strcmp(a, "0.1.8") == 0, "zelk_version is 0.1.8");
    check(b != NULL && strcmp(b, "0.1.8") == 0, "zelk_version again is 0.1.8");
    /* Compared while both strings are still allocated; after a free, an equal address would prove
       nothing. */
    check(a != b, "zelk_version returns a new string each call");
    zelk_string_free(a);
    zelk_string_free(b);
    zelk_string_free(NULL);
    /* The tests that main runs after this one use the library after its cleanup, so they also rely
       on zelk_cleanup leaving the entries usable. */
    zelk_cleanup();
}

static void test_config(void) {
    zelk_config* config = zelk_config_new();
    check(config != NULL, "zelk_config_new");
    /* Nothing fills this config, so each lookup in this test ends in NULL and there is no string
       to free. */
    check(zelk_config_get_string(config, "app.name") == NULL, "absent key gives NULL");
    check(zelk_config_get_string(config, NULL) == NULL, "NULL key gives NULL");
    check(zelk_config_get_string(NULL, "app.name") == NULL, "NULL config gives NULL");
    /* The byte 0xFF cannot occur in UTF-8, so the key is malformed wherever it stands. */
    check(zelk_config_get_string(config, "bad\xff") == NULL, "non-UTF-8 key gives NULL");
    zelk_config_free(config);
    zelk_config_free(NULL);
}

static void test_database_config(void) {
    zelk_database_config* config = zelk_database_config_new();
    /* Checks just that a handle comes back: its contents depend on the environment of the process
       at the time of the call. */
    check(config != NULL, "zelk_database_config_new");
    zelk_database_config_free(config);
    zelk_database_config_free(NULL);
}

static void test_handles(void) {
    zelk_fs* fs = zelk_fs_new_auto();
    zelk_hook_bus* bus = zelk_hook_bus_new();
    /* Holds only if the program is started in a directory that still exists; the entry returns
       NULL when the current directory has been removed. */
    check(fs != NULL, "zelk_fs_new_auto in a readable directory");
    check(bus != NULL, "zelk_hook_bus_new");
    zelk_fs_free(fs);
    zelk_fs_free(NULL);
    zelk_hook_bus_free(bus);
    zelk_hook_bus_free(NULL);
}

/* Each type's free is called with the handle and then with NULL. Because NULL is accepted, a
   constructor that returned it is counted as a failure and the remaining checks still run. */
static void test_records(void) {
    zelk_app_builder* builder = zelk_app_builder_new();
    zelk_log_config* log = zelk_log_config_new();
    zelk_observability_config* obs = zelk_observability_config_new();
    zelk_validation_result* valid = zelk_validation_result_valid();
    zelk_gateway_config* gateway = zelk_gateway_config_new();
    zelk_service_mesh_config* mesh = zelk_service_mesh_config_new();
    check(builder != NULL, "zelk_app_builder_new");
    check(log != NULL, "zelk_log_config_new");
    check(obs != NULL, "zelk_observability_config_new");
    check(valid != NULL, "zelk_validation_result_valid");
    check(gateway != NULL, "zelk_gateway_config_new");
    check(mesh != NULL, "zelk_service_mesh_config_new");
    zelk_app_builder_free(builder);
    zelk_app_builder_free(NULL);
    zelk_log_config_free(log);
    zelk_log_config_free(NULL);
    zelk_observability_config_free(obs);
    zelk_observability_config_free(NULL);
    zelk_validation_result_free(valid);
    zelk_validation_result_free(NULL);
    /* Made while the gateway and mesh handles are still open; those two are released last, so
       handles of different types overlap in time. */
    zelk_ws_server_config* ws = zelk_ws_server_config_new();
    check(ws != NULL, "zelk_ws_server_config_new");
    zelk_ws_server_config_free(ws);
    zelk_ws_server_config_free(NULL);
    zelk_protocol_config* protocol = zelk_protocol_config_new();
    zelk_module_rpc* rpc = zelk_module_rpc_new();
    check(protocol != NULL, "zelk_protocol_config_new");
    check(rpc != NULL, "zelk_module_rpc_new");
    zelk_protocol_config_free(protocol);
    zelk_protocol_config_free(NULL);
    zelk_module_rpc_free(rpc);
    zelk_module_rpc_free(NULL);
    zelk_gateway_config_free(gateway);
    zelk_gateway_config_free(NULL);
    zelk_service_mesh_config_free(mesh);
    zelk_service_mesh_config_free(NULL);
}

static void test_queue(void) {
    zelk_queue_config* config = zelk_queue_config_new();
    zelk_queue_config* other = zelk_queue_config_new();
    check(config != NULL, "zelk_queue_config_new");
    /* Both handles are open, so equal addresses would mean one handle given out twice. Two NULL
       results would fail here as well. */
    check(config != other, "zelk_queue_config_new gives a new handle each call");
    zelk_queue_config_free(config);
    zelk_queue_config_free(other);
    zelk_queue_config_free(NULL);
}

static void test_cache(void) {
    zelk_cache_config* config = zelk_cache_config_new();
    zelk_memory_cache* cache = zelk_memory_cache_new();
    check(config != NULL, "zelk_cache_config_new");
    check(cache != NULL, "zelk_memory_cache_new");
    zelk_cache_config_free(config);
    zelk_cache_config_free(NULL);
    zelk_memory_cache_free(cache);
    zelk_memory_cache_free(NULL);
}

static void test_device(void) {
    zelk_device* gpu = zelk_device_new("gpu0", 1);
    /* A type index is clamped and not refused, however large it is, so the NULL results below are
       due to the name alone. */
    zelk_device* custom = zelk_device_new("x", UINT32_MAX);
    check(gpu != NULL, "zelk_device_new with type 1");
    check(custom != NULL, "zelk_device_new with type UINT32_MAX");
    check(zelk_device_new(NULL, 0) == NULL, "zelk_device_new with a NULL name");
    check(zelk_device_new("bad\xff", 0) == NULL, "zelk_device_new with a non-UTF-8 name");
    zelk_device_free(gpu);
    zelk_device_free(custom);
    zelk_device_free(NULL);
}

static void test_auth(void) {
    zelk_auth_config* config = zelk_auth_config_new();
    check(config != NULL, "zelk_auth_config_new");
    zelk_auth_config_free(config);
    zelk_auth_config_free(NULL);
    zelk_jwt_manager* jwt = zelk_jwt_manager_new("s3cret", 3600);
    zelk_jwt_manager* empty = zelk_jwt_manager_new("", 0);
    check(jwt != NULL && empty != NULL, "zelk_jwt_manager_new");
    /* A refused secret gives no manager, so these two calls leave nothing to free. */
    check(zelk_jwt_manager_new(NULL, 1) == NULL, "zelk_jwt_manager_new with a NULL secret");
    check(zelk_jwt_manager_new("bad\xff", 1) == NULL, "zelk_jwt_manager_new with a non-UTF-8 secret");
    zelk_jwt_manager_free(jwt);
    zelk_jwt_manager_free(empty);
    zelk_jwt_manager_free(NULL);
    zelk_permission_manager* permissions = zelk_permission_manager_new();
    zelk_session_manager* sessions = zelk_session_manager_new(3600);
    /* The largest 64-bit value must be accepted when the manager is made. No session is opened
       with it here, so nothing more is tested about it. */
    zelk_session_manager* forever = zelk_session_manager_new(UINT64_MAX);
    check(permissions != NULL, "zelk_permission_manager_new");
    check(sessions != NULL && forever != NULL, "zelk_session_manager_new");
    zelk_permission_manager_free(permissions);
    zelk_session_manager_free(sessions);
    zelk_session_manager_free(forever);
    zelk_permission_manager_free(NULL);
    zelk_session_manager_free(NULL);
}

/* The order matters little to the results: each test makes and frees its own handles, and only the
   two counters are shared. */
int main(void) {
    test_library();
    test_config();
    test_database_config();
    test_handles();
    test_records();
    test_queue();
    test_device();
    test_cache();
    test_auth();
    printf("%d passed, %d failed\n", passed, failed);
    /* The status is 0 only when no check failed, so whatever runs the program can tell without
       reading its output. */
    return failed == 0 ? 0 : 1;
}
