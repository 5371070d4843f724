// A flat map from dotted keys to text values with typed getters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text_hash.hpp"

namespace zelk {

// Lets the map be searched with a string_view without building a string.
using ConfigKeyHash = TextHash;

class ZELKConfig {
public:
    using Map = std::unordered_map<std::string, std::string, ConfigKeyHash, std::equal_to<>>;

    ZELKConfig();
    explicit ZELKConfig(Map pairs);

    // Inserts the pair, replacing any value under the key.
    void set(std::string key, std::string value);

    // The stored value, unchanged. Keys are matched exactly.
    std::optional<std::string> get(std::string_view key) const;
    // The stored value without a copy; valid while this object is unchanged.
    std::optional<std::string_view> get_str(std::string_view key) const;

    // Typed reads of the stored value; an unparsable value is none.
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<double> get_f64(std::string_view key) const;
    std::optional<std::uint64_t> get_usize(std::string_view key) const;

    bool contains(std::string_view key) const;
    // Keys and values in the map's own order (the same for both).
    std::vector<std::string> keys() const;
    std::vector<std::string> values() const;
    std::size_t len() const noexcept { return map_->size(); }

    const Map& map() const noexcept { return *map_; }

private:
    // Copies share one immutable map; `set` clones it first when another
    // copy still holds it, so handing out a manager's configuration is a
    // pointer copy however large the map is.
    std::shared_ptr<const Map> map_;
};

}  // namespace zelk
