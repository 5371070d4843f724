/* Calls every entry of zelk.h from plain C11, so a missing export or a
 * header that is not C fails here. Behaviour is covered in depth by the
 * GoogleTest suite; this program checks what a C host sees. */
#include <stdio.h>
#include <string.h>

#include "zelk.h"

static int passed = 0;
static int failed = 0;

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
    check(a != b, "zelk_version returns a new string each call");
    zelk_string_free(a);
    zelk_string_free(b);
    zelk_string_free(NULL);
    zelk_cleanup();
}

static void test_config(void) {
    zelk_config* config = zelk_config_new();
    check(config != NULL, "zelk_config_new");
    check(zelk_config_get_string(config, "app.name") == NULL, "absent key gives NULL");
    check(zelk_config_get_string(config, NULL) == NULL, "NULL key gives NULL");
    check(zelk_config_get_string(NULL, "app.name") == NULL, "NULL config gives NULL");
    check(zelk_config_get_string(config, "bad\xff") == NULL, "non-UTF-8 key gives NULL");
    zelk_config_free(config);
    zelk_config_free(NULL);
}

static void test_handles(void) {
    zelk_fs* fs = zelk_fs_new_auto();
    zelk_hook_bus* bus = zelk_hook_bus_new();
    check(fs != NULL, "zelk_fs_new_auto in a readable directory");
    check(bus != NULL, "zelk_hook_bus_new");
    zelk_fs_free(fs);
    zelk_fs_free(NULL);
    zelk_hook_bus_free(bus);
    zelk_hook_bus_free(NULL);
}

static void test_records(void) {
    zelk_app_builder* builder = zelk_app_builder_new();
    zelk_log_config* log = zelk_log_config_new();
    zelk_observability_config* obs = zelk_observability_config_new();
    zelk_validation_result* valid = zelk_validation_result_valid();
    check(builder != NULL, "zelk_app_builder_new");
    check(log != NULL, "zelk_log_config_new");
    check(obs != NULL, "zelk_observability_config_new");
    check(valid != NULL, "zelk_validation_result_valid");
    zelk_app_builder_free(builder);
    zelk_app_builder_free(NULL);
    zelk_log_config_free(log);
    zelk_log_config_free(NULL);
    zelk_observability_config_free(obs);
    zelk_observability_config_free(NULL);
    zelk_validation_result_free(valid);
    zelk_validation_result_free(NULL);
    zelk_ws_server_config* ws = zelk_ws_server_config_new();
    check(ws != NULL, "zelk_ws_server_config_new");
    zelk_ws_server_config_free(ws);
    zelk_ws_server_config_free(NULL);
}

int main(void) {
    test_library();
    test_config();
    test_handles();
    test_records();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
