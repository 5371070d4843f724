// The auth module's Redis cache against the redis-server of scripts/services.
#include <gtest/gtest.h>

#include "auth/auth_module.hpp"
#include "cache/backends/redis_backend.hpp"
#include "redis_test_db.hpp"

namespace zelk {
namespace {

TEST(AuthModuleRedis, ConnectsItsOAuthCacheAndReportsARefusal) {
    testing::RedisTestDb db;
    db.open();
    ASSERT_TRUE(db.ready());
    ZELKAuthConfig config;
    config.jwt_secret = "s";
    config.oauth_cache_backend_type = OAuthCacheKind::Redis;
    config.oauth_cache_redis_url = db.url();
    auto m = ZELKAuthModule::create(config);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_NE(dynamic_cast<ZELKRedisCache*>(m->oauth_cache().get()), nullptr);
    EXPECT_EQ(db.other_clients_when(1).size(), 1u);  // the cache's connection (a closed one of an earlier holder of the database may linger a moment)

    // A refused AUTH fails at once; the password is not in the text.
    const std::string password = db.db().password();
    config.oauth_cache_redis_url = "redis://:wrong" + password + "@" + db.db().host() + ":" +
                                   std::to_string(db.db().port()) + "/" + std::to_string(db.db().db());
    auto refused = ZELKAuthModule::create(config);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with(
        "Redis error: Failed to create Redis cache for OAuth: Redis connection error: WRONGPASS"))
        << refused.error().display();
    EXPECT_EQ(refused.error().display().find(password), std::string::npos);
}

}  // namespace
}  // namespace zelk
