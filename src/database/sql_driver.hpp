// One driver for every engine: the ZELKDatabase and transaction contracts
// over a ConnPool of the engine's connections. An engine gives its name, its
// DatabaseType and its connection type, whose operations report a cause
// text on failure:
//
//   struct Engine {
//       static constexpr std::string_view name = "SQLite";
//       static constexpr DatabaseType type = DatabaseType::SQLite;
//       using Conn = ...;  // execute/query/query_one(sql, params), begin,
//                          // commit, rollback, is_alive, make_clean
//   };
//
// A Conn may also say, after a failed statement, `retry_elsewhere()`: the
// failure came from its own stale state (a cached statement that no longer
// fits its table), the connection is broken, and the same call can safely
// run again on another connection.
//
// The driver wraps each cause as "<engine> <operation> error: <cause>".
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "database/conn_pool.hpp"
#include "database/database.hpp"

namespace zelk::sql {

inline ZELKError driver_error(std::string_view engine, std::string_view operation, std::string_view cause) {
    return ZELKError::other(fmt::format("{} {} error: {}", engine, operation, cause));
}

inline const DBParams& no_params() {
    static const DBParams empty;
    return empty;
}

template <class Engine>
class SqlTransaction final : public ZELKDatabaseTransaction {
public:
    using Lease = typename ConnPool<typename Engine::Conn>::Lease;

    explicit SqlTransaction(Lease lease) : open_(std::move(lease)) {}
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    // Dropped while open: rolled back. Its connection goes back only clean.
    ~SqlTransaction() override {
        std::lock_guard lk(mu_);
        if (open_) {
            (void)(*open_)->rollback();
            open_.reset();
        }
    }

    Result<std::uint64_t> execute(std::string_view sql) override {
        std::lock_guard lk(mu_);
        if (!open_) return Unexpected(closed());
        auto r = (*open_)->execute(sql, no_params());
        if (!r) return Unexpected(driver_error(Engine::name, "transaction execute", r.error()));
        return *r;
    }

    Result<ZELKDBResult> query(std::string_view sql) override {
        std::lock_guard lk(mu_);
        if (!open_) return Unexpected(closed());
        auto r = (*open_)->query(sql, no_params());
        if (!r) return Unexpected(driver_error(Engine::name, "transaction query", r.error()));
        return std::move(*r);
    }

    Result<void> commit() override { return finish(true); }
    Result<void> rollback() override { return finish(false); }
    Result<void> close() override { return finish(false); }

private:
    static ZELKError closed() { return ZELKError::other(fmt::format("{} transaction already closed", Engine::name)); }

    // Takes the transaction out first, so it is over whatever happens; a
    // failed commit or rollback leaves it open on the connection, which the
    // pool then rolls back (or closes) when the lease returns.
    Result<void> finish(bool commit) {
        std::lock_guard lk(mu_);
        if (!open_) return Unexpected(closed());
        Lease lease = std::move(*open_);
        open_.reset();
        auto r = commit ? lease->commit() : lease->rollback();
        if (!r)
            return Unexpected(
                driver_error(Engine::name, commit ? "transaction commit" : "transaction rollback", r.error()));
        return {};
    }

    std::mutex mu_;
    std::optional<Lease> open_;
};

template <class Engine>
class SqlDriver final : public ZELKDatabase {
public:
    using Conn = typename Engine::Conn;
    using Pool = ConnPool<Conn>;

    // `keep` lives as long as the driver (an in-memory database it pins).
    SqlDriver(ZELKDatabaseConfig config, std::shared_ptr<Pool> pool, std::shared_ptr<void> keep = {})
        : config_(std::move(config)), keep_(std::move(keep)), pool_(std::move(pool)) {}
    SqlDriver(const SqlDriver&) = delete;
    SqlDriver& operator=(const SqlDriver&) = delete;
    // Nothing waits here: connections still lent close when they come back.
    ~SqlDriver() override { pool_->close_nowait(); }

    DatabaseType database_type() const override { return Engine::type; }

    Result<std::uint64_t> execute(std::string_view sql) override {
        return run("execute", [&](Conn& c) { return c.execute(sql, no_params()); });
    }
    Result<ZELKDBResult> query(std::string_view sql) override {
        return run("query", [&](Conn& c) { return c.query(sql, no_params()); });
    }
    Result<std::optional<ZELKDBRow>> query_one(std::string_view sql) override {
        return run("query_one", [&](Conn& c) { return c.query_one(sql, no_params()); });
    }
    Result<bool> ping() override {
        return run("ping", [&](Conn& c) -> Outcome<bool> {
            auto row = c.query_one("SELECT 1", no_params());
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return fixed(kNoRows);
            return true;
        });
    }
    bool is_connected() const override { return !pool_->is_closed(); }
    void close() override { pool_->close(); }
    void close_nowait() override { pool_->close_nowait(); }

    Result<std::uint64_t> execute_with_params(std::string_view sql, const DBParams& params) override {
        return run("execute_with_params", [&](Conn& c) { return c.execute(sql, params); });
    }
    Result<ZELKDBResult> query_with_params(std::string_view sql, const DBParams& params) override {
        return run("query_with_params", [&](Conn& c) { return c.query(sql, params); });
    }

    Result<std::unique_ptr<ZELKDatabaseTransaction>> transaction() override {
        auto lease = pool_->acquire();
        if (!lease) return Unexpected(driver_error(Engine::name, "transaction begin", lease.error()));
        auto begun = (*lease)->begin();
        if (!begun) return Unexpected(driver_error(Engine::name, "transaction begin", begun.error()));
        return std::make_unique<SqlTransaction<Engine>>(std::move(*lease));
    }

    const ZELKDatabaseConfig& config() const noexcept { return config_; }
    const std::shared_ptr<Pool>& pool() const noexcept { return pool_; }

private:
    static bool retry_elsewhere(const Conn& c) {
        if constexpr (requires { c.retry_elsewhere(); })
            return c.retry_elsewhere();
        else
            return false;
    }

    // One statement on one lent connection, given back before returning.
    // Every pooled connection may hold the same stale statement: each one
    // that fails so is closed and the call goes to the next, until it
    // succeeds or fails on a connection opened for it. The broken one is
    // closed before the next is asked for, so a pool of one serves too.
    template <class F>
    auto run(std::string_view operation, F&& f) -> Result<typename std::invoke_result_t<F, Conn&>::value_type> {
        for (;;) {
            auto lease = pool_->acquire();
            if (!lease) return Unexpected(driver_error(Engine::name, operation, lease.error()));
            auto r = f(**lease);
            if (r) return std::move(*r);
            if (lease->fresh() || !retry_elsewhere(**lease))
                return Unexpected(driver_error(Engine::name, operation, r.error()));
            lease->discard();
        }
    }

    ZELKDatabaseConfig config_;
    std::shared_ptr<void> keep_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace zelk::sql
