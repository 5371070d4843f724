// The message queue's settings records. Plain values: none checks what it
// holds. The manager reads only `backend_type` and `connection_string`; the
// rest is carried and exposed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class ZELKQueueBackendType : std::uint8_t { Memory = 0, RabbitMQ = 1, Kafka = 2, Redis = 3 };

inline constexpr int kQueueBackendCount = 4;

// Unicode lower-casing, then an exact match of "memory", "rabbitmq", "kafka"
// or "redis"; any other text (surrounding blanks included) gives Memory.
ZELKQueueBackendType queue_backend_from_string(std::string_view s);
// "Memory", "RabbitMQ", "Kafka", "Redis".
std::string_view queue_backend_name(ZELKQueueBackendType t) noexcept;

struct ZELKRetryPolicy {
    std::uint32_t max_retries = 3;
    std::uint64_t initial_delay_ms = 1000;
    std::uint64_t max_delay_ms = 60000;
    double backoff_multiplier = 2.0;

    friend bool operator==(const ZELKRetryPolicy&, const ZELKRetryPolicy&) = default;
};

struct ZELKDeadLetterConfig {
    bool enabled = false;
    std::uint32_t max_retry_count = 3;
    std::string dead_letter_queue_name = "dead_letter";
    std::uint32_t ttl_hours = 24;

    // Enabled, with the name and time to live given and 3 retries.
    static ZELKDeadLetterConfig enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours);

    friend bool operator==(const ZELKDeadLetterConfig&, const ZELKDeadLetterConfig&) = default;
};

struct ZELKQueueConfig {
    // A memory-scheme URL naming the local host.
    static constexpr std::string_view kDefaultConnectionString = "memory://localhost";

    bool enabled = true;
    ZELKQueueBackendType backend_type = ZELKQueueBackendType::Memory;
    std::string connection_string{kDefaultConnectionString};
    std::uint32_t max_connections = 10;
    std::uint64_t message_max_size = 1048576;
    std::uint64_t consumer_timeout_ms = 30000;
    std::uint64_t producer_timeout_ms = 5000;
    ZELKRetryPolicy retry_policy;
    std::optional<ZELKDeadLetterConfig> dead_letter_config;

    // The defaults with the Redis backend and this connection string, kept
    // as given (even empty: it is first read when a queue is built).
    static ZELKQueueConfig with_redis_backend(std::string connection_string);

    friend bool operator==(const ZELKQueueConfig&, const ZELKQueueConfig&) = default;
};

}  // namespace zelk
