// Polls a condition that another thread makes true, up to a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelk::testing {

// True once `pred` holds (checked every 5 ms), false if it still does not
// after `limit`.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace zelk::testing
