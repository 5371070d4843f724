/*
 * Makes and frees a log config handle, filled from the library's default config.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_log_config, zelk::ZELKLogConfig::default_config())
