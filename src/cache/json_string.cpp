#include "cache/json_string.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/char_code.hpp"
#include "core/json_error.hpp"

namespace zelk::json_string {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not one (RFC 3629: no overlong forms, no surrogates, no
// code point above U+10FFFF); `incomplete` is set when the text ends inside
// an otherwise valid sequence.
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& incomplete) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            incomplete = true;
            return 0;
        }
        const unsigned char t = b(i + k);
        if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    }
    return len;
}

// Length of the leading run of bytes that stand for themselves in a JSON
// string: printable ASCII other than the quotation mark and the reverse
// solidus. Sixteen bytes at a time where SSE2 is there, else eight.
std::size_t plain_run(std::string_view s, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    // One bit per byte of the 16 at `p` that stops the run. Compared as
    // signed bytes, a byte with its high bit set counts as below 0x20.
    const auto stops = [](const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        return static_cast<unsigned>(_mm_movemask_epi8(stop));
    };
    while (i + 16 <= s.size()) {
        if (const unsigned mask = stops(s.data() + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask)) - from;
        i += 16;
    }
    // Fewer than 16 bytes left of a text of at least 16: the last 16 bytes,
    // those already passed shifted out.
    if (i < s.size() && s.size() >= 16) {
        const std::size_t base = s.size() - 16;
        const unsigned mask = stops(s.data() + base) >> (i - base);
        return (mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : s.size()) - from;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A byte below 0x20, a quotation mark, a reverse solidus, or a byte
        // with its high bit set stops the run.
        const std::uint64_t stop = ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) |
                                   has_zero(w ^ ('\\' * kOnes)) | (w & kHigh);
        if (stop) break;
        i += 8;
    }
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
    }
    return i - from;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::uint32_t> read_hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        int h = text::hex_value(s[i + k]);
        if (h < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
}

// The common case: white space, one well-formed string, white space, decoded
// into `out`. Anything it does not take goes to the JSON reader, which
// decides and words the error.
bool decode_fast(std::string_view s, std::string& out) {
    std::size_t i = 0;
    while (i < s.size() && is_json_space(s[i])) ++i;
    if (i == s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    out.reserve(s.size() - i);
    for (;;) {
        const std::size_t run = plain_run(s, i);
        out.append(s.data() + i, run);
        i += run;
        if (i == s.size()) return false;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            break;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            bool incomplete = false;
            const std::size_t n = utf8_sequence(s, i, incomplete);
            if (n == 0) return false;
            out.append(s.data() + i, n);
            i += n;
            continue;
        }
        // An escape.
        if (i + 1 >= s.size()) return false;
        const char e = s[i + 1];
        i += 2;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = read_hex4(s, i);
                if (!cp) return false;
                i += 4;
                if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
                    auto low = read_hex4(s, i + 2);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                    i += 6;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                text::append_utf8(out, *cp);
                break;
            }
            default:
                return false;
        }
    }
    while (i < s.size() && is_json_space(s[i])) ++i;
    return i == s.size();
}

// "at line L column C" of the byte at `offset` (columns count bytes from 1).
std::string position_of(std::string_view s, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < offset && k < s.size(); ++k) {
        if (s[k] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads a whole text with the JSON reader without building a document (so
// no depth limit is needed): notes the kind of the top-level value, the
// content when it is a string, and the reader's error.
struct Probe : nlohmann::json_sax<nlohmann::json> {
    const char* kind = nullptr;  // of the top-level value
    std::string string_value;
    std::optional<std::string> error;

    bool first(const char* k) {
        if (!kind) kind = k;
        return true;
    }
    bool null() override { return first("null"); }
    bool boolean(bool) override { return first("boolean"); }
    bool number_integer(number_integer_t) override { return first("number"); }
    bool number_unsigned(number_unsigned_t) override { return first("number"); }
    bool number_float(number_float_t, const string_t&) override { return first("number"); }
    bool string(string_t& v) override {
        if (!kind) {
            kind = "string";
            string_value = std::move(v);
        }
        return true;
    }
    bool binary(binary_t&) override { return first("binary"); }
    bool start_object(std::size_t) override { return first("object"); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return first("array"); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error = json_error_text(e);
        // Errors other than syntax errors ("number overflow parsing ...")
        // come without a position.
        if (!dynamic_cast<const nlohmann::json::parse_error*>(&e)) *error += " " + position_of(text, position);
        return false;
    }

    std::string_view text;
};

}  // namespace

std::expected<void, std::string> append_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plain_run(text, i);
        out.append(text.data() + i, run);
        i += run;
        if (i == text.size()) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            bool incomplete = false;
            const std::size_t n = utf8_sequence(text, i, incomplete);
            if (n == 0) {
                out.resize(start);
                if (incomplete)
                    return std::unexpected(fmt::format("incomplete UTF-8 string; last byte: 0x{:02X}",
                                                       static_cast<unsigned char>(text.back())));
                return std::unexpected(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c));
            }
            out.append(text.data() + i, n);
            i += n;
            continue;
        }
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
        ++i;
    }
    out += '"';
    return {};
}

std::expected<std::string, std::string> encode(std::string_view text) {
    std::string out;
    auto r = append_encoded(out, text);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<void, DecodeError> decode_into(std::string_view json, std::string& out) {
    if (decode_fast(json, out)) return {};
    Probe probe;
    probe.text = json;
    const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &probe);
    if (!ok || probe.error) {
        return std::unexpected(
            DecodeError{DecodeError::Kind::NotJson, probe.error.value_or("invalid JSON " + position_of(json, 0))});
    }
    if (probe.kind && std::string_view(probe.kind) == "string") {
        out = std::move(probe.string_value);
        return {};
    }
    std::size_t start = 0;
    while (start < json.size() && is_json_space(json[start])) ++start;
    return std::unexpected(DecodeError{
        DecodeError::Kind::NotString,
        std::string("invalid type: ") + (probe.kind ? probe.kind : "nothing") + ", expected a string " +
            position_of(json, start)});
}

std::expected<std::string, DecodeError> decode(std::string_view json) {
    std::string out;
    auto r = decode_into(json, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace zelk::json_string
