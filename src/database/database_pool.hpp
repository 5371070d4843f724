// The pool of database connections for one configuration, with dynamic
// scaling. `get` hands out a PooledDatabase: an idle connection when a fresh
// one is there (stale ones met on the way are closed), else a new one; the
// handle gives its connection back when it goes, while that connection is
// still open. After each `get` the pool checks its utilization (active /
// total) and may add idle connections or close idle ones, as its
// DynamicPoolConfig says. Nothing happens between calls: the pool owns no
// thread and no timer.
//
// The setting max_connections bounds the connections the pool holds (idle,
// lent and being opened), and each connection the pool makes is one server
// connection, so it bounds what the server sees of the pool. A `get` that
// finds none idle and no room waits in line for one to come back (or for
// room), up to the acquire time; a connection that comes back while the
// pool holds more than the setting allows (it was lowered) is closed. At
// most the configuration's max_connections `get` calls run at once.
//
// Copies of a pool share everything (idle map, permits, counters, settings,
// tracker, flags) but their own copy of the configuration.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "database/database.hpp"
#include "database/database_config.hpp"

namespace zelk {

// The scaling settings; none is checked.
struct DynamicPoolConfig {
    double scale_up_threshold = 0.8;
    double scale_down_threshold = 0.3;
    std::uint64_t scale_down_cooldown_secs = 300;
    std::uint32_t min_connections = 2;
    std::uint32_t max_connections = 50;
    std::uint32_t scale_up_step = 2;
    std::uint32_t scale_down_step = 1;
    bool enable_dynamic_scaling = true;

    static DynamicPoolConfig create() { return DynamicPoolConfig(); }
};

// A snapshot of the counters; utilization is active / total (0 for none).
struct DatabaseMetrics {
    std::uint64_t active_connections = 0;
    std::uint64_t idle_connections = 0;
    std::uint64_t total_connections = 0;
    std::uint64_t total_queries = 0;
    std::uint64_t total_errors = 0;
    double utilization = 0.0;
};

// When the current period of low utilization began.
struct LowUtilizationTracker {
    std::optional<clock::SteadyTime> low_since;
    bool is_low = false;
};

struct DatabasePoolShared;
class PooledDatabase;

class ZELKDatabasePool {
public:
    using ConnectionFactory = std::function<Result<std::shared_ptr<ZELKDatabase>>(const ZELKDatabaseConfig&)>;

    // The longest a `get` waits, for its turn and for a connection.
    static constexpr std::chrono::milliseconds kAcquireTimeout{30'000};

    // Opens nothing and cannot fail.
    explicit ZELKDatabasePool(const ZELKDatabaseConfig& config);
    // With another way to make connections (an empty factory: the engine's
    // driver) or another acquire time (tests).
    ZELKDatabasePool(const ZELKDatabaseConfig& config, ConnectionFactory factory,
                     std::chrono::milliseconds acquire_timeout = kAcquireTimeout);

    // A pool sharing all state with this one.
    ZELKDatabasePool clone() const { return *this; }

    // A connection for the caller. Errors: a failed creation; PoolError
    // "pool timed out while waiting for an open connection" when none came
    // free within the acquire time; Config for a pool whose configured
    // max_connections is 0, which hands out nothing.
    Result<PooledDatabase> get();

    // One new connection for the configuration's engine: a driver holding
    // one server connection, opened by `by` at the latest (the driver's
    // acquire timeout from now when not given): a `get` makes its
    // connections within its own acquire time. Failures are Config errors:
    // "Unsupported database type", or the driver's constructor text.
    Result<std::shared_ptr<ZELKDatabase>> create_connection(
        std::optional<std::chrono::steady_clock::time_point> by = std::nullopt) const;

    const ZELKDatabaseConfig& config() const noexcept { return config_; }
    DatabaseMetrics metrics() const;
    double utilization() const;
    // "Pool status - Active: {}, Idle: {}, Total: {}, Queries: {}, Errors: {}, Utilization: {:.2}%"
    std::string status() const;

    DynamicPoolConfig dynamic_config() const;
    // The settings are shared state: copies see the change at their next
    // check; a raised max_connections lets waiting callers open connections.
    void set_dynamic_config(const DynamicPoolConfig& c) const;
    // Changes one setting under the settings lock.
    void update_dynamic_config(const std::function<void(DynamicPoolConfig&)>& change) const;

    bool is_scaling() const;
    std::uint64_t current_pool_size() const;
    // The ids of the idle connections, in the map's order, and the callers
    // waiting for a connection (tests).
    std::vector<std::uint32_t> idle_ids() const;
    std::size_t waiting() const;

private:
    friend class PooledDatabase;

    bool is_stale(clock::SteadyTime now, clock::SteadyTime last_used, clock::SteadyTime created_at) const;
    void check_and_scale(std::chrono::steady_clock::time_point by);
    void do_scaling(const DynamicPoolConfig& settings, std::chrono::steady_clock::time_point by);
    void remove_idle_connections(std::uint32_t n);

    std::shared_ptr<DatabasePoolShared> shared_;
    ZELKDatabaseConfig config_;
    std::chrono::seconds idle_timeout_;
    std::chrono::seconds max_lifetime_;
    std::chrono::milliseconds acquire_timeout_;
};

// A connection lent by the pool. Every operation goes to the connection;
// each statement (a batch's items one by one) counts in the pool's
// total_queries. Dropping the handle gives the connection back to the pool
// (or to a caller waiting for one) when it is still open.
class PooledDatabase final : public ZELKDatabase {
public:
    PooledDatabase(PooledDatabase&& o) noexcept;
    PooledDatabase& operator=(PooledDatabase&&) = delete;
    PooledDatabase(const PooledDatabase&) = delete;
    ~PooledDatabase() override;

    std::uint32_t id() const noexcept { return id_; }
    const std::shared_ptr<ZELKDatabase>& database() const noexcept { return database_; }

    DatabaseType database_type() const override;
    Result<std::uint64_t> execute(std::string_view sql) override;
    Result<ZELKDBResult> query(std::string_view sql) override;
    Result<std::optional<ZELKDBRow>> query_one(std::string_view sql) override;
    Result<bool> ping() override;
    bool is_connected() const override;
    void close() override;
    Result<std::uint64_t> execute_with_params(std::string_view sql, const DBParams& params) override;
    Result<ZELKDBResult> query_with_params(std::string_view sql, const DBParams& params) override;
    Result<std::unique_ptr<ZELKDatabaseTransaction>> transaction() override;
    void close_nowait() override;

private:
    friend class ZELKDatabasePool;
    PooledDatabase(std::shared_ptr<ZELKDatabase> database, std::shared_ptr<DatabasePoolShared> pool,
                   std::uint32_t id, clock::SteadyTime created_at);
    void count_query() const;

    std::shared_ptr<ZELKDatabase> database_;
    std::shared_ptr<DatabasePoolShared> pool_;
    std::uint32_t id_;
    clock::SteadyTime created_at_;
};

}  // namespace zelk
