/*
 * Makes and frees the handle of a default-built WebSocket server config.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_ws_server_config, zelk::ZELKWSServerConfig())
