// The backends compiled into the library, by backend type. A backend that
// lands adds its builder here (and its connection opener, when it draws from
// the manager's pool); a type left out fails create_queue with a Queue error
// that names it.
#include "queue/backend_factory.hpp"
#include "queue/backends/kafka_backend.hpp"
#include "queue/backends/memory_backend.hpp"

namespace zelk {

QueueBackends QueueBackends::builtin() {
    QueueBackends b;
    b.set(ZELKQueueBackendType::Memory, [](const QueueBuildRequest& r) -> Result<std::shared_ptr<ZELKQueue>> {
        return std::make_shared<ZELKMemoryQueue>(std::string(r.name));
    });
    // The name is the topic, the connection string the broker list.
    b.set(ZELKQueueBackendType::Kafka, [](const QueueBuildRequest& r) -> Result<std::shared_ptr<ZELKQueue>> {
        return ZELKKafkaQueue::create(std::string(r.name), r.config.connection_string);
    });
    return b;
}

QueueConnectionOpeners QueueConnectionOpeners::builtin() { return QueueConnectionOpeners(); }

}  // namespace zelk
