// ZELKConfig and ZELKConfigManager. A manager made here has no way to load,
// so it stays empty; Python reaches loaded configuration through a manager
// handed out by the library, which shares the holder's published map.
#include "py/config.hpp"

#include "py/tree.hpp"

namespace zelk::py {

namespace {

ZELKConfig make_config() { return ZELKConfig(); }

// Both strings are mutable references so that they can be moved into the map; neither may be read
// after the call.
void set(ZELKConfig& c, std::string& key, std::string& value) { c.set(std::move(key), std::move(value)); }
// Returns a view, not a copy, so the text must be turned into a Python string before the
// configuration changes. manager_get below returns an owned string instead, which does not depend
// on the map it was read from.
std::optional<std::string_view> get(const ZELKConfig& c, std::string_view key) { return c.get_str(key); }
// This getter and get_usize have one empty answer for two cases: a key that is absent and text
// that is not a number. With " 42 " stored, get_usize gives 42; with "abc" it gives None, and
// contains tells that apart from a missing key.
std::optional<double> get_f64(const ZELKConfig& c, std::string_view key) { return c.get_f64(key); }
std::optional<std::uint64_t> get_usize(const ZELKConfig& c, std::string_view key) { return c.get_usize(key); }
bool contains(const ZELKConfig& c, std::string_view key) { return c.contains(key); }
// keys and values both follow the map's order, so position i in one list belongs to position i in
// the other, provided that no set comes between the two calls.
std::vector<std::string> keys(const ZELKConfig& c) { return c.keys(); }
std::vector<std::string> values(const ZELKConfig& c) { return c.values(); }
std::uint64_t len(const ZELKConfig& c) { return c.len(); }

ZELKConfigManager make_manager() { return ZELKConfigManager(); }

// Adding a source only records it. Neither this function nor add_environment_source touches the
// map that manager_get reads.
void add_file_source(ZELKConfigManager& m, std::string& path) { m.add_file_source(std::move(path)); }
void add_environment_source(ZELKConfigManager& m) { m.add_environment_source(); }
// Asks the manager for its current configuration on each call, so it follows whichever map is
// published at that moment and keeps none itself.
std::optional<std::string> manager_get(const ZELKConfigManager& m, std::string_view key) {
    return m.config().get(key);
}

PyTypeObject* create_config_class() {
    return ClassBuilder<ZELKConfig>("ZELKConfig")
        .doc("ZELKConfig()\n--\n\nA flat map from dotted keys to text values, with typed getters.")
        .init<&make_config>()
        .method<"set", &set, "key", "value">(
            "set($self, key, value)\n--\n\nStores the value under the key, replacing any earlier one.")
        .method<"get", &get, "key">("get($self, key)\n--\n\nThe value under the key, or None.")
        .method<"get_f64", &get_f64, "key">(
            "get_f64($self, key)\n--\n\nThe value read as a float (white space trimmed), or None.")
        .method<"get_usize", &get_usize, "key">(
            "get_usize($self, key)\n--\n\nThe value read as an unsigned integer (white space trimmed), or None.")
        .method<"contains", &contains, "key">("contains($self, key)\n--\n\nWhether the key is present.")
        .method<"keys", &keys>("keys($self)\n--\n\nEvery key, in the map's order.")
        .method<"values", &values>("values($self)\n--\n\nEvery value, in the map's order.")
        .method<"len", &len>("len($self)\n--\n\nThe number of pairs.")
        .create();
}

PyTypeObject* create_manager_class() {
    return ClassBuilder<ZELKConfigManager>("ZELKConfigManager")
        .doc("ZELKConfigManager()\n--\n\nLayered configuration from files and the environment.")
        .init<&make_manager>()
        .method<"add_file_source", &add_file_source, "path">(
            "add_file_source($self, path)\n--\n\nAppends a configuration file source.")
        .method<"add_environment_source", &add_environment_source>(
            "add_environment_source($self)\n--\n\nAppends the process environment as a source.")
        .method<"get", &manager_get, "key">(
            "get($self, key)\n--\n\nThe value under the key in the current configuration, or None.")
        .create();
}

}  // namespace

// A further class in this area needs a row in kMakers and nothing else in this function, as the
// slot array takes its length from the table. The result of add_classes is passed on, so a failed
// registration reaches the caller as false.
bool bind_config(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKConfig", &create_config_class},
        {"ZELKConfigManager", &create_manager_class},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
