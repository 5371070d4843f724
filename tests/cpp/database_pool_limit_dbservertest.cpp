// The database pool's limit on connections against the PostgreSQL and
// MariaDB servers of scripts/services, counted by the server itself: twelve
// threads calling the repository on pools limited to 1, 2 and 4, a second
// caller of a pool of one, and a limit lowered under load. Each test's pool
// works in a database of its own, so the server's sessions in that database
// are the pool's and nothing else's (other tests run beside it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/backends/mysql.hpp"
#include "database/backends/postgres.hpp"
#include "database/database_pool.hpp"
#include "database/orm/repository.hpp"
#include "database_servers.hpp"
#include "live_threads.hpp"
#include "slow_names.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::Result;
using zelk::ZELKDatabase;
using zelk::ZELKDatabaseConfig;
using zelk::ZELKDatabasePool;
using zelk::ZELKError;
using zelk::ZELKPyORMRepository;
using zelk::testing::error_of;
namespace services = zelk::testing::services;

struct PostgresServer {
    static constexpr const char* server = "postgres";
    static constexpr const char* name = "PostgreSQL";
    static constexpr const char* columns = "id serial PRIMARY KEY, name text";
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::postgres(); }
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c) {
        return zelk::PostgresDatabase::create(c);
    }
    static std::string drop(const std::string& db) { return "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"; }
    static std::string sessions(const std::string& db) {
        return "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = '" + db + "' AND usename = current_user";
    }
};

struct MariaDBServer {
    static constexpr const char* server = "mariadb";
    static constexpr const char* name = "MySQL";
    static constexpr const char* columns = "id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20)";
    static ZELKDatabaseConfig base() { return ZELKDatabaseConfig::mysql(); }
    static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig& c) {
        return zelk::MySQLDatabase::create(c);
    }
    static std::string drop(const std::string& db) { return "DROP DATABASE IF EXISTS " + db; }
    static std::string sessions(const std::string& db) {
        return "SELECT COUNT(*) AS n FROM information_schema.processlist WHERE db = '" + db + "'";
    }
};

template <class T>
void note_most(std::atomic<T>& most, T v) {
    T seen = most.load();
    while (v > seen && !most.compare_exchange_weak(seen, v)) {
    }
}

template <class Engine>
class PoolLimitOnServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = services::server(Engine::server);
        ASSERT_TRUE(s) << s.error();
        server_ = *s;
        auto checker = Engine::create(zelk::testing::config_for(server_, Engine::base()));
        ASSERT_TRUE(checker) << error_of(checker);
        checker_ = *checker;
        db_ = services::unique_name("zelk_pool_db");
        auto made = checker_->execute("CREATE DATABASE " + db_);
        ASSERT_TRUE(made) << error_of(made);
        // A table of ten rows, made by a driver that is gone before the
        // pool starts, so the count in the database is the pool's alone.
        auto setup = Engine::create(config());
        ASSERT_TRUE(setup) << error_of(setup);
        ASSERT_TRUE((*setup)->execute(std::string("CREATE TABLE t (") + Engine::columns + ")"));
        for (int i = 0; i < 10; ++i) ASSERT_TRUE((*setup)->execute("INSERT INTO t (name) VALUES ('n')"));
        (*setup)->close();
        ASSERT_TRUE(zelk::testing::wait_until([&] { return sessions() == 0; })) << sessions();
    }
    void TearDown() override {
        if (checker_) (void)checker_->execute(Engine::drop(db_));
    }

    ZELKDatabaseConfig config() const {
        auto c = zelk::testing::config_for(server_, Engine::base());
        c.database = db_;
        return c;
    }

    // The server's sessions in the test's database; -1 when it cannot say.
    int sessions() const {
        auto row = checker_->query_one(Engine::sessions(db_));
        if (!row || !*row) return -1;
        return static_cast<int>((*row)->template get<std::int64_t>("n").value_or(-1));
    }

    struct Seen {
        std::atomic<int> failures{0};
        std::atomic<int> most_sessions{0};
        std::atomic<std::uint64_t> most_total{0};
    };

    // Twelve threads, each calling find_by_id `calls` times on one
    // repository, while this thread counts the server's sessions and the
    // pool's connections. `midway` runs once a third of the calls are done.
    void run_load(const ZELKDatabasePool& pool, Seen& seen, int calls, const std::function<void()>& midway = {}) {
        auto repo = ZELKPyORMRepository::create(pool, "t");
        ASSERT_TRUE(repo) << error_of(repo);
        constexpr int kThreads = 12;
        std::atomic<int> done{0}, finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    auto row = repo->find_by_id(std::to_string(1 + (t + i) % 10));
                    if (!row || !*row) {
                        if (seen.failures++ == 0) ADD_FAILURE() << error_of(row);
                    }
                    if (++done == kThreads * calls / 3 && midway) midway();
                }
                finished++;
            });
        }
        while (finished < kThreads) {
            note_most(seen.most_sessions, sessions());
            note_most(seen.most_total, pool.metrics().total_connections);
            std::this_thread::sleep_for(2ms);
        }
        for (auto& t : threads) t.join();
    }

    services::Server server_;
    std::shared_ptr<ZELKDatabase> checker_;
    std::string db_;
};

using Engines = ::testing::Types<PostgresServer, MariaDBServer>;
TYPED_TEST_SUITE(PoolLimitOnServer, Engines);

// Each pooled driver used to hold up to 10 server connections, and each
// caller that found none idle made a driver: 12 threads on a pool limited
// to 1 held 13 sessions.
TYPED_TEST(PoolLimitOnServer, TwelveThreadsNeverOpenMoreSessionsThanTheLimit) {
    for (std::uint32_t limit : {1u, 2u, 4u}) {
        {
            ZELKDatabasePool pool(this->config());
            pool.update_dynamic_config([&](auto& d) { d.max_connections = limit; });
            typename TestFixture::Seen seen;
            this->run_load(pool, seen, 200);
            EXPECT_EQ(seen.failures, 0) << limit;
            EXPECT_LE(seen.most_sessions, static_cast<int>(limit));
            EXPECT_GE(seen.most_sessions, 1) << "the count never saw the pool";
            EXPECT_LE(seen.most_total, limit);
            EXPECT_EQ(this->sessions(), static_cast<int>(pool.metrics().total_connections)) << limit;
        }
        // The pool's sessions end with it; the next pool starts from none.
        ASSERT_TRUE(zelk::testing::wait_until([&] { return this->sessions() == 0; })) << this->sessions();
    }
}

TYPED_TEST(PoolLimitOnServer, ASecondCallerOfAPoolOfOneTimesOut) {
    // The first caller's connection is made within the acquire time too:
    // room for a TLS login on a busy machine.
    ZELKDatabasePool pool(this->config(), nullptr, 2s);
    pool.update_dynamic_config([](auto& d) { d.max_connections = 1; });
    auto held = pool.get();
    ASSERT_TRUE(held) << error_of(held);
    ASSERT_TRUE(held->query("SELECT 1"));
    auto second = pool.get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ZELKError::Kind::PoolError);
    EXPECT_EQ(second.error().display(), "Pool error: pool timed out while waiting for an open connection");
    EXPECT_EQ(this->sessions(), 1);
}

TYPED_TEST(PoolLimitOnServer, LoweringTheLimitUnderLoadConvergesToIt) {
    ZELKDatabasePool pool(this->config());
    pool.update_dynamic_config([](auto& d) { d.max_connections = 4; });
    typename TestFixture::Seen seen;
    this->run_load(pool, seen, 200, [&] { pool.update_dynamic_config([](auto& d) { d.max_connections = 2; }); });
    EXPECT_EQ(seen.failures, 0);
    EXPECT_LE(seen.most_total, 4u);
    EXPECT_LE(pool.metrics().total_connections, 2u);
    // A closed session leaves the server's list a moment later.
    EXPECT_TRUE(zelk::testing::wait_until([&] { return this->sessions() <= 2; })) << this->sessions();
}

// Twenty callers of a pool of ten, each get bounded at 200 ms, asking for a
// host whose name server does not answer (under each ssl mode: MariaDB's
// Require runs the whole attempt beside its lookup), for two seconds. The
// callers share one lookup of the name, each waiting for it within its own
// bound: the process runs the callers' threads and one more, every get
// fails by its bound with the lookup's time-out (or the pool's), and none
// fails at once, which would make its caller spin. Each get used to leave
// a lookup thread of its own behind (a thousand threads after ten
// seconds), and once no thread could be had, failed in microseconds.
TYPED_TEST(PoolLimitOnServer, CallersOfAHungNameShareOneLookup) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCallers = 20;
    constexpr std::uint32_t kPlaces = 10;
    constexpr std::chrono::milliseconds kBound = 200ms, kLate = 1s, kRun = 2s;
    const std::string lookup_failed = std::string("Configuration error: Failed to connect to ") + TypeParam::name;
    const std::size_t threads_before = zelk::testing::live_threads();
    for (zelk::SslMode mode : {zelk::SslMode::Disable, zelk::SslMode::Prefer, zelk::SslMode::Require}) {
        SCOPED_TRACE(::testing::Message() << "ssl mode " << static_cast<int>(mode));
        auto c = this->config();
        c.host = zelk::testing::kHungHost;
        c.ssl_mode = mode;
        c.max_connections = kPlaces;
        zelk::testing::HungLookups hung;
        const int lookups_before = zelk::testing::HungLookups::begun();
        // The threads of the row before have ended.
        ASSERT_TRUE(zelk::testing::wait_until([&] { return zelk::testing::live_threads() <= threads_before; }))
            << zelk::testing::live_threads() << " threads, " << threads_before << " before";
        ZELKDatabasePool pool(c, nullptr, kBound);
        zelk::testing::GettingCallers callers(pool, kCallers, kBound, kLate);
        std::size_t most_threads = 0;
        for (const auto end = Clock::now() + kRun; Clock::now() < end; std::this_thread::sleep_for(20ms))
            most_threads = std::max(most_threads, zelk::testing::live_threads());
        callers.finish();
        const int gets = callers.gets.load();
        EXPECT_LE(most_threads, threads_before + kCallers + 2) << gets << " gets";
        EXPECT_EQ(zelk::testing::HungLookups::begun() - lookups_before, 1);
        EXPECT_EQ(callers.early.load(), 0) << "gets that ended before their bound, of " << gets;
        EXPECT_EQ(callers.late.load(), 0) << "gets that ended " << kLate.count() << " ms after their bound, of "
                                          << gets;
        callers.expect_only_time_outs(lookup_failed);
    }
}

}  // namespace
