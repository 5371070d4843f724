// The Redis URL parser and the password mask used for log lines. Whatever
// parses writes back (user-info percent-encoded, an IPv6 host in brackets)
// as a URL that parses to the same fields; the masked form of a URL parses
// to the same fields with "****" for the password; a refusal never quotes
// more of the input than its scheme.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "redis/redis_url.hpp"

namespace {

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string write_back(const zelk::redis::RedisUrl& u) {
    std::string out = "redis://";
    if (u.user || u.password) {
        out += percent_encode(u.user.value_or(""));
        if (u.password) out += ":" + percent_encode(*u.password);
        out += "@";
    }
    out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    out += ":" + std::to_string(u.port) + "/" + std::to_string(u.db);
    return out;
}

bool same(const zelk::redis::RedisUrl& a, const zelk::redis::RedisUrl& b) {
    return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password && a.db == b.db;
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = zelk::redis::parse_url(text);
    std::string masked = zelk::redis::mask_password(text);
    if (!url) {
        constexpr std::string_view kQuoted = "unsupported URL scheme '";
        const std::string& why = url.error();
        if (why.starts_with(kQuoted)) {
            FUZZ_CHECK(why.back() == '\'');
            for (char c : std::string_view(why).substr(kQuoted.size(), why.size() - kQuoted.size() - 1))
                FUZZ_CHECK(scheme_char(c));
        } else {
            FUZZ_CHECK(why.find('@') == std::string::npos);
        }
        return 0;
    }
    FUZZ_CHECK(!url->host.empty() && url->port != 0 && url->db >= 0);
    FUZZ_CHECK(!url->user || !url->user->empty());

    auto back = zelk::redis::parse_url(write_back(*url));
    FUZZ_CHECK(back.has_value() && same(*back, *url));

    auto hidden = zelk::redis::parse_url(masked);
    FUZZ_CHECK(hidden.has_value());
    auto expected = *url;
    if (expected.password) expected.password = "****";
    FUZZ_CHECK(same(*hidden, expected));
    if (!url->password) FUZZ_CHECK(masked == text);
    return 0;
}
