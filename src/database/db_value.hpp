// The one value type of the database area: column values and statement
// parameters are nlohmann::json values, with these rules on top of the
// library's defaults:
//  - every integer from 0 up is held unsigned, negative ones signed
//    (build integers through db_int; nlohmann keeps json(int64_t{5}) signed);
//  - the signed 64-bit reading refuses floats, even 3.0, and unsigned values
//    above INT64_MAX (nlohmann's get<int64_t>() truncates and wraps);
//  - the text reading takes strings only;
//  - objects iterate their keys in byte order (nlohmann's std::map).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

using DBValue = nlohmann::json;
using DBParams = std::vector<DBValue>;

inline DBValue db_int(std::int64_t v) {
    return v >= 0 ? DBValue(static_cast<std::uint64_t>(v)) : DBValue(v);
}

// An array of the byte values (0 to 255), in order: how the drivers give
// binary data, and text that is not UTF-8.
DBValue db_bytes(const void* data, std::size_t n);
// A string when `t` is UTF-8, else its bytes.
DBValue db_text_or_bytes(std::string_view t);

std::optional<std::int64_t> db_value_i64(const DBValue& v) noexcept;
std::optional<std::string> db_value_text(const DBValue& v);

// The reading of a column value as a requested type (ZELKDBRow::get).
template <class T>
struct DBRead;
template <>
struct DBRead<std::int64_t> {
    static std::optional<std::int64_t> from(const DBValue& v) noexcept { return db_value_i64(v); }
};
template <>
struct DBRead<std::string> {
    static std::optional<std::string> from(const DBValue& v) { return db_value_text(v); }
};

}  // namespace zelk
