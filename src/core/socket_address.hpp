// IP socket addresses as servers take them from settings and show them in
// their lines: "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80". Only IP
// literals parse (an IPv6 address in brackets); nothing is resolved, so a
// listener binds exactly the address its settings name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace zelk {

class SocketAddress {
public:
    enum class Family : std::uint8_t { V4, V6 };

    // The parser's one description of a text that is not a socket address.
    static constexpr std::string_view kSyntaxError = "invalid socket address syntax";

    // "a.b.c.d:port" (decimal octets without leading zeros) or
    // "[v6]:port" / "[v6%scope]:port"; the port is decimal, 0-65535.
    static std::expected<SocketAddress, std::string> parse(std::string_view text);

    static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
    static SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope_id = 0);

    // From a socket API address (AF_INET or AF_INET6); other families give
    // the IPv4 unspecified address with port 0.
    static SocketAddress from_sockaddr(const sockaddr* sa);
    // Fills `out` and returns the length to pass to the socket API.
    unsigned to_sockaddr(sockaddr_storage& out) const;

    Family family() const noexcept { return family_; }
    std::uint16_t port() const noexcept { return port_; }
    std::uint32_t scope_id() const noexcept { return scope_id_; }
    // Address bytes in network order: the first 4 for IPv4, all 16 for IPv6.
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    // The address alone: dotted IPv4, or IPv6 in RFC 5952 form (zero runs
    // compressed, lower case, IPv4-mapped as "::ffff:a.b.c.d"), with "%scope"
    // when a scope id is set.
    std::string ip_text() const;
    // "ip:port", an IPv6 address in brackets.
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

private:
    Family family_ = Family::V4;
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zelk
