/*
 * Lets Java create and free a database configuration preset by ZELKDatabaseConfig::postgres().
 */
#include "com_pelnor_zelk_database_ZELKDatabaseConfig.h"
#include "database/database_config.hpp"
#include "jni_frame.hpp"

ZELK_JNI_NEW_FREE(com_pelnor_zelk_database_ZELKDatabaseConfig, zelk::ZELKDatabaseConfig,
                  zelk::ZELKDatabaseConfig::postgres())
