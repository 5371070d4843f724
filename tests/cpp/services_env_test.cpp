// The test helper for the servers of scripts/services, against an env file
// of its own that points at a listener of its own.
#include "services_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs_scratch_dir.hpp"

namespace {

namespace svc = zelk::testing::services;

class ServicesEnv : public zelk::testing::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        const char* old = std::getenv("SERVICES_ENV");
        if (old) old_env_ = old;
        ::setenv("SERVICES_ENV", at("env").c_str(), 1);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
        if (old_env_) ::setenv("SERVICES_ENV", old_env_->c_str(), 1);
        else ::unsetenv("SERVICES_ENV");
        ScratchDir::TearDown();
    }
    void write_env(bool with_redis) {
        std::ofstream out(at("env"));
        out << "# comment\nSERVICES_STATE_DIR=" << dir_.string() << "\nSERVICES_PASSWORD=pw\n";
        if (with_redis) out << "REDIS_HOST=127.0.0.1\nREDIS_PORT=" << port_ << "\nREDIS_USER=zelk\nREDIS_PASSWORD=pw\n";
    }

    int listener_ = -1;
    int port_ = 0;
    std::optional<std::string> old_env_;
};

TEST_F(ServicesEnv, MissingServerNamesItAndTheCommandThatStartsIt) {
    auto none = svc::server("redis");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("redis is not running"), std::string::npos) << none.error();
    EXPECT_NE(none.error().find("SERVICES_ENV=" + at("env") + " scripts/services start redis"), std::string::npos);

    write_env(false);
    auto pg = svc::server("postgres");
    ASSERT_FALSE(pg);
    EXPECT_NE(pg.error().find("has no POSTGRES_PORT"), std::string::npos) << pg.error();
    EXPECT_NE(pg.error().find("scripts/services start postgres"), std::string::npos);

    write_env(true);
    ::close(listener_);
    listener_ = -1;
    auto down = svc::server("redis");
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find("nothing answers on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << down.error();
}

TEST_F(ServicesEnv, RedisDatabasesAreExclusiveWhileHeld) {
    write_env(true);
    auto s = svc::server("redis");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, port_);
    EXPECT_EQ(s->password, "pw");

    std::optional<svc::RedisDatabase> a, b;
    {
        auto first = svc::redis_database();
        ASSERT_TRUE(first) << first.error();
        a.emplace(std::move(*first));
        auto second = svc::redis_database();
        ASSERT_TRUE(second) << second.error();
        b.emplace(std::move(*second));
    }
    EXPECT_GE(a->db(), 1);
    EXPECT_LT(a->db(), svc::kRedisDatabases);
    EXPECT_NE(a->db(), b->db());
    EXPECT_EQ(a->url(), "redis://:pw@127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(a->db()));

    const int released = a->db();
    a.reset();
    auto again = svc::redis_database();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->db(), released);
}

TEST(ServicesUniqueName, DiffersOnEveryCall) {
    auto x = svc::unique_name("zelk_t");
    auto y = svc::unique_name("zelk_t");
    EXPECT_NE(x, y);
    EXPECT_EQ(x.rfind("zelk_t_" + std::to_string(::getpid()) + "_", 0), 0u) << x;
}

}  // namespace
