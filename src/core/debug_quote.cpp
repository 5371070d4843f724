/*
 * Builds the quoted debug form in one pass over the bytes. ASCII is settled byte by byte; other
 * text is decoded with ICU and then copied, escaped or replaced by its character properties.
 */
#include "core/debug_quote.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zelk {

namespace {

bool printable(UChar32 c) {
    // The plain space is itself a space separator, so it must pass before the switch; others, such
    // as U+00A0, are escaped.
    if (c == U' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_escape(std::string& out, UChar32 c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    auto v = static_cast<std::uint32_t>(c);
    // Digits come out lowest first and are written back in reverse: 0x301 is stored as 1, 0, 3 and
    // appended as 301. The loop runs at least once, so zero would still give a digit, and eight
    // places hold any 32-bit value.
    do {
        digits[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v);
    out += "\\u{";
    while (n) out += digits[--n];
    out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    // Room for the text and both quotes; escapes may still make it grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < len) {
        // ASCII fast path.
        std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            switch (b) {
                // Here continue goes on with the while loop, skipping the control-character test
                // below.
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                case '\0': out += "\\0"; continue;
                default: break;
            }
            if (b < 0x20 || b == 0x7F) {
                append_escape(out, b);
            } else {
                out += static_cast<char>(b);
            }
            continue;
        }
        std::int32_t start = i;
        UChar32 c;
        // Moves i past the character, or past the ill-formed bytes with c negative, so the loop
        // advances either way.
        U8_NEXT(s, i, len, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            continue;
        }
        // Combining marks need their own test because printable accepts their category; left bare,
        // one would attach to the character before it.
        if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
            append_escape(out, c);
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    out += '"';
}

}  // namespace zelk
