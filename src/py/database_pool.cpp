// The connection pool's Python face: status, counters and scaling settings.
// Nothing here opens a connection or calls `get`; the repository does.
#include "py/database.hpp"
#include "py/database_parts.hpp"

// Exposes a pool, its settings object and its metrics snapshot to Python through small free
// functions that the class builders take as template arguments. Settings can be changed by two
// routes: a pool's own setters write into the settings the pool uses, while a DynamicPoolConfig is
// a separate value that reaches a pool when passed to set_dynamic_pool_config. Two macros generate
// the accessors for both routes from the field names.
ZELK_PY_CLASS(zelk::DynamicPoolConfig);
ZELK_PY_CLASS(zelk::DatabaseMetrics);

namespace zelk::py {

namespace {

using Pool = ZELKDatabasePool;
using Dynamic = DynamicPoolConfig;

Pool make_pool(const ZELKDatabaseConfig& config) { return Pool(config); }
std::string status(const Pool& p) { return p.status(); }
ZELKDatabaseConfig get_config(const Pool& p) { return p.config(); }
double get_utilization_rate(const Pool& p) { return p.utilization(); }
DatabaseMetrics get_metrics(const Pool& p) { return p.metrics(); }
// The result is detached from the pool: set_min_connections(5) on it changes the copy, and the
// pool keeps its value until the copy is handed to set_dynamic_pool_config.
Dynamic get_dynamic_pool_config(const Pool& p) { return p.dynamic_config(); }
// Replaces the settings whole. A script that reads a copy, edits one field and writes it back also
// puts the other fields back to what they were at the read, undoing a change made in between; the
// single-field setters avoid that.
void set_dynamic_pool_config(const Pool& p, const Dynamic& c) { p.set_dynamic_config(c); }
bool is_scaling(const Pool& p) { return p.is_scaling(); }
std::uint64_t get_current_pool_size(const Pool& p) { return p.current_pool_size(); }

// A pool setter writes one field of the shared settings under their lock.
template <class V, V Dynamic::*Field>
void set_setting(const Pool& p, V v) {
    // The lambda edits the current settings in place and touches one field, so two threads that
    // set different fields do not overwrite each other.
    p.update_dynamic_config([v](Dynamic& d) { d.*Field = v; });
}

Dynamic make_dynamic() { return Dynamic(); }
Dynamic create_dynamic() { return Dynamic::create(); }
// Field is a pointer to member fixed at compile time, so one template serves all the fields. V has
// to be the member's exact type: naming std::uint64_t for a std::uint32_t member does not compile,
// which catches a wrong type in the macro lists below.
template <class V, V Dynamic::*Field>
V get_value(const Dynamic& d) {
    return d.*Field;
}
template <class V, V Dynamic::*Field>
void set_value(Dynamic& d, V v) {
    d.*Field = v;
}

// Expands to one link of the builder chain, so a use takes no semicolon. With min_connections, min
// and std::uint32_t it adds a method set_min_connections whose argument is called min, backed by
// set_setting on Dynamic::min_connections.
#define ZELK_POOL_SETTER(field, arg, T)                                                                     \
    .method<"set_" #field, &set_setting<T, &Dynamic::field>, #arg>("set_" #field "($self, " #arg        \
                                                                    ")\n--\n\nSets " #field " for the " \
                                                                    "next scaling check.")

// Makes two links from one field name: scale_up_step gives get_scale_up_step and
// set_scale_up_step. They act on the settings object itself, not on a pool.
#define ZELK_DYNAMIC_FIELD(field, T)                                                                       \
    .method<"get_" #field, &get_value<T, &Dynamic::field>>("get_" #field "($self)\n--\n\nThe " #field ".") \
        .method<"set_" #field, &set_value<T, &Dynamic::field>, "value">("set_" #field                      \
                                                                        "($self, value)\n--\n\nReplaces "  \
                                                                        "the " #field ".")

PyTypeObject* create_pool_class() {
    // The docstrings open with a signature, a line of two hyphens and a blank line, which CPython
    // splits off as __text_signature__. An argument name therefore stands in both the template
    // list and the text, and a rename has to change both.
    return ClassBuilder<Pool>("ZELKDatabasePool")
        .doc("ZELKDatabasePool(config)\n--\n\nThe connection pool of a database configuration, with its counters "
             "and scaling settings.")
        .init<&make_pool, "config">()
        .method<"status", &status>("status($self)\n--\n\nThe pool's counters and utilization as one line.")
        .method<"get_config", &get_config>("get_config($self)\n--\n\nA copy of the pool's configuration.")
        .method<"get_utilization_rate", &get_utilization_rate>(
            "get_utilization_rate($self)\n--\n\nActive connections divided by all connections (0.0 for none).")
        .method<"get_metrics", &get_metrics>("get_metrics($self)\n--\n\nA snapshot of the counters.")
        .method<"get_dynamic_pool_config", &get_dynamic_pool_config>(
            "get_dynamic_pool_config($self)\n--\n\nA copy of the scaling settings.")
        .method<"set_dynamic_pool_config", &set_dynamic_pool_config, "config">(
            "set_dynamic_pool_config($self, config)\n--\n\nReplaces all scaling settings with a copy of config.")
        ZELK_POOL_SETTER(enable_dynamic_scaling, enable, bool)
        ZELK_POOL_SETTER(scale_up_threshold, threshold, double)
        ZELK_POOL_SETTER(scale_down_threshold, threshold, double)
        ZELK_POOL_SETTER(scale_down_cooldown_secs, secs, std::uint64_t)
        ZELK_POOL_SETTER(min_connections, min, std::uint32_t)
        ZELK_POOL_SETTER(max_connections, max, std::uint32_t)
        ZELK_POOL_SETTER(scale_up_step, step, std::uint32_t)
        ZELK_POOL_SETTER(scale_down_step, step, std::uint32_t)
        .method<"is_scaling", &is_scaling>("is_scaling($self)\n--\n\nWhether a scaling pass is running.")
        .method<"get_current_pool_size", &get_current_pool_size>(
            "get_current_pool_size($self)\n--\n\nThe pool size as of the last scaling change.")
        .create();
}

PyTypeObject* create_dynamic_class() {
    // Covers the same eight fields as the pool's setters; a field added to one list alone would be
    // reachable from one class alone.
    return ClassBuilder<Dynamic>("DynamicPoolConfig")
        .doc("DynamicPoolConfig()\n--\n\nThe scaling settings of a connection pool.")
        .init<&make_dynamic>()
        .static_method<"create", &create_dynamic>("create()\n--\n\nThe default scaling settings.")
        ZELK_DYNAMIC_FIELD(enable_dynamic_scaling, bool)
        ZELK_DYNAMIC_FIELD(scale_up_threshold, double)
        ZELK_DYNAMIC_FIELD(scale_down_threshold, double)
        ZELK_DYNAMIC_FIELD(scale_down_cooldown_secs, std::uint64_t)
        ZELK_DYNAMIC_FIELD(min_connections, std::uint32_t)
        ZELK_DYNAMIC_FIELD(max_connections, std::uint32_t)
        ZELK_DYNAMIC_FIELD(scale_up_step, std::uint32_t)
        ZELK_DYNAMIC_FIELD(scale_down_step, std::uint32_t)
        .create();
}

#undef ZELK_POOL_SETTER
#undef ZELK_DYNAMIC_FIELD

}  // namespace

bool bind_database_pool(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKDatabasePool", &create_pool_class},
        {"DynamicPoolConfig", &create_dynamic_class},
        // A snapshot that status() and get_utilization_rate() already show.
        {"DatabaseMetrics",
         [] {
             return ClassBuilder<DatabaseMetrics>("DatabaseMetrics").doc("A snapshot of a pool's counters.").create();
         }},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
