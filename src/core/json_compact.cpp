#include "core/json_compact.hpp"

#include <nlohmann/json.hpp>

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
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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
        case T::binary: {
            // Not produced by the library; written as the array of its bytes.
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                append_integer(out, static_cast<unsigned>(b));
            }
            out.push_back(']');
            break;
        }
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
        append_escaped(out, text::lossy_utf8(text));
    }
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
        ++top.it;
    }
}

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

}  // namespace zelk
