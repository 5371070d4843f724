// The PostgreSQL and MySQL drivers' query_with_params against raw client
// loops doing the same work on one connection (the limits): libpq's
// PQexecPrepared of one prepared statement, and libmariadb's prepared
// statement with bound results, each reading every column of the row.
// Target: each driver within 1.15x of its raw loop. Both sides talk over TLS
// where the test servers offer it, as the drivers' default ssl mode
// (Prefer) does. Needs the servers of scripts/services (SERVICES_ENV); a
// missing server skips its cases.
//
// Beside them, how long a fork takes the forking thread while another
// thread logs in again and again under an ssl mode: a fork waits for the
// TLS steps under way (net/tls_step.hpp), each a move that never waits for
// the server. The mean per fork, and the longest as a counter (ms).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../tests/cpp/database_servers.hpp"
#include "database/backends/mysql.hpp"
#include "database/backends/postgres.hpp"

namespace {

namespace services = zelk::testing::services;
using zelk::testing::config_for;

constexpr int kRows = 1000;

// A table of 1,000 rows (text date, integer id, text, real) made through the
// driver itself, dropped when the process ends.
struct Table {
    std::shared_ptr<zelk::ZELKDatabase> db;
    std::string name;
    ~Table() {
        // Does nothing for a Table without a database, the state left when no server was found.
        // The name must therefore be set together with db.
        if (db) (void)db->execute("DROP TABLE IF EXISTS " + name);
    }
};

// Sends all the rows in one INSERT, so filling the table takes two statements however large kRows
// is. The ids run from 1 to kRows without gaps, which the lookups by id rely on.
void fill(zelk::ZELKDatabase& db, const std::string& name, const std::string& columns) {
    (void)db.execute("CREATE TABLE " + name + " (" + columns + ")");
    std::string values;
    for (int i = 1; i <= kRows; ++i) {
        if (!values.empty()) values += ",";
        // The day part runs from 10 to 37 (i = 28 gives 10, i = 27 gives 37), so it has two digits
        // in every row and the text is 10 characters long. It need not be a real date, as both
        // tables store it as text.
        values += "('2024-01-" + std::to_string(i % 28 + 10) + "', " + std::to_string(i) + ", 'item " +
                  std::to_string(i) + "', " + std::to_string(i * 0.25) + ")";
    }
    (void)db.execute("INSERT INTO " + name + " VALUES " + values);
}

struct Pg {
    std::optional<services::Server> server;
    Table table;
    std::string error;
    // On a missing server this returns with `server` empty and the reason in `error`; the
    // benchmarks test `server` and skip with that text.
    Pg() {
        auto s = services::server("postgres");
        if (!s) {
            error = s.error();
            return;
        }
        server = *s;
        auto db = zelk::PostgresDatabase::create(config_for(*s, zelk::ZELKDatabaseConfig::postgres()));
        if (!db) {
            error = db.error().display();
            return;
        }
        // Assign first, fill after. Table declares a destructor and so has no implicit move: the
        // assignment copies, and the temporary then runs its own DROP TABLE IF EXISTS on this
        // name. Were the table filled before this line, that drop would remove it.
        table = Table{*db, services::unique_name("zelk_bench")};
        fill(**db, table.name, "created text, id int4 PRIMARY KEY, name text, price float8");
    }
};

Pg& pg() {
    // Built by the first benchmark that asks, then shared by the raw and the driver case, so both
    // read the same table. Its destruction at normal exit drops the table.
    static Pg p;
    return p;
}

void RawLibpqById(benchmark::State& state) {
    auto& p = pg();
    if (!p.server) return state.SkipWithError(p.error.c_str());
    const auto& s = *p.server;
    std::string port = std::to_string(s.port);
    // Two parallel arrays, each ended by a null pointer. No sslmode is given, so libpq uses its
    // own default, prefer, unless the environment sets another.
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {s.host.c_str(), port.c_str(), s.database.c_str(), s.user.c_str(), s.password.c_str(),
                          nullptr};
    PGconn* conn = PQconnectdbParams(keys, vals, 0);
    // Prepared once, outside the timed loop, and bound to this connection under the name "by_id".
    // With no parameter types given, the server infers that of $1 from the comparison with id.
    PGresult* prep = PQprepare(conn, "by_id", ("SELECT * FROM " + p.table.name + " WHERE id = $1").c_str(), 1,
                               nullptr);
    PQclear(prep);
    int i = 0;
    for (auto _ : state) {
        // Cycles through the ids that exist: i = 0 gives 1, i = 999 gives 1000, i = 1000 gives 1
        // again. Each lookup thus finds exactly one row.
        std::string id = std::to_string(i++ % kRows + 1);
        const char* params[] = {id.c_str()};
        // Null lengths and formats mean a text parameter, and the final 0 asks for text results,
        // which is why the numbers are parsed with strtoll and strtod below.
        PGresult* r = PQexecPrepared(conn, "by_id", 1, params, nullptr, nullptr, 0);
        for (int row = 0; row < PQntuples(r); ++row) {
            std::string created(PQgetvalue(r, row, 0));
            long long key = std::strtoll(PQgetvalue(r, row, 1), nullptr, 10);
            std::string name(PQgetvalue(r, row, 2));
            double price = std::strtod(PQgetvalue(r, row, 3), nullptr);
            benchmark::DoNotOptimize(created);
            benchmark::DoNotOptimize(key);
            benchmark::DoNotOptimize(name);
            benchmark::DoNotOptimize(price);
        }
        // PQgetvalue returns pointers into the result, so it is cleared only after the strings
        // have been copied out.
        PQclear(r);
    }
    PQfinish(conn);
}
BENCHMARK(RawLibpqById)->Name("PostgreSQL row by id [raw libpq PQexecPrepared]")->UseRealTime();

void PostgresDriverById(benchmark::State& state) {
    auto& p = pg();
    if (!p.server) return state.SkipWithError(p.error.c_str());
    const std::string sql = "SELECT * FROM " + p.table.name + " WHERE id = $1";
    int i = 0;
    for (auto _ : state) {
        // The id goes in as text, as in the raw loop, so that both sides bind the same kind of
        // parameter.
        zelk::DBParams params{zelk::DBValue(std::to_string(i++ % kRows + 1))};
        auto r = p.table.db->query_with_params(sql, params);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(PostgresDriverById)->Name("PostgreSQL row by id [zelk]")->UseRealTime();

struct My {
    std::optional<services::Server> server;
    Table table;
    std::string error;
    My() {
        auto s = services::server("mariadb");
        if (!s) {
            error = s.error();
            return;
        }
        server = *s;
        auto db = zelk::MySQLDatabase::create(config_for(*s, zelk::ZELKDatabaseConfig::mysql()));
        if (!db) {
            error = db.error().display();
            return;
        }
        // The same order as in Pg: the temporary's destructor drops this name, so the table is
        // created only afterwards.
        table = Table{*db, services::unique_name("zelk_bench")};
        fill(**db, table.name, "created VARCHAR(10), id INT PRIMARY KEY, name VARCHAR(20), price DOUBLE");
    }
};

My& my() {
    static My m;
    return m;
}

void RawMariadbById(benchmark::State& state) {
    auto& m = my();
    if (!m.server) return state.SkipWithError(m.error.c_str());
    const auto& s = *m.server;
    MYSQL* conn = mysql_init(nullptr);
    // Forces TCP, since the client library may otherwise take a Unix socket for a host such as
    // "localhost".
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &proto);
    my_bool tls = 1;  // when the server offers it, as the driver's Prefer
    mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &tls);
    mysql_real_connect(conn, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                       static_cast<unsigned>(s.port), nullptr, 0);
    MYSQL_STMT* stmt = mysql_stmt_init(conn);
    std::string sql = "SELECT * FROM " + m.table.name + " WHERE id = ?";
    mysql_stmt_prepare(stmt, sql.c_str(), sql.size());
    char created[32], name[64];
    unsigned long created_len = 0, name_len = 0;
    long long key = 0;
    double price = 0;
    // Zeroed first, so that unset members are null or 0. The entries follow the column order of
    // SELECT *: created, id, name, price.
    MYSQL_BIND out[4]{};
    out[0].buffer_type = MYSQL_TYPE_STRING;
    out[0].buffer = created;
    out[0].buffer_length = sizeof created;
    // Receives the value's real length at each fetch; the strings below are built from it, not
    // from a terminator.
    out[0].length = &created_len;
    out[1].buffer_type = MYSQL_TYPE_LONGLONG;
    out[1].buffer = &key;
    out[2].buffer_type = MYSQL_TYPE_STRING;
    out[2].buffer = name;
    out[2].buffer_length = sizeof name;
    out[2].length = &name_len;
    out[3].buffer_type = MYSQL_TYPE_DOUBLE;
    out[3].buffer = &price;
    int i = 0;
    for (auto _ : state) {
        std::string id = std::to_string(i++ % kRows + 1);
        // Bound afresh in each iteration because `id` is a new string whose address and size may
        // differ. It must stay alive until the execute has sent it.
        MYSQL_BIND in{};
        in.buffer_type = MYSQL_TYPE_STRING;
        in.buffer = id.data();
        in.buffer_length = id.size();
        mysql_stmt_bind_param(stmt, &in);
        mysql_stmt_execute(stmt);
        // Brings the whole result to the client before the first fetch, so the fetch loop below
        // reads from memory.
        mysql_stmt_store_result(stmt);
        mysql_stmt_bind_result(stmt, out);
        while (mysql_stmt_fetch(stmt) == 0) {
            std::string c(created, created_len), n(name, name_len);
            benchmark::DoNotOptimize(c);
            benchmark::DoNotOptimize(key);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(price);
        }
        // Releases the stored result before the statement is executed again in the next iteration.
        mysql_stmt_free_result(stmt);
    }
    mysql_stmt_close(stmt);
    mysql_close(conn);
}
BENCHMARK(RawMariadbById)->Name("MariaDB row by id [raw libmariadb prepared statement]")->UseRealTime();

void MySQLDriverById(benchmark::State& state) {
    auto& m = my();
    if (!m.server) return state.SkipWithError(m.error.c_str());
    const std::string sql = "SELECT * FROM " + m.table.name + " WHERE id = ?";
    int i = 0;
    for (auto _ : state) {
        zelk::DBParams params{zelk::DBValue(std::to_string(i++ % kRows + 1))};
        auto r = m.table.db->query_with_params(sql, params);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(MySQLDriverById)->Name("MariaDB row by id [zelk]")->UseRealTime();

// One thread logs in over and over while this one times fork() alone. Timing starts only after a
// first login has succeeded, so that connection set-up is known to work by then.
template <class Db>
void fork_beside_logins(benchmark::State& state, const char* server, zelk::ZELKDatabaseConfig base,
                        zelk::SslMode mode) {
    auto s = services::server(server);
    if (!s) return state.SkipWithError(s.error().c_str());
    auto c = config_for(*s, std::move(base));
    c.ssl_mode = mode;
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::thread logging_in([&] {
        while (!stop.load()) {
            // The connection belongs to this one pass, so the next pass has to log in again; only
            // a login followed by a good ping is counted.
            if (auto db = Db::create(c); db && (*db)->ping()) logins.fetch_add(1);
        }
    });
    while (logins.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double longest = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        // _exit and not exit: the child must not run the static destructors it inherited, as those
        // of Pg and My would drop the tables the parent still uses, nor flush copied output
        // buffers.
        if (pid == 0) ::_exit(0);
        // Read in the parent as soon as fork returns, so neither the child's end nor the pause
        // below counts.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(took);
        longest = std::max(longest, took);
        ::waitpid(pid, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Set before the join, which would otherwise never return. The thread uses locals of this
    // function by reference, so it has to end before they do.
    stop = true;
    logging_in.join();
    // From seconds to milliseconds: 0.0042 is shown as 4.2.
    state.counters["longest_ms"] = longest * 1000;
    state.counters["logins"] = logins.load();
}

void ForkBesidePostgresLogins(benchmark::State& state, zelk::SslMode mode) {
    fork_beside_logins<zelk::PostgresDatabase>(state, "postgres", zelk::ZELKDatabaseConfig::postgres(), mode);
}
void ForkBesideMariadbLogins(benchmark::State& state, zelk::SslMode mode) {
    fork_beside_logins<zelk::MySQLDatabase>(state, "mariadb", zelk::ZELKDatabaseConfig::mysql(), mode);
}
// (MariaDB's Require checks the certificate against the system's CAs, which
// do not hold the test servers' own: Prefer is its TLS here.)
BENCHMARK_CAPTURE(ForkBesidePostgresLogins, disable, zelk::SslMode::Disable)
    ->Name("fork beside PostgreSQL logins, Disable")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ForkBesidePostgresLogins, require, zelk::SslMode::Require)
    ->Name("fork beside PostgreSQL logins, Require")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ForkBesideMariadbLogins, disable, zelk::SslMode::Disable)
    ->Name("fork beside MariaDB logins, Disable")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ForkBesideMariadbLogins, prefer, zelk::SslMode::Prefer)
    ->Name("fork beside MariaDB logins, Prefer")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
