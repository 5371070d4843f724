// The test helper for the servers of scripts/services, against an env file
// of its own that points at a listener of its own, in a state directory made
// as the script makes it.
#include "services_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fs_scratch_dir.hpp"

namespace {

namespace svc = zelk::testing::services;

// SetUp points SERVICES_ENV at a path in the scratch directory but writes nothing there, so each
// test chooses the env file's content, through write_env or by hand, before it asks for a server.
// The listener only stands in for a server that accepts connections: no code here speaks a
// protocol on it.
class ServicesEnv : public zelk::testing::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // The old value is kept as an optional, so TearDown can tell a variable that was unset
        // from one set to an empty string.
        const char* old = std::getenv("SERVICES_ENV");
        if (old) old_env_ = old;
        ::setenv("SERVICES_ENV", at("env").c_str(), 1);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        // The port stays zero from the initializer, so the kernel picks a free one at bind;
        // getsockname then reads it back for port_.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Nothing calls accept: the kernel completes up to about 16 waiting connections by itself,
        // which is enough for a caller that only checks whether the port answers.
        ASSERT_EQ(::listen(listener_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);

        // (the script takes only a state directory of its own name and mark)
        char state[] = "/tmp/zelk-svc.XXXXXX";
        // mkdtemp writes the final name over the X's, so the argument has to be a writable array,
        // not a string literal.
        ASSERT_NE(::mkdtemp(state), nullptr);
        state_ = state;
        ::chmod(state, 0711);
        put(state_ + "/.made-by-scripts-services", "made by the test\n");
    }
    void TearDown() override {
        std::error_code ec;
        // This directory is made directly under /tmp, outside the paths that at() gives, so it is
        // removed here. The error_code overload keeps a failed removal from throwing during
        // teardown.
        std::filesystem::remove_all(state_, ec);
        if (listener_ >= 0) ::close(listener_);
        if (old_env_) ::setenv("SERVICES_ENV", old_env_->c_str(), 1);
        else ::unsetenv("SERVICES_ENV");
        ScratchDir::TearDown();
    }
    // An env file as the script writes it.
    void write_env(bool with_redis, const std::string& path = {}) {
        std::ofstream out(path.empty() ? at("env") : path);
        out << "# Written by scripts/services; servers on loopback for the tests.\nSERVICES_STATE_DIR=" << state_
            << "\nSERVICES_PASSWORD=" << kPassword << "\n";
        if (with_redis)
            out << "REDIS_HOST=127.0.0.1\nREDIS_PORT=" << port_ << "\nREDIS_USER=zelk\nREDIS_PASSWORD=" << kPassword
                << "\n";
    }

    static constexpr const char* kPassword = "0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string state_;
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

    // The env file still gives the port, but the listener closes before the call, so the entry is
    // complete and only the connection fails.
    write_env(true);
    ::close(listener_);
    // Keeps TearDown from closing the same number again, which by then could belong to another
    // descriptor.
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
    EXPECT_EQ(s->password, kPassword);

    // Declared outside the block so that the handles outlive the results they are moved from; the
    // checks below therefore run on moved handles.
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
    // The user part of the URL is empty, although the env file sets REDIS_USER.
    EXPECT_EQ(a->url(), std::string("redis://:") + kPassword + "@127.0.0.1:" + std::to_string(port_) + "/" +
                            std::to_string(a->db()));

    // Read before the reset, which leaves the optional empty. b still holds its own number while
    // the next database is asked for.
    const int released = a->db();
    a.reset();
    auto again = svc::redis_database();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->db(), released);
}

// The env files the script refuses, refused here with its words: no port or
// password handed out, no lock made, no wait on a pipe at the env file's name.
TEST_F(ServicesEnv, RefusesTheEnvFilesTheScriptRefuses) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    // Shared by the case that creates this directory and the check that no locks appear in it.
    const std::string precious = at("precious");
    const Case cases[] = {
        {"a pipe", [&] { ::mkfifo(at("env").c_str(), 0600); }, "it is no plain file"},
        {"a link", [&] { write_env(true, at("elsewhere")); std::filesystem::create_symlink(at("elsewhere"), at("env")); },
         "it is a link"},
        {"lines of the caller's own", [&] { put(at("env"), "# comment\nREDIS_HOST=127.0.0.1\nREDIS_PORT=" +
                                                               std::to_string(port_) + "\n"); },
         "its first line is not the script's"},
        {"a state directory the script did not make",
         [&] {
             // The directory lacks the mark file that SetUp puts in state_, while the first line,
             // password and port written next are the usual ones.
             std::filesystem::create_directory(precious);
             put(at("env"), "# Written by scripts/services; servers on loopback for the tests.\nSERVICES_STATE_DIR=" +
                                precious + "\nSERVICES_PASSWORD=" + kPassword + "\nREDIS_PORT=" +
                                std::to_string(port_) + "\n");
         },
         "which is not a state directory this script made"},
        {"another user's (as root)", [&] { write_env(true); ASSERT_EQ(::chown(at("env").c_str(), 65534, 65534), 0); },
         "it is another user's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a file to another user, so other users skip this case.
        if (std::string_view(c.name).ends_with("(as root)") && ::geteuid() != 0) continue;
        std::error_code ec;
        // Every case builds under the same names: a leftover env would make create_symlink throw,
        // and opening a leftover pipe for writing would block. remove_all deletes a link itself,
        // not its target.
        for (const char* name : {"env", "elsewhere", "precious"}) std::filesystem::remove_all(at(name), ec);
        c.make();
        auto s = svc::server("redis");
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("redis cannot be used: services: refused: " + at("env")), std::string::npos)
            << s.error();
        EXPECT_NE(s.error().find(c.why), std::string::npos) << s.error();
        auto db = svc::redis_database();
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), s.error());
        EXPECT_FALSE(std::filesystem::exists(state_ + "/locks"));
        EXPECT_FALSE(std::filesystem::exists(precious + "/locks"));
    }
}

TEST(ServicesUniqueName, DiffersOnEveryCall) {
    auto x = svc::unique_name("zelk_t");
    auto y = svc::unique_name("zelk_t");
    EXPECT_NE(x, y);
    // rfind from position 0 can match only at the start, so this is a prefix check. The process id
    // keeps names apart between test processes running at once.
    EXPECT_EQ(x.rfind("zelk_t_" + std::to_string(::getpid()) + "_", 0), 0u) << x;
}

}  // namespace
