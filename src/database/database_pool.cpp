#include "database/database_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "database/backends/mysql.hpp"
#include "database/backends/postgres.hpp"
#include "database/backends/sqlite.hpp"
#include "database/sql_cause.hpp"

namespace zelk {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

struct PoolConnection {
    std::shared_ptr<ZELKDatabase> database;
    clock::SteadyTime last_used;
    clock::SteadyTime created_at;
};

using Entry = std::pair<std::uint32_t, PoolConnection>;

// The whole seconds from `since` to `now`, 0 when `now` is earlier.
std::chrono::nanoseconds elapsed(clock::SteadyTime now, clock::SteadyTime since) {
    return now > since ? now - since : std::chrono::nanoseconds(0);
}

ZELKError timed_out() { return ZELKError::pool(std::string(sql::kPoolTimedOut)); }

// A caller waiting in line. Whoever serves it sets `done` and notifies
// under the lock of the line, so the waiter cannot leave (and take the
// Waiter off its stack) in between.
struct Waiter {
    std::condition_variable cv;
    bool done = false;
    std::optional<Entry> entry;  // an idle connection handed over; else room to open one
};

// Waits for `w` until the deadline; false, and out of the line, when it
// was not served by then.
bool wait_in_line(std::unique_lock<std::mutex>& lk, std::deque<Waiter*>& line, Waiter& w, Deadline deadline) {
    line.push_back(&w);
    if (w.cv.wait_until(lk, deadline, [&] { return w.done; })) return true;
    line.erase(std::find(line.begin(), line.end(), &w));
    return false;
}

Waiter* serve_first(std::deque<Waiter*>& line) {
    Waiter* w = line.front();
    line.pop_front();
    w->done = true;
    return w;
}

// The semaphore of `get`: callers served in arrival order, each waiting at
// most until its deadline.
class Permits {
public:
    explicit Permits(std::uint64_t n) : free_(n) {}

    bool acquire_until(Deadline deadline) {
        std::unique_lock lk(mu_);
        if (line_.empty() && free_ > 0) {
            --free_;
            return true;
        }
        Waiter w;
        return wait_in_line(lk, line_, w, deadline);
    }

    void release() {
        std::lock_guard lk(mu_);
        if (line_.empty()) {
            ++free_;
            return;
        }
        serve_first(line_)->cv.notify_one();
    }

private:
    std::mutex mu_;
    std::uint64_t free_;
    std::deque<Waiter*> line_;
};

// What a `get` found: an idle entry (`surplus` when the pool holds more
// than its limit and the entry is to be closed), room to open a connection
// in, or nothing by its deadline.
struct Claim {
    enum class Kind { Idle, Room, TimedOut } kind;
    std::optional<Entry> entry;
    bool surplus = false;
};

}  // namespace

struct DatabasePoolShared {
    explicit DatabasePoolShared(const ZELKDatabaseConfig& config, ZELKDatabasePool::ConnectionFactory f)
        : factory(std::move(f)),
          permit_count(config.max_connections),
          permits(config.max_connections),
          current_pool_size(config.max_connections) {
        dynamic_config.min_connections = config.min_idle_connections;
        dynamic_config.max_connections = config.max_connections;
    }

    std::uint32_t limit() const {
        std::shared_lock lk(dynamic_mu);
        return dynamic_config.max_connections;
    }

    // The first idle entry, or room below the limit, or a place in line for
    // either. Callers already in line go first.
    Claim claim(Deadline deadline) {
        std::unique_lock lk(mu);
        if (line.empty()) {
            if (!connections.empty()) {
                bool surplus = slots > limit();
                auto node = connections.extract(connections.begin());
                return Claim{Claim::Kind::Idle, Entry(node.key(), std::move(node.mapped())), surplus};
            }
            if (slots < limit()) {
                ++slots;
                return Claim{Claim::Kind::Room, std::nullopt};
            }
        }
        Waiter w;
        if (!wait_in_line(lk, line, w, deadline)) return Claim{Claim::Kind::TimedOut, std::nullopt};
        if (w.entry) return Claim{Claim::Kind::Idle, std::move(w.entry)};
        return Claim{Claim::Kind::Room, std::nullopt};
    }

    // Room for one more connection, unless the pool is at its limit or
    // callers are waiting for one.
    bool reserve() {
        std::lock_guard lk(mu);
        if (!line.empty() || slots >= limit()) return false;
        ++slots;
        return true;
    }

    // An idle connection (already counted idle) goes to the first waiter or
    // into the map; false, leaving it to the caller to close, when the pool
    // holds more than its limit.
    bool offer(std::uint32_t id, PoolConnection& c) {
        std::lock_guard lk(mu);
        if (slots > limit()) return false;
        if (line.empty()) {
            connections.insert_or_assign(id, std::move(c));
            return true;
        }
        Waiter* w = serve_first(line);
        w->entry.emplace(id, std::move(c));
        w->cv.notify_one();
        return true;
    }

    // `n` connections are gone (closed and counted out): their room goes to
    // the callers in line.
    void release(std::uint32_t n) {
        std::lock_guard lk(mu);
        slots -= n;
        serve_locked();
    }

    // The limit may have risen: callers in line get the room.
    void limit_changed() {
        std::lock_guard lk(mu);
        serve_locked();
    }

    void serve_locked() {
        const std::uint32_t max = limit();
        while (!line.empty() && slots < max) {
            ++slots;
            serve_first(line)->cv.notify_one();
        }
    }

    std::optional<PoolConnection> take(std::uint32_t id) {
        std::lock_guard lk(mu);
        auto node = connections.extract(id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }
    std::uint32_t next_id() { return static_cast<std::uint32_t>(next_connection_id.fetch_add(1)); }

    // Closes an idle connection and counts it out of the pool.
    void close_idle(PoolConnection& c) {
        c.database->close_nowait();
        idle_connections.fetch_sub(1);
        total_connections.fetch_sub(1);
        release(1);
    }

    const ZELKDatabasePool::ConnectionFactory factory;  // empty: the engine's driver

    // Guards the idle map, the line and `slots`: the connections the pool
    // holds, idle, lent or being opened, which stay within the limit but
    // after it is lowered. A waiter is in line only while the map is empty
    // and no room is left.
    mutable std::mutex mu;
    std::map<std::uint32_t, PoolConnection> connections;
    std::deque<Waiter*> line;
    std::uint64_t slots = 0;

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

ZELKDatabasePool::ZELKDatabasePool(const ZELKDatabaseConfig& config, ConnectionFactory factory,
                                   std::chrono::milliseconds acquire_timeout)
    : shared_(std::make_shared<DatabasePoolShared>(config, std::move(factory))),
      config_(config),
      idle_timeout_(std::chrono::seconds(std::min<std::uint64_t>(config.idle_timeout_secs, INT64_MAX / 1'000'000'000))),
      max_lifetime_(std::chrono::seconds(std::min<std::uint64_t>(config.max_lifetime_secs, INT64_MAX / 1'000'000'000))),
      acquire_timeout_(acquire_timeout) {}

Result<std::shared_ptr<ZELKDatabase>> ZELKDatabasePool::create_connection(std::optional<Deadline> by) const {
    if (shared_->factory) return shared_->factory(config_);
    // A driver made here is one connection of the pool: its own pool holds
    // a single server connection, so the pool's limit is the server's count.
    sql::PoolOptions one;
    one.max_connections = 1;
    Result<std::shared_ptr<ZELKDatabase>> made;
    switch (config_.database_type) {
        case DatabaseType::SQLite: {
            SqliteOptions options;
            options.pool = one;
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
                made = SQLiteDatabase::create_in_memory(name, config_, options);
            } else {
                made = SQLiteDatabase::create("sqlite:" + config_.database, config_, options);
            }
            break;
        }
        case DatabaseType::Postgres:
        case DatabaseType::MySQL: {
            sql::ServerOptions options;
            options.pool = one;
            made = config_.database_type == DatabaseType::Postgres ? PostgresDatabase::create(config_, options, by)
                                                                   : MySQLDatabase::create(config_, options, by);
            break;
        }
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
    const Deadline deadline = std::chrono::steady_clock::now() + acquire_timeout_;
    if (!s.permits.acquire_until(deadline)) {
        s.total_errors.fetch_add(1);
        return Unexpected(timed_out());
    }
    struct Permit {
        Permits& p;
        ~Permit() { p.release(); }
    } permit{s.permits};

    std::optional<Entry> found;
    while (!found) {
        Claim c = s.claim(deadline);
        if (c.kind == Claim::Kind::TimedOut) {
            s.total_errors.fetch_add(1);
            return Unexpected(timed_out());
        }
        if (c.kind == Claim::Kind::Room) {
            // The acquire time is the caller's: a turn that came late leaves
            // only the rest of it to connect in.
            auto made = create_connection(deadline);
            if (!made) {
                s.total_errors.fetch_add(1);
                s.release(1);
                return Unexpected(std::move(made.error()));
            }
            std::uint32_t id = s.next_id();
            s.total_connections.fetch_add(1);
            s.active_connections.fetch_add(1);
            const auto now = clock::steady_now();
            found.emplace(id, PoolConnection{std::move(*made), now, now});
            break;
        }
        PoolConnection& e = c.entry->second;
        if (c.surplus || is_stale(clock::steady_now(), e.last_used, e.created_at)) {
            s.close_idle(e);
            continue;
        }
        s.idle_connections.fetch_sub(1);
        s.active_connections.fetch_add(1);
        found = std::move(c.entry);
    }
    check_and_scale(deadline);
    return PooledDatabase(std::move(found->second.database), shared_, found->first, found->second.created_at);
}

void ZELKDatabasePool::check_and_scale(Deadline by) {
    DynamicPoolConfig settings = dynamic_config();
    if (!settings.enable_dynamic_scaling) return;
    bool expected = false;
    if (!shared_->scaling_in_progress.compare_exchange_strong(expected, true)) return;
    do_scaling(settings, by);
    shared_->scaling_in_progress.store(false);
}

void ZELKDatabasePool::do_scaling(const DynamicPoolConfig& settings, Deadline by) {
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
        // Each creation takes room first: callers of `get` that run at the
        // same time may have taken it meanwhile, which ends the pass. The
        // creations are within the acquire time of the `get` that waits
        // for them.
        for (std::uint32_t i = 0; i < n && s.reserve(); ++i) {
            auto made = create_connection(by);
            if (!made) {
                s.total_errors.fetch_add(1);
                s.release(1);
                return;
            }
            std::uint32_t id = s.next_id();
            const auto now = clock::steady_now();
            PoolConnection c{std::move(*made), now, now};
            s.idle_connections.fetch_add(1);
            s.total_connections.fetch_add(1);
            if (!s.offer(id, c)) s.close_idle(c);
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
        std::lock_guard lk(s.mu);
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
                s.close_idle(*c);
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
    {
        std::unique_lock lk(shared_->dynamic_mu);
        shared_->dynamic_config = c;
    }
    shared_->limit_changed();
}

void ZELKDatabasePool::update_dynamic_config(const std::function<void(DynamicPoolConfig&)>& change) const {
    {
        std::unique_lock lk(shared_->dynamic_mu);
        change(shared_->dynamic_config);
    }
    shared_->limit_changed();
}

bool ZELKDatabasePool::is_scaling() const { return shared_->scaling_in_progress.load(); }

std::uint64_t ZELKDatabasePool::current_pool_size() const { return shared_->current_pool_size.load(); }

std::vector<std::uint32_t> ZELKDatabasePool::idle_ids() const {
    std::lock_guard lk(shared_->mu);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, c] : shared_->connections) ids.push_back(id);
    return ids;
}

std::size_t ZELKDatabasePool::waiting() const {
    std::lock_guard lk(shared_->mu);
    return shared_->line.size();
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
    s.active_connections.fetch_sub(1);
    if (database_->is_connected()) {
        // Back under its id, last used now, age kept: to a waiting caller,
        // into the idle map, or closed when the limit was lowered meanwhile.
        PoolConnection c{std::move(database_), clock::steady_now(), created_at_};
        s.idle_connections.fetch_add(1);
        if (!s.offer(id_, c)) s.close_idle(c);
    } else {
        s.total_connections.fetch_sub(1);
        s.release(1);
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
