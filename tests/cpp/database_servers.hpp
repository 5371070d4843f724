// What the PostgreSQL and MySQL driver tests (and the driver benchmark)
// share: a configuration for a server of scripts/services, a port nothing
// listens on, a fixture that drops what its test made, and the repository
// over a pool while another client changes a table under it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/backends/server_connect.hpp"
#include "database/database.hpp"
#include "database/database_pool.hpp"
#include "database/orm/repository.hpp"
#include "fork_pace.hpp"
#include "full_backlog.hpp"
#include "malloc_in_use.hpp"
#include "periodic_signal.hpp"
#include "scoped_env.hpp"
#include "server_relays.hpp"
#include "services_env.hpp"
#include "slow_names.hpp"
#include "tls_peer.hpp"
#include "wait_until.hpp"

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

// Callers that get from a pool again and again until finish(), each get
// timed against the pool's bound: those that end more than 10 ms before it,
// or more than `late_by` after it, are counted, and the texts they end with
// kept (the first 300 bytes), for cases about callers of a name whose
// lookup does not answer.
class GettingCallers {
public:
    GettingCallers(ZELKDatabasePool& pool, int callers, std::chrono::milliseconds bound,
                   std::chrono::milliseconds late_by) {
        for (int i = 0; i < callers; ++i) {
            threads_.emplace_back([this, &pool, bound, late_by] {
                while (!stop_.load()) {
                    const auto started = std::chrono::steady_clock::now();
                    auto got = pool.get();
                    const auto took = std::chrono::steady_clock::now() - started;
                    ++gets;
                    if (took < bound - std::chrono::milliseconds(10)) ++early;
                    if (took > bound + late_by) ++late;
                    const std::string text = error_of(got);
                    std::lock_guard lk(mu_);
                    texts_.insert(text.substr(0, 300));
                }
            });
        }
    }
    GettingCallers(const GettingCallers&) = delete;
    GettingCallers& operator=(const GettingCallers&) = delete;
    ~GettingCallers() { finish(); }

    // Stops the callers and waits for them.
    void finish() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    // After finish(): every text is the pool's time-out, or a failed connect
    // (its text starting with `connect_failed`) whose cause is the lookup's
    // time-out.
    void expect_only_time_outs(std::string_view connect_failed) const {
        for (const auto& text : texts_) {
            EXPECT_TRUE(text == "Pool error: pool timed out while waiting for an open connection" ||
                        (text.starts_with(connect_failed) &&
                         text.find(zelk::sql::kLookupTimedOut) != std::string::npos))
                << text;
        }
    }

    std::atomic<int> gets{0}, early{0}, late{0};

private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> texts_;
    std::vector<std::thread> threads_;
};

// The first column of the first row of `sql`, read as an integer (-1 if not).
inline std::int64_t first_int(ZELKDatabase& db, const std::string& sql) {
    auto r = db.query(sql);
    EXPECT_TRUE(r && r->row_count() > 0) << sql << ": " << error_of(r);
    if (!r || r->row_count() == 0 || !r->rows()[0].values()[0]) return -1;
    return db_value_i64(*r->rows()[0].values()[0]).value_or(-1);
}

// Runs `f` once on each of a driver's `n` connections, opening them as
// needed: the connections lent last are held by open transactions meanwhile.
template <class F>
void on_each_connection(ZELKDatabase& db, int n, const F& f) {
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(::testing::Message() << "with " << k << " connections held");
        std::vector<std::unique_ptr<ZELKDatabaseTransaction>> held;
        for (int i = 0; i < k; ++i) {
            auto tx = db.transaction();
            ASSERT_TRUE(tx) << error_of(tx);
            held.push_back(std::move(*tx));
        }
        f();
    }
}

// Engine: server name, the factory's configuration and the driver's create:
//   struct Engine {
//       static constexpr const char* server = "postgres";
//       static ZELKDatabaseConfig base();
//       static Result<std::shared_ptr<ZELKDatabase>> create(const ZELKDatabaseConfig&,
//                                                           const sql::ServerOptions& = {});
//       // ALTER TABLE text (after the name) turning the INT column b into VARCHAR(10).
//       static constexpr const char* b_to_varchar = "...";
//       // Statements moving the VARCHAR(10) column a of the table {t} after
//       // its column b, keeping its values.
//       static std::vector<std::string> a_after_b();
//       // A query that the server answers after kSlowWait (fork_pace.hpp).
//       static constexpr const char* slow_query = "...";
//       // A query whose one row holds 1 when the connection runs over TLS,
//       // 0 when it does not.
//       static constexpr const char* tls_in_use = "...";
//       // The CAs that Require trusts: `ca` alone (none: the driver's
//       // default), set in the environment for `env`'s scope.
//       static void trust(zelk::test::ScopedEnv& env, std::optional<std::string> ca);
//       // Whether Require checks the server's certificate without being
//       // given a CA (against the system's), and against the host name;
//       // whether Prefer checks it against CAs it is given, going on in the
//       // clear when the check fails.
//       static constexpr bool verifies_by_default = ..., verifies_name = ..., prefer_checks_given_cas = ...;
//       // A relay in front of the server at a port that offers no TLS (and
//       // with `answers_login` false, never answers the login), and the
//       // failure of Require there.
//       static Relay::Serve without_tls(int port, bool answers_login = true);
//       // One that sets TLS up when asked and never answers the login
//       // (with `reads` false, never reads it).
//       static Relay::Serve unanswered_after_tls(int port, bool reads = true);
//       // One that offers TLS and fails to set it up.
//       static Relay::Serve failing_tls(int port);
//       // One that sets TLS up when asked and answers the login with
//       // `size` bytes of a valid answer in records of one byte each.
//       static Relay::Serve answer_in_byte_records(int port, std::size_t size);
//       static constexpr const char* no_tls_under_require = "...";
//       // A query whose one row holds the id of the connection's session,
//       // and the statement that ends the session of an id.
//       static constexpr const char* session_id = "...";
//       static std::string end_session(std::int64_t id);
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

    // A driver of the engine whose pool holds at most `connections`.
    std::shared_ptr<ZELKDatabase> driver(std::size_t connections) {
        sql::ServerOptions o;
        o.pool.max_connections = connections;
        auto db = Engine::create(config(), o);
        EXPECT_TRUE(db) << error_of(db);
        return db ? *db : nullptr;
    }

    // A table (1, 1) whose "SELECT * FROM <table>" `db` has run, changed
    // since by this fixture's driver (another client) with `alter` (ALTER
    // TABLE text after the name); the statement.
    std::string stale_select(ZELKDatabase& db, const std::string& alter) {
        auto t = table("id INT PRIMARY KEY, a INT");
        EXPECT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (1, 1)"));
        std::string all = "SELECT * FROM " + t;
        auto r = db.query(all);
        EXPECT_TRUE(r) << error_of(r);
        auto altered = db_->execute("ALTER TABLE " + t + " " + alter);
        EXPECT_TRUE(altered) << error_of(altered);
        return all;
    }

    using Shape = std::map<std::string, std::optional<DBValue>>;

    static Shape shape(const ZELKDBRow& row) {
        Shape out;
        for (std::size_t i = 0; i < row.size(); ++i) out[row.columns()[i]] = row.values()[i];
        return out;
    }

    // `sql` with every {t} in it replaced by `t`.
    static std::string for_table(std::string sql, const std::string& t) {
        for (auto at = sql.find("{t}"); at != std::string::npos; at = sql.find("{t}", at + t.size()))
            sql.replace(at, 3, t);
        return sql;
    }

    // The repository on pools of one and three drivers of one connection
    // each, while this fixture's own driver (another client) adds a column,
    // drops one, changes one's type, moves one, renames one, or drops one
    // and adds another, between two reads of the table {t} (id 1 'x' 10,
    // id 2 'y' 20): the second read and every later one, on every entry,
    // give the new row 1, each value under its own name; then every
    // operation on another table succeeds on the same pool. The last three
    // keep the column count.
    void repository_follows_schema_changes() {
        struct Change {
            std::vector<std::string> statements;
            Shape after;
        } changes[] = {
            {{"ALTER TABLE {t} ADD COLUMN extra INT DEFAULT 7"},
             {{"id", db_int(1)}, {"a", DBValue("x")}, {"b", db_int(10)}, {"extra", db_int(7)}}},
            {{"ALTER TABLE {t} DROP COLUMN a"}, {{"id", db_int(1)}, {"b", db_int(10)}}},
            {{std::string("ALTER TABLE {t} ") + Engine::b_to_varchar},
             {{"id", db_int(1)}, {"a", DBValue("x")}, {"b", DBValue("10")}}},
            {Engine::a_after_b(), {{"id", db_int(1)}, {"a", DBValue("x")}, {"b", db_int(10)}}},
            {{"ALTER TABLE {t} RENAME COLUMN a TO label"},
             {{"id", db_int(1)}, {"label", DBValue("x")}, {"b", db_int(10)}}},
            {{"ALTER TABLE {t} DROP COLUMN a, ADD COLUMN c INT DEFAULT 5"},
             {{"id", db_int(1)}, {"b", db_int(10)}, {"c", db_int(5)}}},
        };
        for (const auto& change : changes) {
            for (std::uint32_t entries : {1u, 3u}) {
                SCOPED_TRACE(::testing::Message() << change.statements.back() << ", " << entries << " entries");
                repository_follows(change.statements, change.after, entries);
            }
        }
    }

    void repository_follows(const std::vector<std::string>& change, const Shape& after, std::uint32_t entries) {
        auto t = table("id INT PRIMARY KEY, a VARCHAR(10), b INT");
        auto other = table("id INT PRIMARY KEY, name VARCHAR(10)");
        ASSERT_TRUE(db_->execute("INSERT INTO " + t + " VALUES (1, 'x', 10), (2, 'y', 20)"));
        ASSERT_TRUE(db_->execute("INSERT INTO " + other + " VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
        auto c = config();
        c.max_connections = entries;
        sql::ServerOptions one;
        one.pool.max_connections = 1;
        ZELKDatabasePool pool(c, [one](const ZELKDatabaseConfig& c) { return Engine::create(c, one); });
        auto repo = ZELKPyORMRepository::create(pool, t);
        auto repo_other = ZELKPyORMRepository::create(pool, other);
        ASSERT_TRUE(repo && repo_other);

        // `f` once per entry of the pool: the entries before it are held.
        auto on_each_entry = [&](const auto& f) {
            for (std::uint32_t k = 0; k < entries; ++k) {
                SCOPED_TRACE(::testing::Message() << "with " << k << " entries held");
                std::vector<PooledDatabase> held;
                for (std::uint32_t i = 0; i < k; ++i) {
                    auto h = pool.get();
                    ASSERT_TRUE(h) << error_of(h);
                    held.push_back(std::move(*h));
                }
                f();
            }
        };
        auto row_1 = [&]() -> std::optional<Shape> {
            auto all = repo->find_all();
            EXPECT_TRUE(all) << error_of(all);
            if (!all) return std::nullopt;
            EXPECT_EQ(all->row_count(), 2u);
            auto one = repo->find_by_id("1");
            EXPECT_TRUE(one) << error_of(one);
            if (!one || !*one) return std::nullopt;
            for (const auto& row : all->rows()) {
                if (row.template get<std::int64_t>("id") == 1) {
                    EXPECT_EQ(shape(row), shape(**one));
                }
            }
            return shape(**one);
        };

        const Shape before{{"id", db_int(1)}, {"a", DBValue("x")}, {"b", db_int(10)}};
        on_each_entry([&] { EXPECT_EQ(row_1(), before); });
        for (const auto& sql : change) {
            auto altered = db_->execute(for_table(sql, t));
            ASSERT_TRUE(altered) << sql << ": " << error_of(altered);
        }
        EXPECT_EQ(row_1(), after);
        on_each_entry([&] { EXPECT_EQ(row_1(), after); });
        on_each_entry([&] {
            auto all = repo_other->find_all();
            EXPECT_TRUE(all && all->row_count() == 3u) << error_of(all);
            auto two = repo_other->find_by_id("2");
            ASSERT_TRUE(two && *two) << error_of(two);
            EXPECT_EQ((*two)->template get<std::string>("name"), "two");
            EXPECT_EQ(repo_other->count(), 3);
            EXPECT_EQ(repo_other->exists("9"), false);
            EXPECT_EQ(repo_other->exists("3"), true);
        });
        EXPECT_TRUE(repo_other->remove("3"));
        EXPECT_EQ(repo_other->count(), 2);
        EXPECT_EQ(pool.metrics().total_errors, 0u);
    }

    // A fork waits for the TLS steps under way (net/tls_step.hpp): none of
    // the driver's waits for the server, nor a lookup of the host name, is
    // inside one. Forks made while a query waits for the server, and while
    // connections are opened to a name that takes long to resolve under
    // every ssl mode, take no longer than as many forks alone (fork_pace.hpp).
    // Under Require the certificate is still checked against that name
    // where the engine checks names (it holds localhost and 127.0.0.1 only).
    void forks_wait_for_no_server() {
        using namespace std::chrono_literals;
        static_assert(kSlowLookup == kSlowWait);
        auto ca = services::tls_ca(server_);
        ASSERT_TRUE(ca) << ca.error();
        zelk::test::ScopedEnv env;
        Engine::trust(env, *ca);
        auto slow = [&](SslMode mode) {
            auto c = config();
            c.host = kSlowHost;
            c.ssl_mode = mode;
            return c;
        };
        const std::string refused = "Failed to connect to " + std::string(Engine::name) +
                                    ": error occurred while attempting to establish a TLS connection: ";
        const struct {
            const char* what;
            std::function<std::string()> run;
            bool refused;
        } rows[] = {
            {"a query the server answers after 4.5 s",
             [&] { return error_of(db_->query(Engine::slow_query)); }, false},
            {"a connection to a name that takes long to resolve, Disable",
             [&] { return error_of(Engine::create(slow(SslMode::Disable))); }, false},
            {"a connection to a name that takes long to resolve, Prefer",
             [&] { return error_of(Engine::create(slow(SslMode::Prefer))); }, false},
            {"a connection to a name that takes long to resolve, Require",
             [&] { return error_of(Engine::create(slow(SslMode::Require))); }, Engine::verifies_name},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            auto outcome = std::async(std::launch::async, row.run);
            const ForksBeside forks = forks_beside([&] { return outcome.wait_for(0s) != std::future_status::ready; });
            const std::string text = outcome.get();
            if (row.refused) {
                EXPECT_TRUE(text.starts_with(refused)) << text;
            } else {
                EXPECT_EQ(text, "<no error>");
            }
            EXPECT_FALSE(forks.held_back()) << forks.text();
        }
    }

    // Forks beside connections whose handshake stalls once the client has
    // spoken (a request for TLS, or the login under Disable), and beside
    // connections to a server whose every answer comes kSlowWait late,
    // under the three ssl modes at once: none waits for the server. The
    // stalled ones fail at their deadline, the distant ones log in and run
    // a statement.
    void forks_beside_slow_handshakes() {
        using namespace std::chrono_literals;
        auto ca = services::tls_ca(server_);
        ASSERT_TRUE(ca) << ca.error();
        zelk::test::ScopedEnv env;
        Engine::trust(env, *ca);
        const struct {
            const char* what;
            Relay::Serve relay;
            std::chrono::milliseconds deadline;
            bool connects;
        } rows[] = {
            {"a handshake that stalls", stalled_after_first_words(server_.port), kSlowWait, false},
            {"a server 4.5 s away", distant(server_.port, kSlowWait), 120s, true},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            Relay relay(row.relay);
            sql::ServerOptions o;
            o.pool.acquire_timeout = row.deadline;
            o.attempt_timeout = row.deadline;
            std::vector<std::future<std::string>> outcomes;
            for (SslMode mode : {SslMode::Disable, SslMode::Prefer, SslMode::Require}) {
                auto c = config();
                c.port = static_cast<std::uint16_t>(relay.port());
                c.ssl_mode = mode;
                outcomes.push_back(std::async(std::launch::async, [c, o] {
                    auto db = Engine::create(c, o);
                    if (!db) return error_of(db);
                    return error_of((*db)->query("SELECT 1"));
                }));
            }
            const ForksBeside forks = forks_beside([&] {
                return std::any_of(outcomes.begin(), outcomes.end(),
                                   [](auto& f) { return f.wait_for(0s) != std::future_status::ready; });
            });
            for (int mode = 0; mode < 3; ++mode) {
                const std::string text = outcomes[static_cast<std::size_t>(mode)].get();
                if (row.connects) {
                    EXPECT_EQ(text, "<no error>") << "ssl mode " << mode;
                } else {
                    EXPECT_NE(text, "<no error>") << "ssl mode " << mode;
                }
            }
            EXPECT_FALSE(forks.held_back()) << forks.text();
        }
    }

    // Servers that stop answering at each stage of a connect, under each
    // ssl mode, each connecting thread with and without a signal every
    // 50 ms (a profiler's or a watchdog's timer): a black hole (no answer
    // to the TCP handshake), a server silent once the client has spoken
    // (its login in the clear, its request for TLS or its TLS hello), one
    // that sets TLS up and never answers the login, one that offers no TLS
    // and never answers the login, and one whose answer to the login keeps
    // arriving over TLS, a byte a record, faster than the client takes it
    // (the client never has to wait for it). With an attempt and acquire bound
    // of 1.1 s, every connect fails, not before the bound and not after
    // `kLate` past it (a wait rounded up to whole seconds ends 0.9 s
    // after it). A login larger than the socket takes, to a server that
    // reads none of it once TLS is set up, may fail sooner: an engine
    // whose client library would wait for the socket itself refuses to
    // (after the work of megabytes, which under a thread sanitizer on a busy
    // machine took 6 s: `kLarge` past the bound). A name whose
    // lookup takes longer than the bound fails at the bound too, and so do
    // callers of one pool that get their turn late. All run at
    // once; those still waiting after `kStuck` have no end of their own:
    // the peers are stopped, which ends them.
    void stalled_connects_end_at_their_bound() {
        using namespace std::chrono_literals;
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::milliseconds kBound = 1100ms, kLate = 800ms, kLarge = 12s, kStuck = 15s;
        zelk::test::ScopedEnv env;
        Engine::trust(env, TlsPeer::dir() + "/ca.pem");  // the CA of the relays' own certificate
        FullBacklog black_hole;
        ASSERT_TRUE(black_hole.hangs(200ms)) << "the full accept queue did not hold connects back";
        Relay silent(stalled_after_first_words(server_.port));
        Relay after_tls(Engine::unanswered_after_tls(server_.port));
        Relay without_tls(Engine::without_tls(server_.port, false));
        Relay unread(Engine::unanswered_after_tls(server_.port, false));
        Relay trickling(Engine::answer_in_byte_records(server_.port, 1'000'000));  // a packet MariaDB's connector takes
        const std::string huge(8 << 20, 'u');  // more than the buffers of both sockets hold by default
        const struct {
            const char* what;
            int port;
            SslMode mode;
            std::string user = {};
            bool sooner = false;
            const char* host = nullptr;
            int callers = 1;  // more: callers of one pool of half as many connections, each after the last
        } rows[] = {
            {"a black hole, Disable", black_hole.port(), SslMode::Disable},
            {"a black hole, Prefer", black_hole.port(), SslMode::Prefer},
            {"a black hole, Require", black_hole.port(), SslMode::Require},
            {"silent once the client has spoken, Disable", silent.port(), SslMode::Disable},
            {"silent once the client has spoken, Prefer", silent.port(), SslMode::Prefer},
            {"silent once the client has spoken, Require", silent.port(), SslMode::Require},
            {"a login unanswered after the TLS set-up, Prefer", after_tls.port(), SslMode::Prefer},
            {"a login unanswered after the TLS set-up, Require", after_tls.port(), SslMode::Require},
            {"a login unanswered without TLS offered, Prefer", without_tls.port(), SslMode::Prefer},
            {"a login larger than the socket takes, unread after the TLS set-up, Prefer", unread.port(),
             SslMode::Prefer, huge, true},
            {"a login larger than the socket takes, unread after the TLS set-up, Require", unread.port(),
             SslMode::Require, huge, true},
            {"a login answer that keeps arriving in records of a byte, Prefer", trickling.port(), SslMode::Prefer},
            {"a login answer that keeps arriving in records of a byte, Require", trickling.port(), SslMode::Require},
            {"a name whose lookup takes longer, Disable", server_.port, SslMode::Disable, {}, false, kSlowHost},
            {"a name whose lookup takes longer, Prefer", server_.port, SslMode::Prefer, {}, false, kSlowHost},
            {"a name whose lookup takes longer, Require", server_.port, SslMode::Require, {}, false, kSlowHost},
            {"silent once the client has spoken, Prefer, through a pool", silent.port(), SslMode::Prefer, {}, false,
             nullptr, 4},
        };
        static_assert(kSlowLookup > kBound + kLate);
        struct Outcome {
            std::string text;
            Clock::duration took;
            bool sooner;
        };
        std::vector<std::pair<std::string, std::future<Outcome>>> runs;
        for (const auto& row : rows) {
            for (bool signalled : {false, true}) {
                auto c = config();
                c.port = static_cast<std::uint16_t>(row.port);
                c.ssl_mode = row.mode;
                if (!row.user.empty()) c.username = row.user;
                if (row.host) c.host = row.host;
                c.max_connections = static_cast<std::uint32_t>(std::max(1, row.callers / 2));
                // A caller that gets its turn just before its bound has only
                // what is left of it to connect in.
                auto pool = row.callers > 1 ? std::make_shared<ZELKDatabasePool>(c, nullptr, kBound) : nullptr;
                for (int caller = 0; caller < row.callers; ++caller) {
                    runs.emplace_back(
                        std::string(row.what) + (signalled ? ", a signal every 50 ms" : "") +
                            (pool ? ", caller " + std::to_string(caller) : ""),
                        std::async(std::launch::async, [c, signalled, sooner = row.sooner, pool, caller] {
                            std::this_thread::sleep_for(caller * 20ms);
                            std::optional<PeriodicSignal> signal;
                            if (signalled) signal.emplace(50ms);
                            sql::ServerOptions o;
                            o.pool.acquire_timeout = kBound;
                            o.attempt_timeout = kBound;
                            const auto started = Clock::now();
                            const std::string text = pool ? error_of(pool->get()) : error_of(Engine::create(c, o));
                            // (the start of it: a text may hold the login's name)
                            return Outcome{text.substr(0, 300), Clock::now() - started, sooner};
                        }));
                }
            }
        }
        const auto stuck = Clock::now() + kStuck;
        std::vector<std::string> waiting;
        for (auto& [what, run] : runs) {
            if (run.wait_until(stuck) != std::future_status::ready) waiting.push_back(what);
        }
        EXPECT_TRUE(waiting.empty()) << "still waiting after " << kStuck.count() << " ms: "
                                     << ::testing::PrintToString(waiting);
        if (!waiting.empty()) {
            silent.stop();
            after_tls.stop();
            without_tls.stop();
            unread.stop();
            trickling.stop();
            black_hole.close();  // its next SYN is refused
        }
        for (auto& [what, run] : runs) {
            SCOPED_TRACE(what);
            const Outcome o = run.get();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count();
            EXPECT_NE(o.text, "<no error>");
            if (o.sooner) {
                EXPECT_LE(o.took, kBound + kLarge) << ms << " ms: " << o.text;
            } else {
                EXPECT_GE(o.took, kBound - 50ms) << ms << " ms: " << o.text;
                EXPECT_LE(o.took, kBound + kLate) << ms << " ms: " << o.text;
            }
        }
        // The lookups left behind end on their own: waited for here, so that
        // no later case of this process sees them go.
        EXPECT_TRUE(wait_until([] { return slow_lookups_ended() == slow_lookups_begun(); }, kSlowLookup + 10s));
    }

    // The ssl modes against the test server, which offers TLS with a
    // certificate for localhost and 127.0.0.1 from a CA of the set's own,
    // and against the same server behind a relay that offers no TLS, and
    // one that offers it and fails to set it up: Disable talks in the
    // clear, Prefer over TLS where the server offers it and sets it up (in
    // the clear otherwise), Require over TLS or not at all. Where Require checks the
    // certificate (against the CAs the engine trusts), one from another CA
    // is refused, and where it checks names, so is a name the certificate
    // does not hold; the address and the name it holds pass. What Prefer
    // does with a certificate it cannot check is the engine's own.
    void ssl_modes() {
        using namespace std::chrono_literals;
        auto ca = services::tls_ca(server_);
        ASSERT_TRUE(ca) << ca.error();
        const std::string other_ca = TlsPeer::dir() + "/ca.pem";
        Relay plain(Engine::without_tls(server_.port));
        Relay failing(Engine::failing_tls(server_.port));
        enum Expect { Clear, Tls, Refused };
        enum Server { Offers, NoTls, FailingTls };
        const struct {
            const char* what;
            SslMode mode;
            std::string host;
            std::optional<std::string> trust;
            Expect expect;
            Server server = Offers;
        } rows[] = {
            {"Disable", SslMode::Disable, "127.0.0.1", std::nullopt, Clear},
            {"Prefer", SslMode::Prefer, "127.0.0.1", std::nullopt, Tls},
            {"Prefer, a certificate of another CA", SslMode::Prefer, "127.0.0.1", other_ca,
             Engine::prefer_checks_given_cas ? Clear : Tls},
            {"Require, the engine's own trust", SslMode::Require, "127.0.0.1", std::nullopt,
             Engine::verifies_by_default ? Refused : Tls},
            {"Require, the address", SslMode::Require, "127.0.0.1", *ca, Tls},
            {"Require, the name", SslMode::Require, "localhost", *ca, Tls},
            {"Require, a name the certificate does not hold", SslMode::Require, kSlowHost, *ca,
             Engine::verifies_name ? Refused : Tls},
            {"Require, a certificate of another CA", SslMode::Require, "127.0.0.1", other_ca, Refused},
            {"Disable, no TLS offered", SslMode::Disable, "127.0.0.1", std::nullopt, Clear, NoTls},
            {"Prefer, no TLS offered", SslMode::Prefer, "127.0.0.1", std::nullopt, Clear, NoTls},
            {"Require, no TLS offered", SslMode::Require, "127.0.0.1", *ca, Refused, NoTls},
            {"Disable, a TLS set-up that fails", SslMode::Disable, "127.0.0.1", std::nullopt, Clear, FailingTls},
            {"Prefer, a TLS set-up that fails", SslMode::Prefer, "127.0.0.1", std::nullopt, Clear, FailingTls},
            {"Require, a TLS set-up that fails", SslMode::Require, "127.0.0.1", *ca, Refused, FailingTls},
        };
        const std::string refused = "Failed to connect to " + std::string(Engine::name) +
                                    ": error occurred while attempting to establish a TLS connection: ";
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            zelk::test::ScopedEnv env;
            Engine::trust(env, row.trust);
            auto c = config();
            c.host = row.host;
            c.ssl_mode = row.mode;
            if (row.server != Offers)
                c.port = static_cast<std::uint16_t>((row.server == NoTls ? plain : failing).port());
            auto db = Engine::create(c);
            if (row.expect == Refused) {
                EXPECT_TRUE(error_of(db).starts_with(refused)) << error_of(db);
                if (row.server == NoTls) {
                    EXPECT_EQ(error_of(db), refused + Engine::no_tls_under_require);
                }
                continue;
            }
            ASSERT_TRUE(db) << error_of(db);
            EXPECT_EQ(first_int(**db, Engine::tls_in_use), row.expect == Tls ? 1 : 0);
        }
    }

    // OpenSSL keeps process-wide locks of its own and does nothing for them
    // at a fork: a child forked while another thread held one finds it held
    // for good. Here a thread logs in again and again (PostgreSQL's SCRAM
    // login hashes and draws random bytes through OpenSSL) while children
    // are forked every few milliseconds; each makes a TLS context, draws
    // random bytes and hashes, as its own HTTPS client would, within the
    // bound. One still waiting then is killed.
    void children_forked_beside_logins_use_openssl_of_their_own() {
        using namespace std::chrono_literals;
        if (!kForkWhileAllocating)
            GTEST_SKIP() << "the sanitizer's allocator hangs a child forked while another thread allocates";
        constexpr int kChildren = 100;
        constexpr auto kEnds = 5s;
        std::atomic<bool> stop{false};
        std::atomic<int> logins{0}, refused{0};
        std::thread logging_in([&] {
            while (!stop.load()) {
                auto db = Engine::create(config());
                (db && (*db)->query("SELECT 1") ? logins : refused).fetch_add(1);
            }
        });
        const std::vector<pid_t> children = fork_children(kChildren, [] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            unsigned char bytes[32];
            unsigned int length = 0;
            const bool ok = ctx && RAND_bytes(bytes, sizeof bytes) == 1 &&
                            EVP_Digest(bytes, sizeof bytes, bytes, &length, EVP_sha256(), nullptr) == 1;
            return ok ? 0 : 1;
        });
        stop = true;
        logging_in.join();
        EXPECT_EQ(refused.load(), 0) << "logins of the parent that failed";
        EXPECT_GT(logins.load(), 0);
        const ChildEnds ends = wait_for_children(children, kEnds);
        EXPECT_EQ(ends.hung, 0) << "children still waiting after " << kEnds.count() << " s, of " << children.size();
        EXPECT_EQ(ends.failed, 0) << "children whose OpenSSL calls failed, of " << children.size();
    }

    // A host that sets SIGPIPE back to its default after its first database
    // (a habit of command-line tools), while the server ends sessions over
    // TLS (a KILL, a restart, an idle time-out): a connection left idle in
    // the pool, found dead and closed by the next call, and one lent when
    // its session ends, whose statements fail and which is closed when it
    // comes back. The closes write to a socket the server has closed (or
    // the driver shut): none may raise SIGPIPE in the host, and a later
    // call succeeds on a new connection. Changes the process's disposition:
    // run in a process of its own (run_alone.hpp), which ends with 0 unless
    // a check failed, and dies of SIGPIPE where a write raised it.
    void dead_sessions_raise_no_sigpipe() {
        auto c = config();
        c.ssl_mode = SslMode::Prefer;  // over TLS: the test server offers it
        c.max_connections = 1;
        ZELKDatabasePool pool(c);
        auto session = [&] {
            auto h = pool.get();
            EXPECT_TRUE(h) << error_of(h);
            return h ? first_int(*h, Engine::session_id) : -1;
        };
        {
            auto h = pool.get();
            ASSERT_TRUE(h) << error_of(h);
            ASSERT_EQ(first_int(*h, Engine::tls_in_use), 1);
        }
        ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
        // One call may still find the dead connection before the server's
        // end reaches it, and fail; the next one succeeds.
        auto two_tries = [&] {
            auto h = pool.get();
            ASSERT_TRUE(h) << error_of(h);
            if (!h->query("SELECT 1")) {
                auto r = h->query("SELECT 1");
                EXPECT_TRUE(r) << error_of(r);
            }
        };
        // Idle.
        const std::int64_t idle = session();
        ASSERT_GT(idle, 0);
        ASSERT_TRUE(db_->execute(Engine::end_session(idle)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        two_tries();
        // Lent: held by a transaction.
        {
            auto h = pool.get();
            ASSERT_TRUE(h) << error_of(h);
            auto tx = h->transaction();
            ASSERT_TRUE(tx) << error_of(tx);
            auto id = (*tx)->query(Engine::session_id);
            ASSERT_TRUE(id && id->row_count() == 1) << error_of(id);
            const std::int64_t lent = db_value_i64(*id->rows()[0].values()[0]).value_or(-1);
            ASSERT_GT(lent, 0);
            ASSERT_TRUE(db_->execute(Engine::end_session(lent)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 0; i < 3; ++i) EXPECT_FALSE((*tx)->query("SELECT 1"));
            (void)(*tx)->rollback();
        }
        two_tries();
        EXPECT_GT(session(), 0);
    }

    services::Server server_;
    std::shared_ptr<ZELKDatabase> db_;
    std::vector<std::string> cleanup_;
};

}  // namespace zelk::testing
