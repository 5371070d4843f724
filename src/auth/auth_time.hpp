// Time as the auth area stores it: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <limits>

#include "core/clock.hpp"

namespace zelk::auth_time {

// Now, or 0 while the clock reads before the epoch.
inline std::uint64_t now_or_zero() noexcept { return clock::unix_seconds().value_or(0); }

// A time plus a lifetime; a sum past 2^64 - 1 stays there instead of
// wrapping into the past (which would make a long lifetime expire at once).
inline std::uint64_t add_secs(std::uint64_t t, std::uint64_t secs) noexcept {
    return secs > std::numeric_limits<std::uint64_t>::max() - t ? std::numeric_limits<std::uint64_t>::max()
                                                                : t + secs;
}

}  // namespace zelk::auth_time
