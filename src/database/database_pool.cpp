#include "database/database_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <semaphore>
#include <shared_mutex>

#include "database/backends/mysql.hpp"
#include "database/backends/postgres.hpp"
#include "database/backends/sqlite.hpp"

namespace zelk {

namespace {

// The platform's semaphore counts up to INT_MAX; a larger limit is as good
// as none.
constexpr std::ptrdiff_t kMaxPermits = std::numeric_limits<int>::max();
using Permits = std::counting_semaphore<kMaxPermits>;

struct PoolConnection {
    std::shared_ptr<ZELKDatabase> database;
    clock::SteadyTime last_used;
    clock::SteadyTime created_at;
};

// The whole seconds from `since` to `now`, 0 when `now` is earlier.
std::chrono::nanoseconds elapsed(clock::SteadyTime now, clock::SteadyTime since) {
    return now > since ? now - since : std::chrono::nanoseconds(0);
}

}  // namespace

struct DatabasePoolShared {
    explicit DatabasePoolShared(const ZELKDatabaseConfig& config, ZELKDatabasePool::ConnectionFactory f)
        : factory(std::move(f)),
          permit_count(config.max_connections),
          permits(std::min<std::ptrdiff_t>(config.max_connections, kMaxPermits)),
          current_pool_size(config.max_connections) {
        dynamic_config.min_connections = config.min_idle_connections;
        dynamic_config.max_connections = config.max_connections;
    }

    // Takes the first idle entry out of the map, if any.
    std::optional<std::pair<std::uint32_t, PoolConnection>> take_first() {
        std::lock_guard lk(connections_mu);
        if (connections.empty()) return std::nullopt;
        auto node = connections.extract(connections.begin());
        return std::make_pair(node.key(), std::move(node.mapped()));
    }
    std::optional<PoolConnection> take(std::uint32_t id) {
        std::lock_guard lk(connections_mu);
        auto node = connections.extract(id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }
    void put(std::uint32_t id, PoolConnection c) {
        std::lock_guard lk(connections_mu);
        connections.insert_or_assign(id, std::move(c));
    }
    std::uint32_t next_id() { return static_cast<std::uint32_t>(next_connection_id.fetch_add(1)); }

    const ZELKDatabasePool::ConnectionFactory factory;  // empty: the engine's driver

    mutable std::mutex connections_mu;
    std::map<std::uint32_t, PoolConnection> connections;
    std::atomic<std::uint64_t> next_connection_id{0};
    const std::uint32_t permit_count;
    Permits permits;
    std::atomic<std::uint64_t> idle_connections{0};
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> total_connections{0};
    std::atomic<std::uint64_t> total_queries{0};
    std::atomic<std::uint64_t> total_errors{0};
    mutable std::shared_mutex dynamic_mu;
    DynamicPoolConfig dynamic_config;
    std::mutex tracker_mu;
    LowUtilizationTracker utilization_tracker;
    std::atomic<bool> scaling_in_progress{false};
    std::atomic<std::uint64_t> current_pool_size;

    // The one in-memory SQLite database of a pool configured with
    // ":memory:", made at the first connection and kept open by `memory_pin`
    // until the last copy of the pool goes.
    std::mutex memory_mu;
    std::string memory_name;
    std::shared_ptr<void> memory_pin;
};

// --- ZELKDatabasePool --------------------------------------------------------

ZELKDatabasePool::ZELKDatabasePool(const ZELKDatabaseConfig& config) : ZELKDatabasePool(config, nullptr) {}

ZELKDatabasePool::ZELKDatabasePool(const ZELKDatabaseConfig& config, ConnectionFactory factory)
    : shared_(std::make_shared<DatabasePoolShared>(config, std::move(factory))),
      config_(config),
      idle_timeout_(std::chrono::seconds(std::min<std::uint64_t>(config.idle_timeout_secs, INT64_MAX / 1'000'000'000))),
      max_lifetime_(std::chrono::seconds(std::min<std::uint64_t>(config.max_lifetime_secs, INT64_MAX / 1'000'000'000))) {
}

Result<std::shared_ptr<ZELKDatabase>> ZELKDatabasePool::create_connection() const {
    if (shared_->factory) return shared_->factory(config_);
    Result<std::shared_ptr<ZELKDatabase>> made;
    switch (config_.database_type) {
        case DatabaseType::SQLite:
            if (config_.database == ":memory:") {
                std::string name;
                {
                    std::lock_guard lk(shared_->memory_mu);
                    if (shared_->memory_name.empty()) {
                        shared_->memory_name = SQLiteDatabase::new_memory_name();
                        shared_->memory_pin = SQLiteDatabase::pin_memory(shared_->memory_name);
                    }
                    name = shared_->memory_name;
                }
                made = SQLiteDatabase::create_in_memory(name, config_);
            } else {
                made = SQLiteDatabase::create("sqlite:" + config_.database, config_);
            }
            break;
        case DatabaseType::Postgres:
            made = PostgresDatabase::create(config_);
            break;
        case DatabaseType::MySQL:
            made = MySQLDatabase::create(config_);
            break;
        case DatabaseType::MongoDB:
        case DatabaseType::Redis:
            return Unexpected(ZELKError::config("Unsupported database type"));
    }
    if (!made) return Unexpected(ZELKError::config(made.error().display()));
    return made;
}

bool ZELKDatabasePool::is_stale(clock::SteadyTime now, clock::SteadyTime last_used,
                                clock::SteadyTime created_at) const {
    return elapsed(now, last_used) > idle_timeout_ || elapsed(now, created_at) > max_lifetime_;
}

Result<PooledDatabase> ZELKDatabasePool::get() {
    auto& s = *shared_;
    if (s.permit_count == 0)
        return Unexpected(ZELKError::config("max_connections is 0: the pool hands out no connection"));
    s.permits.acquire();
    struct Permit {
        Permits& p;
        ~Permit() { p.release(); }
    } permit{s.permits};

    const auto now = clock::steady_now();
    std::optional<std::pair<std::uint32_t, PoolConnection>> found;
    while (auto entry = s.take_first()) {
        if (is_stale(now, entry->second.last_used, entry->second.created_at)) {
            entry->second.database->close_nowait();
            s.idle_connections.fetch_sub(1);
            s.total_connections.fetch_sub(1);
            continue;
        }
        s.idle_connections.fetch_sub(1);
        s.active_connections.fetch_add(1);
        found = std::move(entry);
        break;
    }
    if (!found) {
        auto made = create_connection();
        if (!made) {
            s.total_errors.fetch_add(1);
            return Unexpected(std::move(made.error()));
        }
        std::uint32_t id = s.next_id();
        s.total_connections.fetch_add(1);
        s.active_connections.fetch_add(1);
        found.emplace(id, PoolConnection{std::move(*made), now, now});
    }
    check_and_scale();
    return PooledDatabase(std::move(found->second.database), shared_, found->first, found->second.created_at);
}

void ZELKDatabasePool::check_and_scale() {
    DynamicPoolConfig settings = dynamic_config();
    if (!settings.enable_dynamic_scaling) return;
    bool expected = false;
    if (!shared_->scaling_in_progress.compare_exchange_strong(expected, true)) return;
    do_scaling(settings);
    shared_->scaling_in_progress.store(false);
}

void ZELKDatabasePool::do_scaling(const DynamicPoolConfig& settings) {
    auto& s = *shared_;
    const auto current = static_cast<std::uint32_t>(s.total_connections.load());
    const double u = utilization();
    auto reset_tracker = [&] {
        std::lock_guard lk(s.tracker_mu);
        s.utilization_tracker = LowUtilizationTracker{};
    };
    if (u > settings.scale_up_threshold) {
        reset_tracker();
        if (settings.max_connections <= current) return;
        std::uint32_t n = std::min(settings.max_connections - current, settings.scale_up_step);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto made = create_connection();
            if (!made) {
                s.total_errors.fetch_add(1);
                return;
            }
            std::uint32_t id = s.next_id();
            const auto now = clock::steady_now();
            s.put(id, PoolConnection{std::move(*made), now, now});
            s.idle_connections.fetch_add(1);
            s.total_connections.fetch_add(1);
        }
        s.current_pool_size.store(s.total_connections.load());
    } else if (u < settings.scale_down_threshold) {
        bool cooled = false;
        {
            std::lock_guard lk(s.tracker_mu);
            auto& t = s.utilization_tracker;
            const auto now = clock::steady_now();
            if (!t.is_low) {
                t.low_since = now;
                t.is_low = true;
            }
            auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed(now, *t.low_since)).count();
            cooled = static_cast<std::uint64_t>(whole) >= settings.scale_down_cooldown_secs;
        }
        if (cooled && current > settings.min_connections) {
            auto idle = static_cast<std::uint32_t>(s.idle_connections.load());
            std::uint32_t n = std::min({idle, settings.scale_down_step, current - settings.min_connections});
            if (n != 0) remove_idle_connections(n);
        }
    } else {
        reset_tracker();
    }
}

void ZELKDatabasePool::remove_idle_connections(std::uint32_t n) {
    auto& s = *shared_;
    const auto now = clock::steady_now();
    std::uint32_t removed = 0;
    auto collect = [&](bool stale_only) {
        std::vector<std::uint32_t> ids;
        std::lock_guard lk(s.connections_mu);
        for (const auto& [id, c] : s.connections) {
            if (ids.size() >= n - removed) break;
            if (!stale_only || elapsed(now, c.last_used) > idle_timeout_) ids.push_back(id);
        }
        return ids;
    };
    auto remove = [&](const std::vector<std::uint32_t>& ids) {
        for (std::uint32_t id : ids) {
            if (removed >= n) break;
            if (auto c = s.take(id)) {
                c->database->close_nowait();
                s.idle_connections.fetch_sub(1);
                s.total_connections.fetch_sub(1);
                ++removed;
            }
        }
    };
    remove(collect(true));
    if (removed < n) remove(collect(false));
    s.current_pool_size.store(s.total_connections.load());
}

DatabaseMetrics ZELKDatabasePool::metrics() const {
    const auto& s = *shared_;
    DatabaseMetrics m;
    m.active_connections = s.active_connections.load();
    m.idle_connections = s.idle_connections.load();
    m.total_connections = s.total_connections.load();
    m.total_queries = s.total_queries.load();
    m.total_errors = s.total_errors.load();
    m.utilization = m.total_connections == 0
                        ? 0.0
                        : static_cast<double>(m.active_connections) / static_cast<double>(m.total_connections);
    return m;
}

double ZELKDatabasePool::utilization() const {
    std::uint64_t total = shared_->total_connections.load();
    if (total == 0) return 0.0;
    return static_cast<double>(shared_->active_connections.load()) / static_cast<double>(total);
}

std::string ZELKDatabasePool::status() const {
    DatabaseMetrics m = metrics();
    return fmt::format("Pool status - Active: {}, Idle: {}, Total: {}, Queries: {}, Errors: {}, Utilization: {:.2f}%",
                       m.active_connections, m.idle_connections, m.total_connections, m.total_queries,
                       m.total_errors, m.utilization * 100.0);
}

DynamicPoolConfig ZELKDatabasePool::dynamic_config() const {
    std::shared_lock lk(shared_->dynamic_mu);
    return shared_->dynamic_config;
}

void ZELKDatabasePool::set_dynamic_config(const DynamicPoolConfig& c) const {
    std::unique_lock lk(shared_->dynamic_mu);
    shared_->dynamic_config = c;
}

void ZELKDatabasePool::update_dynamic_config(const std::function<void(DynamicPoolConfig&)>& change) const {
    std::unique_lock lk(shared_->dynamic_mu);
    change(shared_->dynamic_config);
}

bool ZELKDatabasePool::is_scaling() const { return shared_->scaling_in_progress.load(); }

std::uint64_t ZELKDatabasePool::current_pool_size() const { return shared_->current_pool_size.load(); }

std::vector<std::uint32_t> ZELKDatabasePool::idle_ids() const {
    std::lock_guard lk(shared_->connections_mu);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, c] : shared_->connections) ids.push_back(id);
    return ids;
}

// --- PooledDatabase ----------------------------------------------------------

PooledDatabase::PooledDatabase(std::shared_ptr<ZELKDatabase> database, std::shared_ptr<DatabasePoolShared> pool,
                               std::uint32_t id, clock::SteadyTime created_at)
    : database_(std::move(database)), pool_(std::move(pool)), id_(id), created_at_(created_at) {}

PooledDatabase::PooledDatabase(PooledDatabase&& o) noexcept
    : database_(std::move(o.database_)), pool_(std::move(o.pool_)), id_(o.id_), created_at_(o.created_at_) {}

PooledDatabase::~PooledDatabase() {
    if (!database_) return;
    auto& s = *pool_;
    if (database_->is_connected()) {
        // Back into the idle map under its id: last used now, age kept.
        s.put(id_, PoolConnection{std::move(database_), clock::steady_now(), created_at_});
        s.active_connections.fetch_sub(1);
        s.idle_connections.fetch_add(1);
    } else {
        s.active_connections.fetch_sub(1);
        s.total_connections.fetch_sub(1);
    }
}

void PooledDatabase::count_query() const { pool_->total_queries.fetch_add(1, std::memory_order_relaxed); }

DatabaseType PooledDatabase::database_type() const { return database_->database_type(); }

Result<std::uint64_t> PooledDatabase::execute(std::string_view sql) {
    count_query();
    return database_->execute(sql);
}

Result<ZELKDBResult> PooledDatabase::query(std::string_view sql) {
    count_query();
    return database_->query(sql);
}

Result<std::optional<ZELKDBRow>> PooledDatabase::query_one(std::string_view sql) {
    count_query();
    return database_->query_one(sql);
}

Result<bool> PooledDatabase::ping() { return database_->ping(); }

bool PooledDatabase::is_connected() const { return database_->is_connected(); }

void PooledDatabase::close() { database_->close(); }

Result<std::uint64_t> PooledDatabase::execute_with_params(std::string_view sql, const DBParams& params) {
    count_query();
    return database_->execute_with_params(sql, params);
}

Result<ZELKDBResult> PooledDatabase::query_with_params(std::string_view sql, const DBParams& params) {
    count_query();
    return database_->query_with_params(sql, params);
}

Result<std::unique_ptr<ZELKDatabaseTransaction>> PooledDatabase::transaction() { return database_->transaction(); }

void PooledDatabase::close_nowait() { database_->close_nowait(); }

}  // namespace zelk
