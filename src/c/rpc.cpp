/*
 * Makes and frees handles for a protocol config and a module RPC object.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_protocol_config, zelk::ZELKProtocolConfig())
ZELK_C_NEW_FREE_ENTRIES(zelk_module_rpc, zelk::ZELKModuleRPC())
