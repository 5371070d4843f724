// The plain class a host creates for message queues: it builds a queue
// manager from a configuration and shares it.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "queue/manager.hpp"
#include "queue/queue_config.hpp"

namespace zelk {

class ZELKQueueModule {
public:
    // The configuration a module builds for itself: the defaults (Memory)
    // with a 30 s producer timeout.
    static ZELKQueueConfig module_config();

    static Result<ZELKQueueModule> create(ZELKQueueConfig config);

    const std::shared_ptr<ZELKQueueManager>& manager() const noexcept { return manager_; }

private:
    explicit ZELKQueueModule(std::shared_ptr<ZELKQueueManager> manager) : manager_(std::move(manager)) {}

    std::shared_ptr<ZELKQueueManager> manager_;
};

}  // namespace zelk
