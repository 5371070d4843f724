// The library value behind each opaque C handle type. A handle holds exactly
// its value; the C header only ever names the struct.
#pragma once

#include "auth/auth_config.hpp"
#include "auth/jwt_manager.hpp"
#include "auth/permissions.hpp"
#include "auth/session.hpp"
#include "c/c_face.hpp"
#include "cache/backends/memory_backend.hpp"
#include "cache/cache_config.hpp"
#include "config/config.hpp"
#include "device/device.hpp"
#include "database/database_config.hpp"
#include "runtime/app_builder.hpp"
#include "fs/file_system.hpp"
#include "gateway/gateway_config.hpp"
#include "service_mesh/service_mesh.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "observability/observability_config.hpp"
#include "queue/queue_config.hpp"
#include "validation/validation_result.hpp"
#include "ws/ws_records.hpp"
#include "module_rpc/module_rpc_handle.hpp"
#include "protocol/protocol_types.hpp"

// Each line completes a struct that C callers see only by name, with the library object as its one
// member, `value`. The full definition must be visible wherever `create` builds a handle and
// `release` deletes one, since the delete has to run the destructor of `value`.
ZELK_C_HANDLE(zelk_app_builder, zelk::ZELKAppBuilder);
ZELK_C_HANDLE(zelk_cache_config, zelk::ZELKCacheConfig);
// The box holds a shared pointer, not the cache itself: freeing the handle drops one reference,
// and the cache lives on while another copy of the pointer exists.
ZELK_C_HANDLE(zelk_memory_cache, std::shared_ptr<zelk::ZELKMemoryCache>);
ZELK_C_HANDLE(zelk_config, zelk::ZELKConfig);
ZELK_C_HANDLE(zelk_device, zelk::ZELKDevice);
ZELK_C_HANDLE(zelk_database_config, zelk::ZELKDatabaseConfig);
ZELK_C_HANDLE(zelk_fs, zelk::ZELKFileSystem);
ZELK_C_HANDLE(zelk_gateway_config, zelk::ZELKGatewayConfig);
ZELK_C_HANDLE(zelk_service_mesh_config, zelk::ZELKServiceMeshConfig);
ZELK_C_HANDLE(zelk_hook_bus, zelk::ZELKHookBus);
ZELK_C_HANDLE(zelk_log_config, zelk::ZELKLogConfig);
ZELK_C_HANDLE(zelk_observability_config, zelk::ZELKObservabilityConfig);
ZELK_C_HANDLE(zelk_auth_config, zelk::ZELKAuthConfig);
ZELK_C_HANDLE(zelk_jwt_manager, zelk::ZELKJWTManager);
// The manager keeps its stores behind a shared pointer, so a copy of `value` works on the same
// roles and assignments.
ZELK_C_HANDLE(zelk_permission_manager, zelk::ZELKPermissionManager);
// Copies of this manager likewise share one set of sessions and one timeout.
ZELK_C_HANDLE(zelk_session_manager, zelk::ZELKSessionManager);
ZELK_C_HANDLE(zelk_queue_config, zelk::ZELKQueueConfig);
ZELK_C_HANDLE(zelk_validation_result, zelk::ZELKValidationResult);
ZELK_C_HANDLE(zelk_ws_server_config, zelk::ZELKWSServerConfig);
ZELK_C_HANDLE(zelk_protocol_config, zelk::ZELKProtocolConfig);
