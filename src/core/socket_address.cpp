/*
 * Converts IPv4 and IPv6 socket addresses between text, a small value type and the structures of
 * the socket API. Parsing moves one cursor over the text: a number reader serves the IPv4 and IPv6
 * readers, and a reader that finds no match puts the cursor back, so another form can be tried
 * from the same place. Parsed values hold their address bytes in network order, and the formatting
 * and socket conversions read those same bytes back.
 */
#include "core/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace zelk {

namespace {

// A cursor over the text; every reader either consumes what it read or
// leaves the position where it was.
class Cursor {
public:
    // Borrows the text, so the characters behind the view must outlive the cursor.
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const noexcept { return i_ == s_.size(); }
    std::size_t pos() const noexcept { return i_; }
    void reset(std::size_t p) noexcept { i_ = p; }

    // Takes nothing at the end of the text, so callers can chain takes with && and need no
    // separate length check.
    bool take(char c) noexcept {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // A number in `radix`: at least one digit, at most `max_digits` when
    // given, no overflow of `max`, and no leading zero unless allowed.
    std::optional<std::uint64_t> number(unsigned radix, std::size_t max_digits, std::uint64_t max,
                                        bool allow_zero_prefix) noexcept {
        std::size_t start = i_;
        std::uint64_t v = 0;
        std::size_t digits = 0;
        bool leading_zero = i_ < s_.size() && s_[i_] == '0';
        while (i_ < s_.size()) {
            int d = digit(s_[i_], radix);
            if (d < 0) break;
            ++i_;
            v = v * radix + static_cast<unsigned>(d);
            ++digits;
            // Testing after each digit keeps v from wrapping: it enters a step no larger than max,
            // and the largest max used here, 0xFFFFFFFF, times 10 fits easily in 64 bits. One
            // digit too many fails the whole number instead of ending it, so "12345" is not read
            // as the group 1234 followed by a 5.
            if (v > max || (max_digits && digits > max_digits)) {
                i_ = start;
                return std::nullopt;
            }
        }
        // A lone "0" is one digit and passes; "01" has a zero prefix and is refused unless the
        // caller allows it.
        if (digits == 0 || (!allow_zero_prefix && leading_zero && digits > 1)) {
            i_ = start;
            return std::nullopt;
        }
        return v;
    }

private:
    // Letters of either case count from 10, and the radix test then turns away values that are too
    // large: 'a' is a digit in radix 16 but not in radix 10.
    static int digit(char c, unsigned radix) noexcept {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// All four octets or nothing: a failure after "1.2." puts the cursor back before the 1, so
// read_groups can try the same characters as hex.
std::optional<std::array<std::uint8_t, 4>> read_v4(Cursor& c) {
    std::size_t start = c.pos();
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !c.take('.')) {
            c.reset(start);
            return std::nullopt;
        }
        auto n = c.number(10, 3, 255, false);
        if (!n) {
            c.reset(start);
            return std::nullopt;
        }
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
    }
    return out;
}

// Colon-separated groups into `groups[0..limit)`, with an optional trailing
// embedded IPv4 address (which takes two groups). Returns how many groups
// were read and whether the last two came from an IPv4 address.
std::pair<std::size_t, bool> read_groups(Cursor& c, std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
        if (i + 1 < limit) {
            std::size_t at = c.pos();
            if (i == 0 || c.take(':')) {
                if (auto v4 = read_v4(c)) {
                    groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
                    groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
                    return {i + 2, true};
                }
            }
            // read_v4 restores only its own characters. This also gives back the colon taken
            // before it, which the hex attempt below takes again.
            c.reset(at);
        }
        std::size_t at = c.pos();
        if (i > 0 && !c.take(':')) return {i, false};
        auto g = c.number(16, 4, 0xFFFF, true);
        if (!g) {
            // Gives back the colon too: in "1::2" no digits follow the first colon, and read_v6
            // must still find both colons.
            c.reset(at);
            return {i, false};
        }
        groups[i] = static_cast<std::uint16_t>(*g);
    }
    return {limit, false};
}

// Reads the groups before "::" into head and those after it into tail, then moves the tail to the
// right end of head. The groups in between keep their initial zeros.
std::optional<std::array<std::uint16_t, 8>> read_v6(Cursor& c) {
    std::size_t start = c.pos();
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_v4] = read_groups(c, head.data(), 8);
    if (head_size == 8) return head;
    // An embedded IPv4 address only ends an address; "::" must follow here.
    if (head_v4 || !c.take(':') || !c.take(':')) {
        c.reset(start);
        return std::nullopt;
    }
    // "::" stands for at least one zero group.
    std::array<std::uint16_t, 7> tail{};
    // The limit reserves one group for "::" itself: after "1:2" the tail may hold 8 - 3 = 5
    // groups. An empty tail is accepted, so "::" alone gives eight zero groups.
    auto [tail_size, tail_v4] = read_groups(c, tail.data(), 8 - (head_size + 1));
    (void)tail_v4;
    // For "fe80::1" tail_size is 1, so the 1 lands in head[7], the last group.
    for (std::size_t k = 0; k < tail_size; ++k) head[8 - tail_size + k] = tail[k];
    return head;
}

// The high byte goes first whatever the host's byte order: group 0xfe80 becomes the bytes 0xfe,
// 0x80.
std::array<std::uint8_t, 16> v6_bytes(const std::array<std::uint16_t, 8>& g) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xFF);
    }
    return b;
}

std::string v4_text(const std::uint8_t* b) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(b[i]);
    }
    return s;
}

// Skips leading zero digits but writes the last digit whatever it is: 0x0db8 gives "db8" and 0
// gives "0".
void append_hex(std::string& s, std::uint16_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xF;
        if (d || started || shift == 0) {
            s += kHex[d];
            started = true;
        }
    }
}

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
    Cursor c(text);
    if (auto v4 = read_v4(c)) {
        if (c.take(':')) {
            // A digit limit of 0 means no limit, so "00080" is port 80 and only the value is
            // bounded. done() refuses trailing text, as in "80x".
            if (auto port = c.number(10, 0, 0xFFFF, true); port && c.done()) {
                return SocketAddress::v4(*v4, static_cast<std::uint16_t>(*port));
            }
        }
        return std::unexpected(std::string(kSyntaxError));
    }
    if (c.take('[')) {
        if (auto v6 = read_v6(c)) {
            // A missing scope and "%0" both leave 0, so the two texts parse to equal values.
            std::uint32_t scope = 0;
            bool ok = true;
            if (c.take('%')) {
                auto s = c.number(10, 0, 0xFFFFFFFFu, true);
                ok = s.has_value();
                if (s) scope = static_cast<std::uint32_t>(*s);
            }
            if (ok && c.take(']') && c.take(':')) {
                if (auto port = c.number(10, 0, 0xFFFF, true); port && c.done()) {
                    return SocketAddress::v6(v6_bytes(*v6), static_cast<std::uint16_t>(*port), scope);
                }
            }
        }
    }
    return std::unexpected(std::string(kSyntaxError));
}

// The other twelve bytes and the scope id keep their zeros. The defaulted comparison covers them
// too, so equal IPv4 addresses compare equal.
SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    SocketAddress a;
    a.family_ = Family::V4;
    a.port_ = port;
    std::memcpy(a.bytes_.data(), octets.data(), 4);
    return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope_id) {
    SocketAddress a;
    a.family_ = Family::V6;
    a.port_ = port;
    a.scope_id_ = scope_id;
    a.bytes_ = bytes;
    return a;
}

// The pointer must lead to the full structure of its family, because that many bytes are copied.
// Null gives the default value, and IPv6 flow information is not kept.
SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa) {
    if (sa && sa->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &in.sin_addr, 4);
        return v4(b, ntohs(in.sin_port));
    }
    if (sa && sa->sa_family == AF_INET6) {
        sockaddr_in6 in;
        std::memcpy(&in, sa, sizeof in);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &in.sin6_addr, 16);
        return v6(b, ntohs(in.sin6_port), in.sin6_scope_id);
    }
    return SocketAddress();
}

// Clears the whole storage so that nothing from an earlier use remains past the structure written.
// Only the port changes byte order, as the address bytes are already in network order.
unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family_ == Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port_);
        std::memcpy(&in.sin_addr, bytes_.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port_);
    in.sin6_scope_id = scope_id_;
    std::memcpy(&in.sin6_addr, bytes_.data(), 16);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
}

std::string SocketAddress::ip_text() const {
    if (family_ == Family::V4) return v4_text(bytes_.data());
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i)
        g[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    std::string s;
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (mapped) {
        s = "::ffff:" + v4_text(bytes_.data() + 12);
    } else {
        // The first longest run of zero groups, when it spans two or more.
        std::size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            if (g[i] == 0) {
                if (cur_len == 0) cur_start = i;
                // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1
                // gives start 2 and length 2, printed as "2001:db8::1:0:0:1".
                if (++cur_len > best_len) {
                    best_len = cur_len;
                    best_start = cur_start;
                }
            } else {
                cur_len = 0;
            }
        }
        auto part = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                if (i > from) s += ':';
                append_hex(s, g[i]);
            }
        };
        // part writes nothing for an empty range, so a run at either end needs no special case and
        // eight zero groups give "::".
        if (best_len > 1) {
            part(0, best_start);
            s += "::";
            part(best_start + best_len, 8);
        } else {
            part(0, 8);
        }
    }
    if (scope_id_ != 0) s += '%' + std::to_string(scope_id_);
    return s;
}

std::string SocketAddress::to_string() const {
    std::string port = std::to_string(port_);
    if (family_ == Family::V4) return ip_text() + ':' + port;
    // The brackets keep the port's colon apart from those of the address, and parse requires them.
    return '[' + ip_text() + "]:" + port;
}

}  // namespace zelk
