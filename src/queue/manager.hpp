// The named queues of one queue configuration. Each queue is built on the
// configured backend the first time its name is asked for, kept in the
// registry and shared with every caller.
//
// Lock order: the registry, then the pool's idle list. Creation and deletion
// hold the registry exclusively across the backend work they wait for, so
// they are serialised and block lookups while they run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rwlock.hpp"
#include "queue/backend_factory.hpp"
#include "queue/connection_pool.hpp"
#include "queue/queue.hpp"
#include "queue/queue_config.hpp"

namespace zelk {

class ZELKQueueManager {
public:
    // Idle connections a manager's pool keeps, whatever `max_connections` says.
    static constexpr std::size_t kPoolSize = 10;

    // The backends and openers built into the library.
    explicit ZELKQueueManager(ZELKQueueConfig config);
    // Backends and connection openers of the caller's choosing (tests).
    ZELKQueueManager(ZELKQueueConfig config, QueueBackends backends, QueueConnectionOpeners openers);

    ZELKQueueManager(const ZELKQueueManager&) = delete;
    ZELKQueueManager& operator=(const ZELKQueueManager&) = delete;

    // The registered queue of that name, contacting nothing; else a new one,
    // registered only when its construction succeeds.
    Result<std::shared_ptr<ZELKQueue>> create_queue(std::string_view name);
    // Null when the name is not registered.
    std::shared_ptr<ZELKQueue> get_queue(std::string_view name) const;
    // Every registered name, in sorted order.
    std::vector<std::string> list_queues() const;
    // Unregisters the name, then deletes the queue on its backend; when that
    // fails the name stays unregistered and the error is returned. An
    // unknown name succeeds without contacting anything.
    Result<void> delete_queue(std::string_view name);

    const ZELKQueueConfig& config() const noexcept { return config_; }
    // Null on Memory.
    const std::shared_ptr<QueueConnectionPool>& connection_pool() const noexcept { return pool_; }

private:
    Result<std::shared_ptr<ZELKQueue>> create_backend_queue(std::string_view name);

    ZELKQueueConfig config_;
    QueueBackends backends_;
    std::shared_ptr<QueueConnectionPool> pool_;
    RwLock<std::map<std::string, std::shared_ptr<ZELKQueue>, std::less<>>> queues_;
};

}  // namespace zelk
