/*
 * Turns a Redis connection URL into its parts, or into a refusal text, and hides the password in a
 * URL meant for display. Parsing cuts off the authority first, splits it at its last "@" into
 * user-info and host, then reads what follows the authority as a database number. Masking runs the
 * parser first and builds on its result: once a URL has parsed, its last "@" is known to end the
 * user-info.
 */
#include "redis/redis_url.hpp"

#include <charconv>

#include "core/char_code.hpp"

namespace zelk::redis {

namespace {

// One pass, so a decoded "%" is not read again: "%2541" gives "%41".
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two characters must follow the "%": in "%4" the test is 2 >= 2 and refuses, while "%41"
        // passes and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
    if (s.empty()) return false;
    // from_chars accepts a leading minus for a signed type, so "-1" as a database number has to be
    // stopped here.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // A value too large for T sets `ec`, so "65536" fails for the 16-bit port instead of wrapping
    // to 0.
    return ec == std::errc() && p == s.data() + s.size();
}

// A URL scheme (a letter, then letters, digits, "+", "-", "."): only such a
// text is quoted back, so a malformed URL's user-info never is.
bool is_scheme(std::string_view s) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !letter(s[0])) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// The authority: what stands between "//" and the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::expected<RedisUrl, std::string> parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "redis://";
    if (url.starts_with("rediss://")) return std::unexpected("TLS (rediss://) is not supported");
    if (!url.starts_with(kScheme)) {
        auto colon = url.find("://");
        if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon)))
            return std::unexpected("not a Redis URL (redis://host[:port][/db])");
        return std::unexpected("unsupported URL scheme '" + std::string(url.substr(0, colon)) + "'");
    }
    std::string_view rest = url.substr(kScheme.size());
    const std::string_view authority = authority_of(rest);
    std::string_view path = rest.substr(authority.size());

    RedisUrl out;
    std::string_view hostport = authority;
    // The last "@" separates, so a raw "@" may stand in a password: "u:p@q@h" gives the user-info
    // "u:p@q" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        const auto colon = userinfo.find(':');
        // The split at ":" comes before decoding, so a "%3A" in the user name becomes a colon
        // without ending the name. With no colon the whole user-info is the user.
        auto user = percent_decode(userinfo.substr(0, colon));
        if (!user) return std::unexpected("malformed percent-escape in the user-info");
        // An empty user stays unset (":pw@h" has only a password), but an empty password is kept
        // as a set, empty string ("u:@h").
        if (!user->empty()) out.user = std::move(*user);
        if (colon != std::string_view::npos) {
            auto password = percent_decode(userinfo.substr(colon + 1));
            if (!password) return std::unexpected("malformed percent-escape in the user-info");
            out.password = std::move(*password);
        }
    }

    std::string_view port;
    if (hostport.starts_with('[')) {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::unexpected("unclosed '[' in the host");
        // For "[::1]:6380" `close` is 4, so three characters from index 1 give "::1", and `after`
        // is ":6380".
        out.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::unexpected("unexpected text after the host");
            port = after.substr(1);
            if (port.empty()) return std::unexpected("empty port");
        }
        if (out.host.empty() || out.host.find(':') == std::string::npos)
            return std::unexpected("invalid IPv6 host");
    } else {
        auto colon = hostport.rfind(':');
        out.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = hostport.substr(colon + 1);
            if (port.empty()) return std::unexpected("empty port");
        }
        // Splitting at the last ":" leaves any earlier one in the host, so an IPv6 address without
        // brackets ends here: "::1" gives the host ":".
        if (out.host.find(':') != std::string::npos) return std::unexpected("invalid host");
    }
    if (out.host.empty()) return std::unexpected("missing host");
    // A colon with nothing behind it was refused above, so an empty `port` now means none was
    // given and the default stays.
    if (!port.empty()) {
        std::uint16_t p = 0;
        if (!parse_number(port, p) || p == 0) return std::unexpected("invalid port number");
        out.port = p;
    }

    if (!path.empty()) {
        // A "?" or "#" also ends the authority, but only "/" may follow it; a lone "/" keeps
        // database 0.
        if (path[0] != '/') return std::unexpected("unexpected text after the host");
        path.remove_prefix(1);
        if (!path.empty()) {
            if (!parse_number(path, out.db)) return std::unexpected("invalid database number");
        }
    }
    return out;
}

std::string mask_password(std::string_view url) {
    // A text that does not parse may hold a password anywhere (a "/" left
    // out, a stray "@"): only its scheme is shown.
    if (!parse_url(url)) {
        const auto colon = url.find(':');
        if (colon != std::string_view::npos && is_scheme(url.substr(0, colon)))
            return std::string(url.substr(0, colon + 1)) + "****";
        return "****";
    }
    const std::size_t start = url.find("//") + 2;
    // The path of a parsed URL is at most "/" and digits, so this "@" lies in the authority, the
    // same one parse_url split at.
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const auto colon = url.substr(start, at - start).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "****";
    out += url.substr(at);
    return out;
}

}  // namespace zelk::redis
