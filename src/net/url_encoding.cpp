/*
 * Escapes bytes for URLs and form bodies by appending to a string the caller owns, whatever it
 * already holds. The two encoders differ only in the characters they leave alone and in how they
 * treat a space; the rest goes through one shared escape.
 */
#include "net/url_encoding.hpp"

namespace zelk::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escaped(std::string& out, unsigned char c) {
    out.push_back('%');
    // The high four bits come first: 0xE9 splits into 14 and 9 and is written as "%E9". The byte
    // must be unsigned, since a negative char would index outside the table.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
}

void append_form_encoded(std::string& out, std::string_view value) {
    for (unsigned char c : value) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_escaped(out, c);
        }
    }
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view value) {
    for (unsigned char c : value) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            append_escaped(out, c);
        }
    }
}

std::string percent_encode(std::string_view value) {
    std::string out;
    // A lower bound only: an escaped byte takes three characters, so the string may still grow.
    out.reserve(value.size());
    append_percent_encoded(out, value);
    return out;
}

void append_form_field(std::string& out, std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
}

std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    for (const auto& [name, value] : fields) append_form_field(out, name, value);
    return out;
}

}  // namespace zelk::net
