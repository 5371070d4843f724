/*
 * Makes and frees handles for a default cache config and a memory cache.
 */
#include "c/handles.hpp"

ZELK_C_NEW_FREE_ENTRIES(zelk_cache_config, zelk::ZELKCacheConfig{})
ZELK_C_NEW_FREE_ENTRIES(zelk_memory_cache, zelk::ZELKMemoryCache::create())
