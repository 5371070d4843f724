#include "database/db_value.hpp"

#include <limits>

namespace zelk {

std::optional<std::int64_t> db_value_i64(const DBValue& v) noexcept {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> db_value_text(const DBValue& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace zelk
