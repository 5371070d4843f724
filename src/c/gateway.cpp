/*
 * Makes and frees the handle of a default-built gateway config.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_gateway_config, zelk::ZELKGatewayConfig{})
