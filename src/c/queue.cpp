/*
 * Makes and frees the handle of a default-built queue config.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_queue_config, zelk::ZELKQueueConfig{})
