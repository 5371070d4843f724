// The message record every queue backend carries, and the statistics record
// `get_stats` answers with.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace zelk {

// A wall-clock time point with nanosecond resolution: whole seconds since the
// Unix epoch (negative before it) and the nanoseconds within that second.
// Held this way rather than as 64-bit nanoseconds, which end in 2262, so every
// seconds value the JSON form can carry fits.
struct QueueTimestamp {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999

    static QueueTimestamp from_system(clock::SystemTime t) noexcept;
    // The epoch plus `ms` milliseconds (negative: before the epoch).
    static QueueTimestamp from_unix_millis(std::int64_t ms) noexcept;

    friend auto operator<=>(const QueueTimestamp&, const QueueTimestamp&) = default;
};

struct ZELKQueueMessage {
    std::string id;
    std::vector<std::uint8_t> payload;
    // No order of its own; sorted keys keep the JSON form reproducible.
    std::map<std::string, std::string> headers;
    QueueTimestamp timestamp;
    std::uint32_t retry_count = 0;
    std::uint32_t max_retries = 3;

    // A fresh UUID v4 id, the payload, no headers, the current time, 0 and 3.
    static ZELKQueueMessage create(std::vector<std::uint8_t> payload);

    friend bool operator==(const ZELKQueueMessage&, const ZELKQueueMessage&) = default;
};

struct ZELKQueueStats {
    std::string queue_name;
    std::uint64_t message_count = 0;
    std::uint64_t processed_count = 0;
    std::uint64_t redelivered_count = 0;
    std::uint32_t consumer_count = 0;
    std::uint32_t producer_count = 0;

    friend bool operator==(const ZELKQueueStats&, const ZELKQueueStats&) = default;
};

}  // namespace zelk
