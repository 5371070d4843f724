#include "core/json_compact.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/float_text.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    if (text::is_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, text::lossy_utf8(text));
    }
}

void append_compact_json(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            out += "null";
            break;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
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
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                append_compact_json(out, item);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_compact_json(out, item);
            }
            out.push_back('}');
            break;
        }
        case T::binary: {
            // Not produced by the library; written as the array of its bytes.
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out += std::to_string(static_cast<unsigned>(b));
            }
            out.push_back(']');
            break;
        }
    }
}

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

}  // namespace zelk
