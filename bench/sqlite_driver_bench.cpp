// The SQLite driver's query_with_params against a raw sqlite3 loop doing the
// same work (one prepared statement: bind, step, read every column), which
// is the limit; and the database pool's get and return on the reuse path,
// which does no I/O. Target: the driver within 1.3x of the raw loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "database/backends/sqlite.hpp"
#include "database/database_pool.hpp"

namespace {

// Ids run from 1 to this count, and both lookup loops cycle through the same range, so each query
// finds exactly one row.
constexpr int kRows = 1000;
// The star yields columns in table order (created, id, name, price); the raw loop reads them by
// those positions, so a change to the table must be matched there.
constexpr const char* kById = "SELECT * FROM items WHERE id = ?";

// The static's initialiser runs once, on the first call, so all the benchmarks in the process
// share one filled database file.
const std::string& database_path() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "zelk-sqlite-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer; the file's path can be
        // built only afterwards.
        if (!mkdtemp(dir.data())) std::abort();
        std::string p = dir + "/bench.db";
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        // The BEGIN stays open across the inserts below, so they form one transaction instead of a
        // commit per row.
        sqlite3_exec(db, "PRAGMA synchronous = OFF; CREATE TABLE items (created TEXT, id INTEGER PRIMARY KEY, "
                         "name TEXT, price REAL); BEGIN",
                     nullptr, nullptr, nullptr);
        for (int i = 1; i <= kRows; ++i) {
            std::string sql = "INSERT INTO items VALUES ('2024-01-" + std::to_string(i % 28 + 10) + "', " +
                              std::to_string(i) + ", 'item " + std::to_string(i) + "', " +
                              std::to_string(i * 0.25) + ")";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

void RawSqliteById(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, kById, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    int i = 0;
    for (auto _ : state) {
        // Counter 0 gives "1", 999 gives "1000" and 1000 wraps to "1". The id is bound as text;
        // the column's INTEGER affinity converts it for the comparison.
        std::string id = std::to_string(i++ % kRows + 1);
        // SQLITE_STATIC makes no copy, so the string must outlive the stepping; it lives until the
        // iteration ends, after the binding is cleared.
        sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string created(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            std::int64_t key = sqlite3_column_int64(s, 1);
            std::string name(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
            double price = sqlite3_column_double(s, 3);
            benchmark::DoNotOptimize(created);
            benchmark::DoNotOptimize(key);
            benchmark::DoNotOptimize(name);
            benchmark::DoNotOptimize(price);
        }
        // A statement that has been stepped must be reset before it can be bound again.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(RawSqliteById)->Name("SQLite row by id [raw sqlite3 loop]");

void DriverQueryWithParams(benchmark::State& state) {
    auto db = zelk::SQLiteDatabase::create("sqlite:" + database_path(), zelk::ZELKDatabaseConfig::create_sqlite());
    if (!db) {
        state.SkipWithError(db.error().display().c_str());
        return;
    }
    int i = 0;
    for (auto _ : state) {
        // The parameters are built inside the timed loop, as the raw loop builds its id string.
        zelk::DBParams params{zelk::DBValue(std::to_string(i++ % kRows + 1))};
        auto r = (*db)->query_with_params(kById, params);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(DriverQueryWithParams)->Name("SQLite row by id [zelk]");

void PoolGetAndReturn(benchmark::State& state) {
    auto config = zelk::ZELKDatabaseConfig::create_sqlite();
    config.database = database_path();
    zelk::ZELKDatabasePool pool(config);
    // The handle dies at the end of each iteration, so its destruction is timed along with the
    // get.
    for (auto _ : state) {
        auto handle = pool.get();
        benchmark::DoNotOptimize(handle);
    }
}
BENCHMARK(PoolGetAndReturn);

}  // namespace

BENCHMARK_MAIN();
