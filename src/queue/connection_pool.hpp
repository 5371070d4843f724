// Idle backend connections kept by a queue manager. Connections are
// type-erased: each backend's connection type derives from QueueConnection,
// and whoever draws one checks its concrete type before use. The pool opens
// connections through the opener of its backend kind, so tests can count
// and fail openings.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "queue/queue.hpp"
#include "queue/queue_config.hpp"

namespace zelk {

class QueueConnection {
public:
    virtual ~QueueConnection() = default;
};

using QueueConnectionOpener =
    std::function<Result<std::shared_ptr<QueueConnection>>(std::string_view connection_string)>;

// One opener per backend kind; an empty slot means the kind has none.
class QueueConnectionOpeners {
public:
    // The openers of the backends built into the library
    // (src/queue/backends/builtin_backends.cpp).
    static QueueConnectionOpeners builtin();

    void set(ZELKQueueBackendType kind, QueueConnectionOpener opener) {
        slots_[static_cast<std::size_t>(kind)] = std::move(opener);
    }
    const QueueConnectionOpener& get(ZELKQueueBackendType kind) const {
        return slots_[static_cast<std::size_t>(kind)];
    }

private:
    std::array<QueueConnectionOpener, kQueueBackendCount> slots_;
};

class QueueConnectionPool {
public:
    QueueConnectionPool(ZELKQueueBackendType kind, std::string connection_string, std::size_t max_size,
                        QueueConnectionOpener opener);

    // The most recently returned idle connection; with none idle, a new one
    // (not added to the idle list). A pool whose maximum is 0 fails with
    // Other "Connection pool exhausted". The idle-list lock is held while a
    // connection is opened.
    Result<std::shared_ptr<QueueConnection>> get_connection();
    // Opens one connection of the pool's kind.
    Result<std::shared_ptr<QueueConnection>> create_connection();
    // Kept as idle while fewer than the maximum are idle, else dropped.
    void return_connection(std::shared_ptr<QueueConnection> connection);

    ZELKQueueBackendType kind() const noexcept { return kind_; }
    const std::string& connection_string() const noexcept { return connection_string_; }
    std::size_t max_size() const noexcept { return max_size_; }
    std::size_t idle_count() const;

private:
    ZELKQueueBackendType kind_;
    std::string connection_string_;
    std::size_t max_size_;
    QueueConnectionOpener opener_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<QueueConnection>> idle_;  // most recently returned last
};

// A backend construction inside a draw from the pool:
//  - no pool: `build(nullptr)`;
//  - otherwise draw a connection (its failure is returned); one that is not
//    `usable` by this backend is dropped and `build(nullptr)` runs;
//  - else `build(connection)`: on success the connection goes back to the
//    pool, on failure it is dropped.
// `build` given null opens a connection of its own.
using PooledQueueBuild = std::function<Result<std::shared_ptr<ZELKQueue>>(std::shared_ptr<QueueConnection>)>;
Result<std::shared_ptr<ZELKQueue>> build_with_pooled_connection(
    QueueConnectionPool* pool, const std::function<bool(const QueueConnection&)>& usable,
    const PooledQueueBuild& build);

}  // namespace zelk
