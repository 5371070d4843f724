// The URL Standard's host parser, validity only: IPv6 in brackets, opaque
// hosts for non-special schemes, domains (UTS #46 through ICU, then the IPv4
// number forms when the domain ends in a number) for special ones.
#include "validation/url_validity.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace zelk::url {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex. Setting bit 0x20 folds letters to lower case, so 'F' and 'f' both give
// 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// The set for opaque hosts. "%" and bytes above 0x7F are not in it, so they pass there.
bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains are checked after percent-decoding, so a "%" still present is refused here, along with
// the control characters.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Reads the text between the brackets group by group. `piece` counts the groups filled so far, and
// `compress` is set once "::" has been met. For "1::8" the 1 makes piece 1, the second colon sets
// compress at 2 and the 8 makes 3; fewer than eight groups are fine because compress is set.
bool ipv6_ok(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Gives -1 past the end, so looking ahead needs no length test. The unsigned cast keeps a high
    // byte from being taken for -1.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

    // A leading colon is valid only as part of "::", which itself takes up one group.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Refuses a ninth group and keeps address[piece] within the array.
        if (piece == 8) return false;
        if (at(p) == ':') {
            // A second "::" would leave the number of zero groups undefined.
            if (compress) return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            p -= static_cast<std::size_t>(length);
            // The tail fills two groups, so at most six may come before it.
            if (piece > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return false;
                    }
                }
                if (at(p) == -1 || !is_digit(in[p])) return false;
                while (at(p) != -1 && is_digit(in[p])) {
                    unsigned n = static_cast<unsigned>(in[p] - '0');
                    if (!v4) {
                        v4 = n;
                    } else if (*v4 == 0) {
                        // A digit after a leading zero is refused: "0" is fine, "01" is not.
                        return false;
                    } else {
                        v4 = *v4 * 10 + n;
                    }
                    // Tested after each digit, so the number cannot grow far enough to overflow.
                    if (*v4 > 255) return false;
                    ++p;
                }
                // Two numbers share a group: 1 and then 2 give 0x0102. That is why piece advances
                // only after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end is invalid. "1::" gets past this because its second colon
            // is still unread.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Without "::" all eight groups must be written out.
    return compress || piece == 8;
}

// One IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values
// saturate; the caller only compares them with small bounds.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is no number, but "0x" alone is: nothing is left after the prefix and the
    // value stays 0. A single "0" keeps radix 10.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    for (char c : s) {
        unsigned d;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            d = static_cast<unsigned>(hex_value(c));
        } else {
            if (!is_digit(c)) return std::nullopt;
            d = static_cast<unsigned>(c - '0');
            if (d >= radix) return std::nullopt;
        }
        // The cap of 2^40 lies above the largest bound in ipv4_ok, 2^32, so a capped value still
        // fails there, and the multiplication stays far from overflowing.
        v = v < kCap ? v * radix + d : kCap;
    }
    return v;
}

// Returns views into s, which must outlive them. There is at least one part, so back() is valid
// even for empty input; "a..b" gives an empty middle part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        // One trailing dot is allowed, so "1.2.3.4." is judged by its 4.
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // "09" is not valid octal, yet it still counts as a number here. The domain then goes to
    // ipv4_ok and is refused instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last one covers all remaining bytes: "127.1" is valid, as 1
// is below 2^24.
bool ipv4_ok(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    // Four parts leave 8 bits for the last (limit 256), two leave 24, and one leaves 32. The size
    // is between 1 and 4 here, so the shift stays between 8 and 32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    return numbers.back() < limit;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" becomes "A"; an incomplete or non-hex escape such as "%4" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

const UIDNA* uts46() {
    // Nontransitional, CheckBidi and CheckJoiners on; STD3 rules, hyphen
    // checks and DNS lengths off, as the URL Standard's domain to ASCII asks.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        // On failure the null is kept for the life of the process, and domain_to_ascii then
        // rejects each domain.
        return U_FAILURE(status) ? nullptr : p;
    }();
    return idna;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    // ICU reports these conditions whatever options are set, so they are masked out of the result
    // instead.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 2 + 64, '\0');
    // The first pass uses a guessed size. If that is too small, ICU returns the needed length in n
    // and the second pass has room for it plus a terminator.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        // Cuts the zero padding off, which would otherwise be seen as forbidden characters.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Picks one of three paths: a leading bracket means IPv6 whatever the scheme, then come opaque
// hosts, then domains. An empty host is valid only when `special` is false.
bool is_valid_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']')) return false;
        return ipv6_ok(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (char c : input)
            if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
        return true;
    }
    if (input.empty()) return false;
    // Decoding can produce bytes that are not UTF-8, so the repair has to come after it and before
    // ICU.
    std::string domain = text::lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    // A domain made only of characters that the mapping drops, such as a soft hyphen, ends up
    // empty.
    if (!ascii || ascii->empty()) return false;
    // Checked on the mapped text because decoding can bring in forbidden characters: "%2F" has
    // become "/" by now.
    for (char c : *ascii)
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return false;
    if (ends_in_number(*ascii)) return ipv4_ok(*ascii);
    return true;
}

}  // namespace zelk::url
