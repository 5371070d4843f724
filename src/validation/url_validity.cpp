#include "validation/url_validity.hpp"

#include <string>

namespace zelk::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere (the parser never sees them).
std::string preprocess(std::string_view in) {
    std::size_t b = 0, e = in.size();
    while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        char c = in[i];
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Authority and host states: `s` starts right after the slashes.
bool authority_ok(std::string_view s, bool special) {
    std::string_view terminators = special ? "/?#\\" : "/?#";
    std::string_view auth = s.substr(0, s.find_first_of(terminators));
    std::size_t at = auth.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? auth : auth.substr(at + 1);
    if (at != std::string_view::npos && host_port.empty()) return false;

    // The first ':' outside brackets ends the host.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        char c = host_port[i];
        if (c == ':' && !in_brackets) {
            colon = i;
            break;
        }
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
    }
    if (colon == std::string_view::npos) {
        if (host_port.empty()) return !special;
        return is_valid_host(host_port, special);
    }
    std::string_view host = host_port.substr(0, colon);
    if (host.empty() || !is_valid_host(host, special)) return false;
    std::string_view port = host_port.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// File state without a base: a host follows only two slashes (either kind),
// and a drive letter in the host position is really the path.
bool file_ok(std::string_view rest) {
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return true;
    std::string_view after = rest.substr(2);
    std::string_view host = after.substr(0, after.find_first_of("/\\?#"));
    if (host.empty() || is_windows_drive_letter(host)) return true;
    return is_valid_host(host, true);
}

}  // namespace

bool is_valid_absolute_url(std::string_view input) {
    std::string s = preprocess(input);
    if (s.empty() || !is_alpha(s[0])) return false;
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i == s.size() || s[i] != ':') return false;  // no scheme and no base URL

    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme.push_back(static_cast<char>(s[k] | (is_alpha(s[k]) ? 0x20 : 0)));
    std::string_view rest = std::string_view(s).substr(i + 1);

    if (scheme == "file") return file_ok(rest);
    if (is_special(scheme)) {
        std::size_t k = 0;
        while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
        return authority_ok(rest.substr(k), true);
    }
    if (rest.starts_with("//")) return authority_ok(rest.substr(2), false);
    return true;  // path or opaque path: never fails
}

}  // namespace zelk::url
