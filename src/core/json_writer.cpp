/*
 * Builds the compact text of a whole document in a single string and returns it. A loop over a
 * stack of open containers takes the place of recursion: each turn writes one value, closes one
 * container or steps to the next member. Leaves go through append_scalar, and member names take
 * the same escaping path as string values.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Ordinary bytes are copied in runs, not one at a time; `run` then skips the special byte,
        // whose escape is written below.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

template <class T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_scalar(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::string: append_json_string(out, v.get_ref<const std::string&>()); break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: append_integer(out, v.get<std::int64_t>()); break;
        case T::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
        case T::number_float: {
            double d = v.get<double>();
            // NaN and the infinities must be caught here, because json_double_text would return
            // bare words that are not JSON.
            out += std::isfinite(d) ? json_double_text(d) : std::string("null");
            break;
        }
        default: out += "null"; break;  // null, and the reader's discarded/binary kinds
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // The check lets valid text be escaped straight from the caller's bytes; only bad input goes
    // through the repaired copy.
    if (text::is_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        append_escaped_valid(out, text::lossy_utf8(s));
    }
    out += '"';
}

std::string json_compact_text(const nlohmann::json& doc) {
    std::string out;
    struct Level {
        nlohmann::json::const_iterator it;
        nlohmann::json::const_iterator end;
        bool object;
        bool first;
    };
    std::vector<Level> stack;
    // Set when a value is waiting to be written, null when the top container should resume. The
    // pointers and iterators refer into `doc`, which must not change during the walk.
    const nlohmann::json* next = &doc;
    for (;;) {
        if (next) {
            const nlohmann::json& v = *next;
            next = nullptr;
            if (v.is_object() || v.is_array()) {
                out += v.is_object() ? '{' : '[';
                stack.push_back({v.cbegin(), v.cend(), v.is_object(), true});
            } else {
                append_scalar(out, v);
            }
        }
        if (stack.empty()) return out;
        // This reference holds only until the next push, so both the comma flag and the iterator
        // are updated before the loop goes round.
        Level& top = stack.back();
        if (top.it == top.end) {
            out += top.object ? '}' : ']';
            stack.pop_back();
            // An empty stack means the root has just closed; otherwise the parent goes on with its
            // next member.
            if (stack.empty()) return out;
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        if (top.object) {
            append_json_string(out, top.it.key());
            out += ':';
        }
        next = &*top.it;
        ++top.it;
    }
}

}  // namespace zelk
