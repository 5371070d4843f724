/*
 * Makes and frees the handle of a default-built service mesh config.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_service_mesh_config, zelk::ZELKServiceMeshConfig{})
