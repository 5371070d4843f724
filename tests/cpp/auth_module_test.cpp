// The auth module over the memory cache, and its Redis branch where no
// server is needed (addresses that do not parse, a closed port).
#include "auth/auth_module.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cache/backends/memory_backend.hpp"
#include "services_env.hpp"

namespace zelk {
namespace {

// Leaves every field but the secret at its default, so a test shows only the settings it depends
// on. The memory cache expected below, for one, comes from such a default.
ZELKAuthConfig config_with(std::string secret) {
    ZELKAuthConfig c;
    c.jwt_secret = std::move(secret);
    return c;
}

TEST(AuthModule, HoldsItsPartsAndChecksTokensWithItsSecret) {
    // Each setting gets its own recognisable value, 120 for tokens and 77 for sessions, so that a
    // mix-up between the two would show.
    auto config = config_with("module secret");
    config.jwt_expiry_secs = 120;
    config.session_timeout_secs = 77;
    config.oauth_providers = {"github", "google"};
    config.enable_api_keys = false;
    auto m = ZELKAuthModule::create(config);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->config().jwt_secret, "module secret");
    EXPECT_EQ(m->config().oauth_providers, config.oauth_providers);
    EXPECT_FALSE(m->config().enable_api_keys);
    EXPECT_EQ(m->jwt_manager().get_token_expiry(), 120u);
    EXPECT_EQ(m->session_manager().get_timeout(), 77u);
    auto roles = m->permission_manager().list_roles();
    std::vector<std::string> ids;
    for (const auto& r : roles) ids.push_back(r.id);
    // Sorted first so that the comparison does not depend on the order in which the roles are
    // listed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"admin", "user"}));
    // The pointer has the type of the cache interface; the cast is non-null only if the object
    // behind it is the memory cache.
    EXPECT_NE(dynamic_cast<ZELKMemoryCache*>(m->oauth_cache().get()), nullptr);
    // The registry starts empty whatever the configuration names.
    EXPECT_TRUE(m->oauth_manager().list_providers().empty());
    EXPECT_EQ(m->revocation_list().get_revoked_count(), 0u);

    auto token = m->generate_test_token("alice", {"admin"}, {"users:read"});
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_TRUE(m->validate_jwt_token(*token));
    // Another module of the same secret accepts it, even switched off.
    auto disabled = config_with("module secret");
    // `enabled` does not affect checking a token: the shared secret alone decides, as the module
    // with another secret shows.
    disabled.enabled = false;
    auto same = ZELKAuthModule::create(disabled);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->validate_jwt_token(*token));
    auto other = ZELKAuthModule::create(config_with("other secret"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->validate_jwt_token(*token));

    std::string altered = *token;
    const auto dot = altered.find('.');
    // Changes the second character of the payload, picking 'B' if it was already 'A' so that the
    // text always differs. The signature covers the payload and no longer matches.
    altered[dot + 2] = altered[dot + 2] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {altered, std::string(), std::string("a.b"), std::string("not a token")})
        EXPECT_FALSE(m->validate_jwt_token(bad)) << bad;
}

// The Redis cache's own texts, wrapped; no password of the URL in them.
TEST(AuthModule, RedisFailuresAreWrappedWithoutThePassword) {
    redis::ConnectPolicy quick;
    quick.retries = 1;
    // A sleep that does nothing keeps the retry against the closed port from slowing the test.
    quick.sleep = [](std::chrono::milliseconds) {};
    const std::string closed = "redis://:hunter2@127.0.0.1:" + std::to_string(testing::services::closed_port());
    // The first address parses and fails on connecting; the other three fail while being parsed,
    // hence "client error" in place of "connection error". In the last one the password stands
    // where the scheme should be, so a message quoting the scheme would give it away.
    const std::pair<std::string, std::string> cases[] = {
        {closed, "Redis error: Failed to create Redis cache for OAuth: Redis connection error: Connection refused"},
        {"redis://:hunter2@127.0.0.1:port",
         "Redis error: Failed to create Redis cache for OAuth: Redis client error: invalid port number"},
        {"rediss://:hunter2@127.0.0.1",
         "Redis error: Failed to create Redis cache for OAuth: Redis client error: TLS (rediss://) is not supported"},
        {"hunter2:x@h://", "Redis error: Failed to create Redis cache for OAuth: Redis client error: not a Redis URL "
                           "(redis://host[:port][/db])"},
    };
    for (const auto& [url, expected] : cases) {
        auto config = config_with("s");
        config.oauth_cache_backend_type = OAuthCacheKind::Redis;
        config.oauth_cache_redis_url = url;
        auto m = ZELKAuthModule::create(config, quick);
        ASSERT_FALSE(m) << url;
        // Failures of both sorts, parsing and connecting, carry the same kind, so callers can tell
        // them apart only by the text.
        EXPECT_EQ(m.error().kind(), ZELKError::Kind::RedisError);
        EXPECT_EQ(m.error().display(), expected);
        // Repeats what the exact comparison implies, and still guards the password if the expected
        // texts are changed later.
        EXPECT_EQ(m.error().display().find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace zelk
