// The database configuration: factories under a scoped environment, URLs,
// and the debug form that never shows the password.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/database_config.hpp"
#include "scoped_env.hpp"

namespace {

using zelk::DatabaseType;
using zelk::SslMode;
using zelk::ZELKDatabaseConfig;
using zelk::test::ScopedEnv;

// The variables that the server factories read. Tests that expect defaults must unset them first,
// because the shell running the tests may have them set.
const char* const kVars[] = {"ZELK_DB_HOST", "ZELK_DB_PORT", "ZELK_DB_NAME", "ZELK_DB_USER", "ZELK_DB_PASSWORD"};

void clear_all(ScopedEnv& env) {
    // nullopt removes the variable, which differs from setting it to an empty string: an empty
    // value would be taken as it is.
    for (const char* v : kVars) env.set(v, std::nullopt);
}

// Checks the fields that no variable changes. The defaults fit the two server factories; SQLite
// passes its own pair, one idle connection and no SSL.
void expect_fixed_fields(const ZELKDatabaseConfig& c, std::uint32_t min_idle = 2, SslMode ssl = SslMode::Prefer) {
    EXPECT_EQ(c.max_connections, 10u);
    EXPECT_EQ(c.min_idle_connections, min_idle);
    EXPECT_EQ(c.connection_timeout_secs, 30u);
    EXPECT_EQ(c.idle_timeout_secs, 600u);
    EXPECT_EQ(c.max_lifetime_secs, 3600u);
    EXPECT_EQ(c.ssl_mode, ssl);
    EXPECT_EQ(c.statement_cache_size, 100u);
}

// Both factories share their fallbacks except for the engine and its port, 5432 or 3306.
TEST(DatabaseConfig, FactoriesWithoutVariablesGiveTheDefaults) {
    ScopedEnv env;
    clear_all(env);
    struct Case {
        ZELKDatabaseConfig c;
        DatabaseType type;
        std::uint16_t port;
    } cases[] = {{ZELKDatabaseConfig::postgres(), DatabaseType::Postgres, 5432},
                 {ZELKDatabaseConfig::mysql(), DatabaseType::MySQL, 3306}};
    for (const auto& k : cases) {
        EXPECT_EQ(k.c.database_type, k.type);
        EXPECT_EQ(k.c.host, "localhost");
        EXPECT_EQ(k.c.port, k.port);
        EXPECT_EQ(k.c.database, "zelk");
        EXPECT_EQ(k.c.username, "zelk");
        EXPECT_EQ(k.c.password, "");
        expect_fixed_fields(k.c);
    }
}

// Being set is what counts, not having content: an empty host replaces localhost, and the spaces
// around the user name are kept. The port is the exception, since it is parsed, so +5433 becomes
// 5433.
TEST(DatabaseConfig, SetVariablesAreTakenUnchangedEvenWhenEmpty) {
    ScopedEnv env;
    env.set("ZELK_DB_HOST", "");
    env.set("ZELK_DB_NAME", "");
    env.set("ZELK_DB_USER", " spaced user ");
    env.set("ZELK_DB_PASSWORD", "p@ss:/%w");
    env.set("ZELK_DB_PORT", "+5433");
    for (const auto& c : {ZELKDatabaseConfig::postgres(), ZELKDatabaseConfig::mysql()}) {
        EXPECT_EQ(c.host, "");
        EXPECT_EQ(c.database, "");
        EXPECT_EQ(c.username, " spaced user ");
        EXPECT_EQ(c.password, "p@ss:/%w");
        EXPECT_EQ(c.port, 5433);
        expect_fixed_fields(c);
    }
}

// A value with invalid UTF-8 is ignored as a whole and not cut at the bad byte: the port text
// starts with 54, yet the result is the default 5432.
TEST(DatabaseConfig, VariablesThatAreNotUtf8CountAsAbsent) {
    ScopedEnv env;
    env.set("ZELK_DB_HOST", "h\xff");
    env.set("ZELK_DB_NAME", "\xc3");
    env.set("ZELK_DB_USER", "u\xfe");
    env.set("ZELK_DB_PASSWORD", "\x80");
    env.set("ZELK_DB_PORT", "54\xff");
    auto c = ZELKDatabaseConfig::postgres();
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.database, "zelk");
    EXPECT_EQ(c.username, "zelk");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.port, 5432);
}

// A port is an optional single plus sign followed by decimal digits, with a value from 0 to 65535.
// Leading zeros are fine, so 007 is 7, but 65536 is one too many. Spaces, a minus sign even before
// 0, and an empty text give the default.
TEST(DatabaseConfig, PortGrammar) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;  // none: the factory's default
    } cases[] = {
        {"5433", 5433}, {"+5433", 5433}, {"0", 0}, {"65535", 65535}, {"007", 7},
        {"65536", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
        {"-0", std::nullopt}, {" 5433", std::nullopt}, {"5433 ", std::nullopt}, {"54 33", std::nullopt},
        {"abc", std::nullopt}, {"0x10", std::nullopt}, {"5433.0", std::nullopt}, {"++1", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    ScopedEnv env;
    for (const auto& k : cases) {
        env.set("ZELK_DB_PORT", k.text);
        // Both factories run on the same text, so a rejected one must fall back to each engine's
        // own port and not to a shared number.
        EXPECT_EQ(ZELKDatabaseConfig::postgres().port, k.port.value_or(5432)) << "'" << k.text << "'";
        EXPECT_EQ(ZELKDatabaseConfig::mysql().port, k.port.value_or(3306)) << "'" << k.text << "'";
    }
}

// The variables are set on purpose to values that would show up in the result if this factory read
// them.
TEST(DatabaseConfig, SqliteReadsNothing) {
    ScopedEnv env;
    env.set("ZELK_DB_HOST", "elsewhere");
    env.set("ZELK_DB_NAME", "file.db");
    env.set("ZELK_DB_PORT", "1");
    auto c = ZELKDatabaseConfig::create_sqlite();
    EXPECT_EQ(c.database_type, DatabaseType::SQLite);
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.database, ":memory:");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.password, "");
    expect_fixed_fields(c, 1, SslMode::Disable);
    EXPECT_EQ(c.connection_string(), ":memory:");
}

// Starts from the SQLite factory because it ignores the environment, then fills in the parts by
// hand. The same values go through each engine: SQLite gives just the database name, and Redis
// leaves the database out.
TEST(DatabaseConfig, ConnectionStringPerEngine) {
    ZELKDatabaseConfig c = ZELKDatabaseConfig::create_sqlite();
    c.host = "db";
    c.port = 1234;
    c.database = "app";
    c.username = "u@x";
    c.password = "p:/w";
    struct Case {
        DatabaseType type;
        const char* url;
    } cases[] = {
        {DatabaseType::Postgres, "postgresql://u@x:p:/w@db:1234/app"},
        {DatabaseType::MySQL, "mysql://u@x:p:/w@db:1234/app"},
        {DatabaseType::SQLite, "app"},
        {DatabaseType::MongoDB, "mongodb://u@x:p:/w@db:1234/app"},
        {DatabaseType::Redis, "redis://u@x:p:/w@db:1234"},
    };
    for (const auto& k : cases) {
        c.database_type = k.type;
        EXPECT_EQ(c.connection_string(), k.url);
    }
    c.database_type = DatabaseType::Postgres;
    // An empty password still leaves its colon in the URL.
    c.password = "";
    EXPECT_EQ(c.connection_string(), "postgresql://u@x:@db:1234/app");
}

// Looks for the mask as well as for the missing secret, so the test also fails if the password
// field vanishes from the output.
TEST(DatabaseConfig, DebugFormHidesThePassword) {
    auto c = ZELKDatabaseConfig::create_sqlite();
    c.password = "s3cret-value";
    std::string d = c.debug();
    EXPECT_EQ(d.find("s3cret-value"), std::string::npos) << d;
    EXPECT_NE(d.find("password: \"****\""), std::string::npos) << d;
    EXPECT_NE(d.find("database_type: SQLite"), std::string::npos) << d;
    EXPECT_NE(d.find("ssl_mode: Disable"), std::string::npos) << d;
}

// A changed copy must leave the original as it was, so a caller can adapt a configuration without
// affecting its source.
TEST(DatabaseConfig, CopiesAreIndependent) {
    auto a = ZELKDatabaseConfig::create_sqlite();
    auto b = a;
    b.database = "other.db";
    b.password = "x";
    EXPECT_EQ(a.database, ":memory:");
    EXPECT_EQ(a.password, "");
}

}  // namespace
