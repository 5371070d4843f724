// The top-level members of a JSON object read from outside (a provider's
// answer, a token's header and claims): each member's kind and scalar value,
// and for an array whether it holds only strings. Nothing below the first
// level is kept, and a text nested deeper than the caller's cap is refused
// before it is read. Outside text decides how many members there are, so
// the time taken grows with the text's length alone, and a caller that
// names the members it reads keeps nothing of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text_hash.hpp"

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

    static Member of(Kind k) {
        Member m;
        m.kind = k;
        return m;
    }

    // The value as a reader's type error names it: `string "x"`, `integer \`5\``,
    // `floating point \`1.5\``, `boolean \`true\``, `null`, `sequence`, `map`.
    std::string describe() const;
};

struct Members {
    bool is_object = false;
    Member::Kind top_kind = Member::Kind::Null;
    // In first-seen order, each name once.
    std::vector<std::pair<std::string, Member>> by_name;

    const Member* find(std::string_view name) const;
    Member* find(std::string_view name);
    // The member of that name, added empty at the end when it is new.
    Member& slot(std::string_view name);

private:
    // Answers, claims and headers have a handful of members: searching those
    // in turn costs less than hashing. Past that, names are looked up in
    // the index, so many members cost no more each than a few.
    static constexpr std::size_t kUnindexed = 8;
    // Where each name stands in `by_name`; empty while there are few.
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index_;
};

struct ReadOptions {
    // Arrays and objects open at once; a deeper text is refused unread.
    std::size_t max_depth = 0;
    // Members of the top-level object, repeats included; reading stops at
    // the first one past it.
    std::size_t max_members = std::numeric_limits<std::size_t>::max();
    // The names the caller reads: other members are checked and passed over.
    // Empty: every member is kept.
    std::span<const std::string_view> only = {};
};

struct ReadError {
    bool too_many_members = false;  // the member cap was passed
    std::string text;               // otherwise the reader's text ("... at line L column C")
};

std::expected<Members, ReadError> read_members(std::string_view text, const ReadOptions& options);

}  // namespace zelk::auth_json
