// The top-level members of a JSON object read from outside (a provider's
// answer, a token's header and claims): each member's kind and scalar value,
// and for an array whether it holds only strings. Nothing below the first
// level is kept, and a text nested deeper than the caller's cap is refused
// before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::auth_json {

struct Member {
    enum class Kind { String, Integer, BigUnsigned, Float, Bool, Null, Array, Object };
    Kind kind = Kind::Null;
    std::string text;              // String: the value; Float: the number as written
    std::int64_t integer = 0;      // Integer: any integer in the signed 64-bit range
    std::uint64_t big = 0;         // BigUnsigned: an integer above that range, up to 2^64 - 1
    bool boolean = false;
    // Array: its items when every one is a string; otherwise none and
    // `first_other` describes the first item that is not.
    std::optional<std::vector<std::string>> strings;
    std::string first_other;
    std::size_t occurrences = 0;   // how often the name appeared (the last value is kept)

    // The value as a reader's type error names it: `string "x"`, `integer \`5\``,
    // `floating point \`1.5\``, `boolean \`true\``, `null`, `sequence`, `map`.
    std::string describe() const;
};

struct Members {
    bool is_object = false;
    Member::Kind top_kind = Member::Kind::Null;
    std::unordered_map<std::string, Member> by_name;

    const Member* find(const std::string& name) const;
};

// Reads `text`; the error is the reader's text ("... at line L column C").
std::expected<Members, std::string> read_members(std::string_view text, std::size_t max_depth);

}  // namespace zelk::auth_json
