/*
 * Compares two JSON values by giving each a kind and, when the kinds agree, comparing contents,
 * with recursion into arrays and objects. The recursion goes as deep as the values nest, so depth
 * has to be bounded before the call.
 */
#include "validation/json_same.hpp"

namespace zelk {

namespace {

using value_t = nlohmann::json::value_t;

// A non-negative integer is one kind however it was built.
value_t kind(const nlohmann::json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) return value_t::number_unsigned;
    return v.type();
}

}  // namespace

bool json_same(const nlohmann::json& a, const nlohmann::json& b) {
    value_t k = kind(a);
    if (k != kind(b)) return false;
    switch (k) {
        case value_t::number_unsigned:
            // kind() lets a signed value in here only when it is not negative, so the cast keeps
            // its value; comparing as unsigned also covers numbers above the signed 64-bit
            // maximum.
            return (a.is_number_unsigned() ? a.get<std::uint64_t>() : static_cast<std::uint64_t>(a.get<std::int64_t>())) ==
                   (b.is_number_unsigned() ? b.get<std::uint64_t>() : static_cast<std::uint64_t>(b.get<std::int64_t>()));
        case value_t::number_integer:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case value_t::number_float:
            return a.get<double>() == b.get<double>();
        case value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_same(a[i], b[i])) return false;
            return true;
        }
        case value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                // Keys are unique and the sizes are equal, so finding each key of a in b is
                // enough. Key order plays no part.
                auto other = b.find(it.key());
                if (other == b.end() || !json_same(*it, *other)) return false;
            }
            return true;
        }
        default:
            // Strings, booleans and null hold no nested numbers, so the library's own comparison
            // does.
            return a == b;
    }
}

}  // namespace zelk
