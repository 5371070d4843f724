/*
 * Checks that socket addresses survive parsing, display and the operating system's own structures
 * unchanged. Accepted literals go from text to a SocketAddress, back to canonical text and through
 * the parser again. Malformed texts must each be refused with one fixed error. The last test sends
 * addresses through sockaddr_storage instead, so the family, port and IPv6 scope must come back
 * from there too.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/socket_address.hpp"

namespace zelk {
namespace {

TEST(SocketAddressTest, ParsesLiteralsAndShowsThemCanonically) {
    struct Case {
        const char* in;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"127.0.0.1:008080", "127.0.0.1:8080"},  // a port may carry leading zeros
        {"[::1]:8080", "[::1]:8080"},
        {"[::]:1", "[::]:1"},
        {"[0:0:0:0:0:0:0:1]:50051", "[::1]:50051"},
        {"[2001:DB8::0001]:80", "[2001:db8::1]:80"},
        {"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},  // first of two equal runs
        {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},  // a lone zero stays
        {"[1:2:3:4:5:6:7::]:9", "[1:2:3:4:5:6:7:0]:9"},
        {"[::1:2:3:4:5:6:7]:9", "[0:1:2:3:4:5:6:7]:9"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
        {"[::1.2.3.4]:80", "[::102:304]:80"},
        {"[1:2:3:4:5:6:1.2.3.4]:80", "[1:2:3:4:5:6:102:304]:80"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"[fe80::1%0]:80", "[fe80::1]:80"},
    };
    for (const auto& c : cases) {
        auto a = SocketAddress::parse(c.in);
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->to_string(), c.shown) << c.in;
        // Parsing the shown text again must give an equal address, so the canonical form loses
        // nothing.
        auto again = SocketAddress::parse(a->to_string());
        ASSERT_TRUE(again.has_value()) << c.shown;
        EXPECT_EQ(*again, *a) << c.shown;
    }
}

TEST(SocketAddressTest, RefusesEverythingButIpLiterals) {
    // The scope 4294967296 is 2^32, one more than a 32-bit scope id can hold.
    const char* bad[] = {
        "",
        "localhost:8080",     // no name resolution
        "::1:8080",           // IPv6 without brackets
        "[::1]",              // no port
        "127.0.0.1",          // no port
        "127.0.0.1:",         // empty port
        "127.0.0.1:80:80",    // "127.0.0.1:80" as an address
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:+80",
        "127.0.0.01:80",      // leading zero in an octet
        "127.0.0.256:80",
        "127.0.0:80",
        "127.0.0.1.1:80",
        " 127.0.0.1:80",
        "127.0.0.1:80 ",
        "[::1]:80x",
        "[1::2::3]:80",
        "[12345::]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[1:2:3:4:5:6:7:8::]:80",
        "[1.2.3.4::]:80",     // IPv4 only at the end
        "[::1%]:80",
        "[::1%4294967296]:80",
        "[::g]:80",
        "[:1]:80",
    };
    for (const char* b : bad) {
        auto a = SocketAddress::parse(b);
        EXPECT_FALSE(a.has_value()) << b;
        if (!a) {
            EXPECT_EQ(a.error(), "invalid socket address syntax") << b;
        }
    }
    // The explicit length of 13 takes in the NUL after the 12 visible characters; a plain C string
    // would end before it and parse.
    EXPECT_FALSE(SocketAddress::parse(std::string_view("127.0.0.1:80\0", 13)).has_value());
}

TEST(SocketAddressTest, RoundTripsThroughTheSocketApi) {
    for (const char* text : {"10.1.2.3:4567", "[2001:db8::42%3]:443"}) {
        auto a = SocketAddress::parse(text);
        ASSERT_TRUE(a.has_value());
        sockaddr_storage ss;
        unsigned len = a->to_sockaddr(ss);
        // The length must match the family's own structure, not the larger sockaddr_storage that
        // holds it.
        EXPECT_EQ(len, a->family() == SocketAddress::Family::V4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        auto back = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
        EXPECT_EQ(back, *a);
        EXPECT_EQ(back.to_string(), text);
    }
}

}  // namespace
}  // namespace zelk
