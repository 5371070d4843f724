// The JSON string codec: one text as a JSON string literal and back. The
// cache manager stores every value this way and the Redis backend reads
// stored texts with it; other areas that keep single texts as JSON use it
// too.
//
// Encoding escapes the quotation mark and the reverse solidus, writes U+0008,
// U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, every other character
// below U+0020 as \u00XX (lower-case hex), and everything else (DEL and
// non-ASCII included) as itself.
//
// Decoding takes exactly one JSON string, JSON white space allowed around
// it, and is as strict as a JSON reader: a raw control character, invalid
// UTF-8, a malformed or lone-surrogate \u escape, a second value or another
// JSON type fails. Error texts are in the library's JSON error form
// ("<description> at line L column C").
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zelk::json_string {

// The JSON string literal of `text`; fails only when `text` is not UTF-8.
std::expected<std::string, std::string> encode(std::string_view text);
// The same, appended to `out` (left as it was on failure).
std::expected<void, std::string> append_encoded(std::string& out, std::string_view text);

struct DecodeError {
    enum class Kind {
        NotJson,    // not one JSON value at all
        NotString,  // one JSON value, but not a string
    };
    Kind kind;
    std::string text;
};

// The content of the one JSON string that `json` holds.
std::expected<std::string, DecodeError> decode(std::string_view json);
// The same, into `out` (which must not overlap `json`); `out` is unspecified
// on failure.
std::expected<void, DecodeError> decode_into(std::string_view json, std::string& out);

}  // namespace zelk::json_string
