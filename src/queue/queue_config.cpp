/*
 * Turns backend types to and from text and builds settings records by starting from the header's
 * defaults and overwriting a few fields.
 */
#include "queue/queue_config.hpp"

#include <utility>

#include "core/text.hpp"

namespace zelk {

ZELKQueueBackendType queue_backend_from_string(std::string_view s) {
    std::string lower = text::to_lower(s);
    if (lower == "rabbitmq") return ZELKQueueBackendType::RabbitMQ;
    if (lower == "kafka") return ZELKQueueBackendType::Kafka;
    if (lower == "redis") return ZELKQueueBackendType::Redis;
    // A misspelling such as "reddis" lands here too, so the caller cannot tell it from a real
    // "memory".
    return ZELKQueueBackendType::Memory;
}

// Each name reads back to the same type through queue_backend_from_string: "RabbitMQ" lower-cases
// to "rabbitmq".
std::string_view queue_backend_name(ZELKQueueBackendType t) noexcept {
    switch (t) {
        case ZELKQueueBackendType::Memory: return "Memory";
        case ZELKQueueBackendType::RabbitMQ: return "RabbitMQ";
        case ZELKQueueBackendType::Kafka: return "Kafka";
        case ZELKQueueBackendType::Redis: return "Redis";
    }
    // Reached only by a value outside the four enumerators, such as a cast from 7.
    return "Memory";
}

ZELKDeadLetterConfig ZELKDeadLetterConfig::enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours) {
    ZELKDeadLetterConfig c;
    c.enabled = true;
    c.dead_letter_queue_name = std::move(dead_letter_queue_name);
    c.ttl_hours = ttl_hours;
    return c;
}

ZELKQueueConfig ZELKQueueConfig::with_redis_backend(std::string connection_string) {
    // Fields not set below keep their defaults, so the producer timeout is 5000 ms and
    // dead_letter_config stays absent.
    ZELKQueueConfig c;
    c.backend_type = ZELKQueueBackendType::Redis;
    c.connection_string = std::move(connection_string);
    return c;
}

}  // namespace zelk
