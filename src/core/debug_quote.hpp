// The quoted debug form of a text, as error and lock reprs show it:
// "a\"b\\c\n\u{301}".
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// Appends `text` between double quotes. A double quote and a backslash get a
// backslash; tab, carriage return, line feed and NUL become \t \r \n \0;
// other non-printable characters and combining marks (Grapheme_Extend) become
// \u{hex}; everything else, single quotes and non-ASCII letters included,
// stands as it is. Bytes that are not UTF-8 are shown as U+FFFD.
void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace zelk
