/*
 * Serializes a parsed JSON value by appending to a caller's string, which keeps what it already
 * holds. The main loop opens and closes containers and places commas and keys, while each leaf
 * goes to append_scalar, which picks the text by stored type. Keys and string values share one
 * path that repairs bad UTF-8 before escaping. Byte arrays have their own writer, which fills a
 * buffer sized for the worst case and then trims it.
 */
#include "core/json_compact.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall under the
        // control character test.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the clean stretch before the special byte in one go. For a"b the quote at index 1
        // flushes "a", run becomes 2, and the append after the loop writes "b".
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Everything but arrays and objects.
void append_scalar(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    // Signed and unsigned integers stay apart because a stored unsigned value can exceed the
    // signed 64-bit maximum. An array or object passed here would come out as null, so the caller
    // must filter them.
    switch (v.type()) {
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            append_integer(out, v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            append_integer(out, v.get<std::uint64_t>());
            break;
        case T::number_float: {
            double d = v.get<double>();
            // JSON has no form for NaN or infinity.
            out += std::isfinite(d) ? json_double_text(d) : "null";
            break;
        }
        case T::string:
            append_json_string(out, v.get_ref<const std::string&>());
            break;
        case T::binary:
            // Not produced by the library; written as the array of its bytes.
            append_json_byte_array(out, v.get_binary());
            break;
        default:  // null, discarded
            out += "null";
            break;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    if (text::is_utf8(text)) {
        append_escaped(out, text);
    } else {
        // Repair comes before escaping, so the escaper can copy bytes from 0x80 up without looking
        // at them.
        append_escaped(out, text::lossy_utf8(text));
    }
}

void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    // Each byte's digits (up to three) and their count, looked up instead of
    // formatted: payloads are written a byte at a time.
    static constexpr auto kDecimal = [] {
        std::array<std::array<char, 4>, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            unsigned n = b >= 100 ? 3 : b >= 10 ? 2 : 1;
            // Fills the digits from the last to the first: 42 has n = 2, so '2' goes to slot 1 and
            // '4' to slot 0. Slot 3 then holds the count 2.
            for (unsigned i = 0, v = b; i < n; ++i, v /= 10) t[b][n - 1 - i] = static_cast<char>('0' + v % 10);
            t[b][3] = static_cast<char>(n);
        }
        return t;
    }();
    std::size_t at = out.size();
    // The worst case per byte is three digits and a comma, plus the two brackets. For the bytes 0
    // and 255 that is 10 characters, of which "[0,255]" uses 7.
    out.resize(at + 2 + bytes.size() * 4);
    char* p = out.data() + at;
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto& d = kDecimal[bytes[i]];
        *p = ',';
        // The comma is stored every time but stepped over only from the second element on, so the
        // first digit overwrites it at the start. Likewise three digit slots are copied whatever
        // the count; p moves on by the real count, and the surplus is overwritten or cut off by
        // the last resize.
        p += i != 0;
        p[0] = d[0];
        p[1] = d[1];
        p[2] = d[2];
        p += d[3];
    }
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_compact_json(std::string& out, const nlohmann::json& value) {
    // An explicit stack instead of recursion, so any depth is safe.
    struct Level {
        nlohmann::json::const_iterator it;
        nlohmann::json::const_iterator end;
        bool object;
        bool first;
    };
    std::vector<Level> stack;
    // The value to write now; null means carry on with the container on top of the stack.
    const nlohmann::json* next = &value;
    for (;;) {
        if (next) {
            const nlohmann::json& v = *next;
            next = nullptr;
            if (v.is_object() || v.is_array()) {
                out.push_back(v.is_object() ? '{' : '[');
                stack.push_back({v.cbegin(), v.cend(), v.is_object(), true});
            } else {
                append_scalar(out, v);
            }
        }
        if (stack.empty()) return;
        Level& top = stack.back();
        if (top.it == top.end) {
            out.push_back(top.object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        if (top.object) {
            append_json_string(out, top.it.key());
            out.push_back(':');
        }
        next = &*top.it;
        // Advance before the child is handled: opening it pushes a Level, which may reallocate the
        // stack and leave `top` dangling. `next` points into the document, not the stack, so it
        // stays valid.
        ++top.it;
    }
}

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

}  // namespace zelk
