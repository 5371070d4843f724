/*
 * Makes and frees a database config handle that starts from the Postgres preset.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_database_config, zelk::ZELKDatabaseConfig::postgres())
