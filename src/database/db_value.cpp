/*
 * Turns raw bytes into JSON values and reads integers or text back out, returning nullopt rather
 * than converting between kinds.
 */
#include "database/db_value.hpp"

#include <limits>

#include "core/text.hpp"

namespace zelk {

DBValue db_bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    DBValue::array_t a;
    a.reserve(n);
    // Each byte becomes a number from 0 to 255: FF 00 gives [255, 0].
    for (std::size_t i = 0; i < n; ++i) a.emplace_back(static_cast<std::uint64_t>(p[i]));
    return DBValue(std::move(a));
}

DBValue db_text_or_bytes(std::string_view t) {
    if (text::is_utf8(t)) return DBValue(std::string(t));
    return db_bytes(t.data(), t.size());
}

std::optional<std::int64_t> db_value_i64(const DBValue& v) noexcept {
    // Tested first because is_number_integer also accepts unsigned values and would bypass the
    // range check: 9223372036854775808, one past the maximum, gives nullopt.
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
