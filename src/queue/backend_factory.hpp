// Where queue backends plug into the manager. The manager builds every queue
// through the builder registered for its configuration's backend type;
// `QueueBackends::builtin()` registers the backends compiled into the library
// (src/queue/backends/builtin_backends.cpp: one line per backend, plus its
// connection opener there when the backend draws from the pool). Tests hand
// the manager builders of their own.
//
// A builder gets the queue name, the manager's configuration (backend
// address: `connection_string`) and the manager's pool (null on Memory).
// Builders that use pooled connections wrap their construction in
// build_with_pooled_connection (queue/connection_pool.hpp). A builder's
// errors reach the caller of create_queue unchanged.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "queue/connection_pool.hpp"
#include "queue/queue.hpp"
#include "queue/queue_config.hpp"

namespace zelk {

struct QueueBuildRequest {
    std::string_view name;
    const ZELKQueueConfig& config;
    QueueConnectionPool* pool;  // null when the backend is Memory
};

using QueueBackendBuilder = std::function<Result<std::shared_ptr<ZELKQueue>>(const QueueBuildRequest&)>;

class QueueBackends {
public:
    // Memory and every backend compiled into the library.
    static QueueBackends builtin();

    void set(ZELKQueueBackendType kind, QueueBackendBuilder builder) {
        slots_[static_cast<std::size_t>(kind)] = std::move(builder);
    }

    // A kind with no builder fails with a Queue error naming it.
    Result<std::shared_ptr<ZELKQueue>> build(ZELKQueueBackendType kind, const QueueBuildRequest& request) const;

private:
    std::array<QueueBackendBuilder, kQueueBackendCount> slots_;
};

}  // namespace zelk
