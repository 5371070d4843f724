// The gateway's rate-limit settings, statistics and limiter record. The
// limiter is held, not run: nothing admits or refuses a request yet, so its
// bucket map stays empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/rwlock.hpp"

namespace zelk {

struct ZELKRateLimitConfig {
    std::uint32_t requests_per_second = 10;
    std::uint32_t burst_size = 20;
    std::uint64_t window_seconds = 60;
};

struct ZELKRateLimitStats {
    std::uint64_t current_tokens;
    std::uint64_t total_requests;
};

// One key's token bucket; its counters read as a ZELKRateLimitStats.
struct RateLimitBucket {
    std::atomic<std::uint64_t> current_tokens{0};
    std::atomic<std::uint64_t> total_requests{0};
};

struct ZELKRateLimiter {
    explicit ZELKRateLimiter(ZELKRateLimitConfig c) : config(c) {}

    ZELKRateLimitConfig config;
    RwLock<std::unordered_map<std::string, std::shared_ptr<RateLimitBucket>>> buckets;
};

}  // namespace zelk
