/*
 * Keeps idle backend connections for reuse and runs a queue construction around one of them. A
 * draw takes an idle connection or opens a new one, and build_with_pooled_connection hands it to
 * the builder and returns it to the pool only if the build succeeds. The mutex guards just the
 * idle list.
 */
#include "queue/connection_pool.hpp"

#include <fmt/format.h>

#include <utility>

namespace zelk {

QueueConnectionPool::QueueConnectionPool(ZELKQueueBackendType kind, std::string connection_string,
                                         std::size_t max_size, QueueConnectionOpener opener)
    : kind_(kind),
      connection_string_(std::move(connection_string)),
      max_size_(max_size),
      opener_(std::move(opener)) {}

Result<std::shared_ptr<QueueConnection>> QueueConnectionPool::get_connection() {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
    }
    // The maximum limits idle connections, not open ones: with 2, three draws in a row open three,
    // and only two are kept on return.
    if (max_size_ == 0) return Unexpected(ZELKError::other("Connection pool exhausted"));
    return create_connection();
}

Result<std::shared_ptr<QueueConnection>> QueueConnectionPool::create_connection() {
    // Calling an empty std::function would throw, so a kind without an opener is reported as an
    // error instead.
    if (!opener_)
        return Unexpected(ZELKError::queue(
            fmt::format("no connection opener for the {} backend in this build", queue_backend_name(kind_))));
    return opener_(connection_string_);
}

void QueueConnectionPool::return_connection(std::shared_ptr<QueueConnection> connection) {
    std::unique_lock lock(mu_);
    if (idle_.size() < max_size_) {
        idle_.push_back(std::move(connection));
        return;
    }
    lock.unlock();  // a dropped connection may take a while to close
}

std::size_t QueueConnectionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

Result<std::shared_ptr<ZELKQueue>> build_with_pooled_connection(
    QueueConnectionPool* pool, const std::function<bool(const QueueConnection&)>& usable,
    const PooledQueueBuild& build) {
    if (!pool) return build(nullptr);
    auto drawn = pool->get_connection();
    if (!drawn) return Unexpected(std::move(drawn.error()));
    std::shared_ptr<QueueConnection> connection = std::move(*drawn);
    if (!connection || !usable(*connection)) {
        // Released first, so this reference is gone before the builder opens its own connection.
        connection.reset();
        return build(nullptr);
    }
    // Passes a copy of the pointer, keeping one here to give back; the built queue may go on
    // sharing the connection.
    auto queue = build(connection);
    if (queue) pool->return_connection(std::move(connection));
    return queue;
}

}  // namespace zelk
