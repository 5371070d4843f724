// Redis URLs: what parses, what is refused (never quoting a password), and
// how a password is masked for the log.
#include "redis/redis_url.hpp"

#include <gtest/gtest.h>

namespace {

using zelk::redis::mask_password;
using zelk::redis::parse_url;

TEST(RedisUrl, ParsesEveryPart) {
    struct Case {
        std::string url, host;
        int port;
        std::optional<std::string> user, password;
        std::int64_t db;
    };
    const Case cases[] = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, std::nullopt, std::nullopt, 0},
        {"redis://localhost:16379/", "localhost", 16379, std::nullopt, std::nullopt, 0},
        {"redis://h:1/15", "h", 1, std::nullopt, std::nullopt, 15},
        {"redis://:secret@h", "h", 6379, std::nullopt, "secret", 0},
        {"redis://alice:secret@h:2/3", "h", 2, "alice", "secret", 3},
        {"redis://alice@h", "h", 6379, "alice", std::nullopt, 0},
        {"redis://:@h", "h", 6379, std::nullopt, "", 0},  // an empty password is a password
        {"redis://a%40b:p%3Aq%2Fr%40@h", "h", 6379, "a@b", "p:q/r@", 0},
        {"redis://[::1]:7000/2", "::1", 7000, std::nullopt, std::nullopt, 2},
        {"redis://[fe80::1]", "fe80::1", 6379, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.url);
        ASSERT_TRUE(u) << c.url << ": " << u.error();
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->user, c.user) << c.url;
        EXPECT_EQ(u->password, c.password) << c.url;
        EXPECT_EQ(u->db, c.db) << c.url;
    }
}

TEST(RedisUrl, RefusesWithoutQuotingThePassword) {
    const char* bad[] = {
        "redis://",                        // missing host
        "redis://:pw@",                    // missing host after the user-info
        "redis://:pw@h:0",                 // port out of range
        "redis://:pw@h:65536",
        "redis://:pw@h:port",
        "redis://:pw@h:",
        "redis://:pw@h/db",                // a database that is not a number
        "redis://:pw@h/-1",
        "redis://:pw@h/1/2",               // trailing parts
        "redis://:pw@h:1x",
        "redis://:p/w@h",                  // an unescaped "/" in the password
        "redis://:pw%zz@h",
        "redis://:pw@[::1",
        "redis://:pw@[::1]x",
        "redis://:pw@a:b:c",
        "rediss://:pw@h",
        "http://:pw@h",
        "h:6379",
        "u:pw@h://x",                      // no scheme before "://": not quoted back
    };
    for (const char* url : bad) {
        auto u = parse_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_EQ(u.error().find("pw"), std::string::npos) << url << ": " << u.error();
        EXPECT_EQ(u.error().find("p/w"), std::string::npos) << url;
    }
    EXPECT_NE(parse_url("rediss://h").error().find("TLS"), std::string::npos);
    EXPECT_NE(parse_url("http://h").error().find("'http'"), std::string::npos);
}

TEST(RedisUrl, MasksThePassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"redis://:pw@h", "redis://:****@h"},
        {"redis://u:pw@h:1/2", "redis://u:****@h:1/2"},
        {"redis://u@h", "redis://u@h"},
        {"redis://h:6379", "redis://h:6379"},
        {"redis://:p@w@h", "redis://:****@h"},      // the last "@"
        {"redis://a%40b:p%3Aq@h", "redis://a%40b:****@h"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_password(in), out) << in;
}

// A text that does not parse shows its scheme and nothing after it, wherever
// the password stands in it.
TEST(RedisUrl, MasksAllOfATextThatDoesNotParse) {
    const std::pair<std::string, std::string> cases[] = {
        {"redis:/:Secret123@127.0.0.1", "redis:****"},  // one "/" dropped
        {"redis:Secret123@127.0.0.1", "redis:****"},
        {"redis:///:Secret123@h", "redis:****"},
        {"redis//:Secret123@h", "****"},                 // no ":" after the scheme
        {"redis://:Sec/ret123@h", "redis:****"},         // a raw "/" in the password
        {"redis://:Secret123@h:notaport", "redis:****"},
        {"redis://:Secret123@h/x", "redis:****"},
        {"redis://:Secret123@[::1", "redis:****"},
        {"Redis://:Secret123@h", "Redis:****"},
        {"rediss://u:Secret123@h", "rediss:****"},
        {"http://u:Secret123@h", "http:****"},
        {" redis://:Secret123@h", "****"},
        {":Secret123@h", "****"},
        {"Secret123", "****"},
        {"", "****"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_password(in), out) << in;
        EXPECT_EQ(mask_password(in).find("Secret123"), std::string::npos) << in;
    }
}

}  // namespace
