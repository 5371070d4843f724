// The handle of a module RPC registry given to C and to Java: the same
// type for both, so a handle made by zelk_module_rpc_new may be released by
// either face.
#pragma once

#include "module_rpc/module_rpc.hpp"

struct zelk_module_rpc {
    zelk::ZELKModuleRPC value;
};
