// The backends compiled into the library, by backend type. A backend that
// lands adds its builder here (and its connection opener, when it draws from
// the manager's pool); a type left out fails create_queue with a Queue error
// that names it.
#include "queue/backend_factory.hpp"
#include "queue/backends/kafka_backend.hpp"
#include "queue/backends/memory_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"

namespace zelk {

QueueBackends QueueBackends::builtin() {
    QueueBackends b;
    b.set(ZELKQueueBackendType::Memory, [](const QueueBuildRequest& r) -> Result<std::shared_ptr<ZELKQueue>> {
        return std::make_shared<ZELKMemoryQueue>(std::string(r.name));
    });
    // Built inside a draw from the pool; the queue opens a connection of its
    // own, so the drawn one only goes back.
    b.set(ZELKQueueBackendType::RabbitMQ, [](const QueueBuildRequest& r) {
        return build_with_pooled_connection(
            r.pool, [](const QueueConnection& c) { return dynamic_cast<const AmqpConnection*>(&c) != nullptr; },
            [&](const std::shared_ptr<QueueConnection>&) -> Result<std::shared_ptr<ZELKQueue>> {
                return ZELKRabbitMQQueue::create(std::string(r.name), r.config.connection_string);
            });
    });
    // The name is the topic, the connection string the broker list.
    b.set(ZELKQueueBackendType::Kafka, [](const QueueBuildRequest& r) -> Result<std::shared_ptr<ZELKQueue>> {
        return ZELKKafkaQueue::create(std::string(r.name), r.config.connection_string);
    });
    return b;
}

QueueConnectionOpeners QueueConnectionOpeners::builtin() {
    QueueConnectionOpeners o;
    o.set(ZELKQueueBackendType::RabbitMQ, [](std::string_view uri) -> Result<std::shared_ptr<QueueConnection>> {
        auto connection = AmqpConnection::open(uri);
        if (!connection) return Unexpected(ZELKError::from_amqp(connection.error()));
        return std::shared_ptr<QueueConnection>(std::move(*connection));
    });
    return o;
}

}  // namespace zelk
