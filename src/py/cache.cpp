// The cache classes: ZELKCachedValue, ZELKCacheStats, ZELKCacheManager (over
// a memory backend of its own), the ZELKCacheEvent variants, and the
// configuration records. The manager's methods are in-memory work and keep
// the interpreter lock; its errors read "Cache error: " + the display text.
#include "py/frame.hpp"
#include "py/tree.hpp"

#include "cache/backends/memory_backend.hpp"
#include "cache/cache_config.hpp"
#include "cache/cache_event.hpp"
#include "cache/cache_manager.hpp"
#include "cache/cache_module.hpp"

// These lines stand at global scope with fully qualified names, ahead of the first ClassBuilder
// that uses the types.
ZELK_PY_CLASS(zelk::ZELKCachedValue);
ZELK_PY_CLASS(zelk::ZELKCacheStats);
ZELK_PY_CLASS(zelk::ZELKCacheManager);
ZELK_PY_CLASS(zelk::ZELKCacheConfig);
ZELK_PY_CLASS(zelk::ZELKCachePolicy);
ZELK_PY_CLASS(zelk::ZELKCacheModule);

namespace zelk::py {

namespace {

// A manager result: its error raises RuntimeError "Cache error: " + text.
template <class T>
struct CacheOut {
    // A function below opts into the error prefix through its return type: returning CacheOut<T>
    // in place of the bare Result<T> selects the conversion that follows. The braces in a line
    // such as `return {m.get(key)}` move the manager's result into this field.
    Result<T> r;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace closes before this one and opens again after it.
template <class T>
struct ToPy<CacheOut<T>> {
    // Follows the CPython rule for a failed call: with an exception raised the return is null, and
    // on success it is an object. The wrapper is taken as an rvalue because the value inside is
    // moved out, so a CacheOut converts once.
    static PyObject* convert(CacheOut<T>&& out) {
        if (!out.r) {
            raise_error(out.r.error(), "Cache error: ");
            return nullptr;
        }
        // A void result has no value to dereference, so the choice must be made at compile time;
        // with a plain `if`, `*out.r` would be compiled for void too and fail. manager_set and
        // manager_clear end here and give Python None.
        if constexpr (std::is_void_v<T>) {
            Py_RETURN_NONE;
        } else {
            // T can itself be optional, and that keeps two outcomes of manager_get apart: a key
            // with no value is a successful result holding an empty optional and reaches Python as
            // None, while a failed read has already raised above.
            return ToPy<T>::convert(std::move(*out.r));
        }
    }
};

namespace {

// ZELKCachedValue
using CV = ZELKCachedValue;
// The text arrives as a mutable reference so that it can be moved into the new value without a
// copy; the caller's string must not be read afterwards. An empty ttl_seconds passes through
// unchanged and means no expiry.
CV make_value(std::string& value, std::optional<std::uint64_t> ttl_seconds) {
    return CV::create(std::move(value), ttl_seconds);
}
CV default_value() { return CV::default_value(); }
// Takes the value by mutable reference because it changes the object that Python holds; is_expired
// only reads and takes it const.
void touch(CV& v) { v.touch(); }
bool is_expired(const CV& v) { return v.is_expired(); }

// The constructor takes a duration, but the expires_at property is an absolute time in epoch
// seconds: a value created at second 1000 with ttl_seconds 60 has expires_at 1060. The three
// properties have setters, so Python can move or remove the expiry later without going through the
// constructor.
PyTypeObject* cached_value_class() {
    return ClassBuilder<CV>("ZELKCachedValue")
        .doc("ZELKCachedValue(value, ttl_seconds)\n--\n\nOne cached value with its expiry: it expires "
             "ttl_seconds after it is created (never when ttl_seconds is None).")
        .init<&make_value, "value", "ttl_seconds">()
        .static_method<"default", &default_value>(
            "default()\n--\n\nAn empty value that never expires, last accessed now.")
        .method<"touch", &touch>("touch($self)\n--\n\nSets the last access time to now.")
        .method<"is_expired", &is_expired>(
            "is_expired($self)\n--\n\nWhether the expiry time has been reached.")
        .property<"value", &MemberOf<&CV::value>::get, &MemberOf<&CV::value>::set>("The cached value as a string")
        .property<"expires_at", &MemberOf<&CV::expires_at>::get, &MemberOf<&CV::expires_at>::set>(
            "Optional expiration timestamp (UNIX epoch seconds)\nIf None, the value never expires based on TTL")
        .property<"last_accessed", &MemberOf<&CV::last_accessed>::get, &MemberOf<&CV::last_accessed>::set>(
            "Optional last access timestamp (UNIX epoch seconds)\nUsed for LRU-based cache eviction policies")
        .create();
}

// ZELKCacheStats
using CS = ZELKCacheStats;
// Bound twice, as the constructor and as default_stats, so both give the same starting record.
// make_config and make_policy below are used the same way.
CS make_stats() { return CS(); }

// Expands to one link of a builder chain, which is why it starts with a dot and is used without a
// semicolon. `#name` turns the C++ member name into the Python property name, so renaming a member
// also renames the attribute that Python code reads.
#define ZELK_STATS_FIELD(name, doc) \
    .property<#name, &MemberOf<&CS::name>::get, &MemberOf<&CS::name>::set>(doc)

// Each property reads and writes just its own member. The paired counters are therefore not tied
// together on the Python side: assigning 5 to hits leaves hit_count as it was.
PyTypeObject* stats_class() {
    return ClassBuilder<CS>("ZELKCacheStats")
        .doc("ZELKCacheStats()\n--\n\nCache statistics")
        .init<&make_stats>()
        .static_method<"default_stats", &make_stats>("default_stats()\n--\n\nStatistics with every counter 0.")
        ZELK_STATS_FIELD(hits, "Reads that found a live value")
        ZELK_STATS_FIELD(misses, "Reads that found nothing or an expired value")
        ZELK_STATS_FIELD(entries, "Number of entries the backend holds")
        ZELK_STATS_FIELD(memory_usage_bytes, "Memory used by the entries, where the backend measures it")
        ZELK_STATS_FIELD(avg_hit_rate, "Hit fraction between 0.0 and 1.0")
        ZELK_STATS_FIELD(hit_count, "Equal to hits")
        ZELK_STATS_FIELD(miss_count, "Equal to misses")
        ZELK_STATS_FIELD(eviction_count, "Evictions, as the backend counts them")
        .create();
}
#undef ZELK_STATS_FIELD

// ZELKCacheManager
using CM = ZELKCacheManager;
// Each construction asks for a new memory backend, so entries set through one Python manager are
// not seen by another.
CM make_manager() { return CM(ZELKMemoryCache::create()); }
// The manager is taken const here and in the functions that store and remove as well, so constness
// in these signatures does not mean that the cache stays unchanged.
CacheOut<std::optional<std::string>> manager_get(const CM& m, std::string_view key) { return {m.get(key)}; }
CacheOut<void> manager_set(const CM& m, std::string_view key, std::string_view value,
                           std::optional<std::uint64_t> ttl_seconds) {
    return {m.set(key, value, ttl_seconds)};
}
CacheOut<bool> manager_delete(const CM& m, std::string_view key) { return {m.del(key)}; }
// exists and stats return plain values, not CacheOut, so they have no path that raises the
// prefixed cache error.
bool manager_exists(const CM& m, std::string_view key) { return m.exists(key); }
CacheOut<void> manager_clear(const CM& m) { return {m.clear()}; }
// The record is returned by value: a snapshot. Later cache traffic does not update it, and
// assigning to its properties does not change the manager's own counters.
CS manager_stats(const CM& m) { return m.stats(); }
CacheOut<std::size_t> manager_cleanup(const CM& m) { return {m.cleanup_expired()}; }

// The names after each function pointer are the Python argument names, in the order of the C++
// parameters that follow the receiver. Reordering the parameters of manager_set means reordering
// its names and its signature text too.
PyTypeObject* manager_class() {
    return ClassBuilder<CM>("ZELKCacheManager")
        .doc("ZELKCacheManager()\n--\n\nText values under text keys in a new memory cache, stored as JSON "
             "strings, with optional expiry in seconds.")
        .init<&make_manager>()
        .method<"get", &manager_get, "key">("get($self, key)\n--\n\nThe value, or None when there is none.")
        .method<"set", &manager_set, "key", "value", "ttl_seconds">(
            "set($self, key, value, ttl_seconds)\n--\n\nStores the value; it expires after ttl_seconds "
            "(never when None).")
        .method<"delete", &manager_delete, "key">(
            "delete($self, key)\n--\n\nRemoves the key; True when an entry was removed.")
        .method<"exists", &manager_exists, "key">("exists($self, key)\n--\n\nWhether a live entry is present.")
        .method<"clear", &manager_clear>("clear($self)\n--\n\nRemoves every entry.")
        .method<"stats", &manager_stats>("stats($self)\n--\n\nThe cache's statistics.")
        .method<"cleanup_expired", &manager_cleanup>(
            "cleanup_expired($self)\n--\n\nRemoves expired entries; how many it removed.")
        .create();
}

// ZELKCacheEvent and its variants
PyObject* construct_event(PyTypeObject* type, int index, PyObject* const* args) {
    // `index` is the variant's position in the specs list of event_class: 0 is Invalidate, 1 is
    // InvalidatePattern, 2 is Clear. The two places must change together, since the numbers are
    // the only link between them.
    return guarded([&]() -> PyObject* {
        // Starts as a clear event because the variable needs some value before the branch. For
        // index 2 it is already the final answer, and `args` is not read, as Clear has no fields.
        ZELKCacheEvent e = ZELKCacheEvent::clear();
        if (index == 0 || index == 1) {
            std::string text;
            // The last argument names the parameter and repeats the field name given in specs. A
            // failed conversion returns null before any object is made.
            if (!convert_param<std::string>(args[0], text, index == 0 ? "key" : "pattern")) return nullptr;
            e = index == 0 ? ZELKCacheEvent::invalidate(std::move(text))
                           : ZELKCacheEvent::invalidate_pattern(std::move(text));
        }
        // `type` is the variant's class, not the base, so Python sees the variant it called. The
        // C++ payload is the same ZELKCacheEvent for all three.
        return make_box_in<ZELKCacheEvent>(type, std::move(e));
    });
}

// The field index is ignored because no variant has more than one field, and both the key and the
// pattern are kept in `text`. A variant with a second field would need the index.
PyObject* event_field(PyObject* self, int) {
    return guarded([&]() -> PyObject* { return to_py(box_of<ZELKCacheEvent>(self)->value.text); });
}

// The base must be subclassable, since the variant classes are derived from it. It is also the
// only class returned from here.
PyTypeObject* event_class() {
    PyTypeObject* base = ClassBuilder<ZELKCacheEvent>("ZELKCacheEvent")
                             .doc("A cache event: Invalidate, InvalidatePattern or Clear.")
                             .subclassable()
                             .create();
    if (!base) return nullptr;
    // The order of this list gives the index that construct_event receives, and the names in
    // braces are the fields that event_field serves.
    std::vector<VariantSpec> specs = {
        {"Invalidate", {"key"}, false, "ZELKCacheEvent_Invalidate(key)\n--\n\nThe entry under the key changed."},
        {"InvalidatePattern", {"pattern"}, false,
         "ZELKCacheEvent_InvalidatePattern(pattern)\n--\n\nThe entries whose keys match the pattern changed."},
        {"Clear", {}, true, "ZELKCacheEvent_Clear()\n--\n\nEvery entry was removed."},
    };
    // Static, so the class pointers stay held after this function returns. The variants add no C++
    // data of their own, which is why they share the base's box size and deallocator.
    static std::vector<PyTypeObject*> variants;
    variants = make_variant_classes(base, sizeof(Box<ZELKCacheEvent>), &dealloc_box<ZELKCacheEvent>, specs,
                                    VariantHooks{&construct_event, &event_field});
    // Success is judged by count: with three specs, fewer than three classes makes this null, the
    // same answer as when the base could not be created.
    return variants.size() == specs.size() ? base : nullptr;
}

// Configuration
using CC = ZELKCacheConfig;
using BT = ZELKCacheBackendType;
CC make_config() { return CC(); }

// The same device as the statistics macro, bound to the members of the configuration record.
#define ZELK_CONFIG_FIELD(name, doc) \
    .property<#name, &MemberOf<&CC::name>::get, &MemberOf<&CC::name>::set>(doc)

PyTypeObject* backend_type_class() {
    EnumBuilder<BT> e("ZELKCacheBackendType", {{BT::Memory, "Memory"}, {BT::Redis, "Redis"}, {BT::Hybrid, "Hybrid"}});
    // The doc text is set through the inner class builder before create(), which produces the
    // finished type.
    e.cls().doc("The cache backend: Memory, Redis, or Hybrid (memory in front of Redis).");
    return e.create();
}

PyTypeObject* config_class() {
    return ClassBuilder<CC>("ZELKCacheConfig")
        .doc("ZELKCacheConfig()\n--\n\nThe cache module's settings; only backend_type and redis_url act on "
             "anything.")
        .init<&make_config>()
        .static_method<"default_config", &make_config>("default_config()\n--\n\nThe default settings.")
        ZELK_CONFIG_FIELD(enabled, "Whether caching is enabled")
        ZELK_CONFIG_FIELD(default_ttl_secs, "Default time-to-live in seconds")
        ZELK_CONFIG_FIELD(max_memory_mb, "Maximum memory usage in megabytes")
        ZELK_CONFIG_FIELD(cleanup_interval_secs, "Interval for cleaning up expired entries in seconds")
        ZELK_CONFIG_FIELD(backend_type, "Type of cache backend to use")
        ZELK_CONFIG_FIELD(redis_url, "Redis connection URL (if using Redis or Hybrid backend)")
        ZELK_CONFIG_FIELD(redis_pool_size, "Redis connection pool size")
        .create();
}
#undef ZELK_CONFIG_FIELD

using CP = ZELKCachePolicy;
CP make_policy() { return CP(); }

PyTypeObject* policy_class() {
    return ClassBuilder<CP>("ZELKCachePolicy")
        .doc("ZELKCachePolicy()\n--\n\nA per-entry cache policy (carried, not acted on).")
        .init<&make_policy>()
        .static_method<"default_policy", &make_policy>("default_policy()\n--\n\nThe default policy.")
        .property<"ttl", &MemberOf<&CP::ttl>::get, &MemberOf<&CP::ttl>::set>("Time-to-live for cache entries")
        .property<"refresh_on_access", &MemberOf<&CP::refresh_on_access>::get,
                  &MemberOf<&CP::refresh_on_access>::set>("Whether to refresh TTL on access")
        .property<"max_size", &MemberOf<&CP::max_size>::get, &MemberOf<&CP::max_size>::set>(
            "Maximum size for cached data in bytes")
        .create();
}

// ZELKCacheModule: construction may connect to Redis (and wait out the
// connection policy), so it runs without the interpreter lock.
ZELKCacheModule make_module(const CC& config) {
    // Copied while the interpreter lock is still held. `config` refers to the value inside a
    // Python object, and once the lock is released another thread could assign to its properties
    // during construction. It also means that later changes to the Python configuration do not
    // reach this module.
    CC copy = config;
    return without_gil([&] { return ZELKCacheModule::create(std::move(copy)); });
}
std::string module_status(const ZELKCacheModule& m) { return m.status(); }

// The status text names the configured backend, not the one in use: with backend_type Redis and no
// server reachable, entries live in memory while the text still says Redis.
PyTypeObject* module_class() {
    return ClassBuilder<ZELKCacheModule>("ZELKCacheModule")
        .doc("ZELKCacheModule(config)\n--\n\nA cache built from a copy of the configuration: its backend is "
             "the one backend_type names, or memory when Redis cannot be reached.")
        .init<&make_module, "config">()
        .method<"get_cache_manager_status", &module_status>(
            "get_cache_manager_status($self)\n--\n\nThe configured backend type, as "
            "\"Cache manager initialized with backend: <type>\".")
        .create();
}

// Pairs each registered name with the function that builds its class. A new class needs its
// builder function and a row here; the name should equal the one given to the builder.
const ClassMaker kMakers[] = {
    {"ZELKCachedValue", &cached_value_class},
    {"ZELKCacheStats", &stats_class},
    {"ZELKCacheManager", &manager_class},
    {"ZELKCacheEvent", &event_class},
    {"ZELKCacheBackendType", &backend_type_class},
    {"ZELKCacheConfig", &config_class},
    {"ZELKCachePolicy", &policy_class},
    {"ZELKCacheModule", &module_class},
};

}  // namespace

bool bind_cache(ClassRegistry& registry) {
    // One slot for each row of kMakers, sized from the table so that the two cannot drift apart.
    // Being static, the slots start null and keep their contents between calls.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
