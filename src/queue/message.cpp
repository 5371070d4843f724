/*
 * Builds new messages and turns clock readings or Unix milliseconds into seconds plus nanoseconds.
 * Both conversions share one floor-division helper, and message creation stamps the current time
 * through the clock conversion.
 */
#include "queue/message.hpp"

#include <chrono>
#include <utility>

#include "core/uuid.hpp"

namespace zelk {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Floor division, so a time before the epoch still has 0..999'999'999 ns.
QueueTimestamp split(std::int64_t count, std::int64_t per_sec, std::int64_t nanos_per_unit) noexcept {
    std::int64_t secs = count / per_sec;
    std::int64_t rest = count % per_sec;
    // C++ division truncates toward zero, so a negative remainder is moved up one second: -1 ms
    // gives 0 and -1, which become -1 s and 999'000'000 ns.
    if (rest < 0) {
        rest += per_sec;
        --secs;
    }
    return {secs, static_cast<std::uint32_t>(rest * nanos_per_unit)};
}

}  // namespace

QueueTimestamp QueueTimestamp::from_system(clock::SystemTime t) noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return split(ns, kNanosPerSec, 1);
}

QueueTimestamp QueueTimestamp::from_unix_millis(std::int64_t ms) noexcept { return split(ms, 1000, 1'000'000); }

ZELKQueueMessage ZELKQueueMessage::create(std::vector<std::uint8_t> payload) {
    ZELKQueueMessage m;
    m.id = uuid_v4();
    m.payload = std::move(payload);
    m.timestamp = QueueTimestamp::from_system(clock::now());
    return m;
}

}  // namespace zelk
