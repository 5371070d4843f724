// What the PostgreSQL and MySQL driver tests (and the driver benchmark)
// share: a configuration for a server of scripts/services, a port nothing
// listens on, and a fixture that drops what its test made.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "services_env.hpp"

namespace zelk::testing {

// `base` (a factory's configuration) pointed at the server.
inline ZELKDatabaseConfig config_for(const services::Server& s, ZELKDatabaseConfig base) {
    base.host = s.host;
    base.port = static_cast<std::uint16_t>(s.port);
    base.username = s.user;
    base.password = s.password;
    base.database = s.database;
    return base;
}

// A loopback port nothing listens on.
using services::closed_port;

inline std::string error_of(const auto& r) { return r ? std::string("<no error>") : r.error().display(); }

// Engine: server name, the factory's configuration and the driver's create:
//   struct Engine {
//       static constexpr const char* server = "postgres";
//       static ZELKDatabaseConfig base();
//       static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig&);
//   };
template <class Engine>
class ServerDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = services::server(Engine::server);
        ASSERT_TRUE(s) << s.error();
        server_ = *s;
        auto db = Engine::create(config());
        ASSERT_TRUE(db) << db.error().display();
        db_ = *db;
    }
    void TearDown() override {
        if (!db_ || !db_->is_connected()) {
            auto db = Engine::create(config());
            if (!db) return;
            db_ = *db;
        }
        for (const auto& sql : cleanup_) (void)db_->execute(sql);
    }

    ZELKDatabaseConfig config() const { return config_for(server_, Engine::base()); }

    // A table of the test's own, made with `columns` and dropped afterwards.
    std::string table(const std::string& columns) {
        std::string name = services::unique_name("zelk_t");
        cleanup_.push_back("DROP TABLE IF EXISTS " + name);
        auto r = db_->execute("CREATE TABLE " + name + " (" + columns + ")");
        EXPECT_TRUE(r) << error_of(r);
        return name;
    }
    // Runs `sql` when the test ends (a DROP of something else it made).
    void at_end(std::string sql) { cleanup_.push_back(std::move(sql)); }

    services::Server server_;
    std::shared_ptr<ZELKDatabase> db_;
    std::vector<std::string> cleanup_;
};

}  // namespace zelk::testing
