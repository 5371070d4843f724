// The recent values of one metric, in 10-second buckets. Rotation happens
// only when a value is recorded; reading never evicts anything.
//
// A bucket keeps plain values, at most kMaxKept of them. Past that it keeps
// a uniform random sample of its values (reservoir sampling) together with
// its exact count, sum, minimum and maximum. Memory per metric is therefore
// bounded whatever the recording rate: at most 31 buckets (30 completed and
// the current one) of kMaxKept doubles, 16 MiB, however many values arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace zelk {

struct WindowBucket {
    static constexpr std::size_t kMaxKept = 65536;

    std::vector<double> values;  // every value in recording order, or a sample of kMaxKept
    std::uint64_t count = 0;     // values recorded into the bucket
    double sum = 0.0;            // in recording order
    double min = 0.0;
    double max = 0.0;

    // Whether `values` holds only a sample of what was recorded.
    bool sampled() const noexcept { return count > values.size(); }
    bool empty() const noexcept { return count == 0; }
    std::size_t size() const noexcept { return values.size(); }

    void add(double value);
};

// What the statistics read, copied under the window's lock.
struct WindowSnapshot {
    std::vector<double> values;  // kept values, oldest bucket first, the current bucket last
    // Set when a bucket kept only a sample: then each kept value stands for
    // its bucket's count divided by the values kept, and count, sum, min and
    // max below are the exact figures of every recorded value.
    bool sampled = false;
    std::vector<double> weights;
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
};

struct ZELKSlidingWindow {
    std::deque<WindowBucket> buckets;  // completed, oldest first
    WindowBucket current_bucket;
    std::chrono::seconds window_size{300};
    std::chrono::seconds bucket_size{10};
    std::uint64_t last_rotation = 0;  // whole seconds since the epoch

    // A window whose last rotation is `now_secs`.
    explicit ZELKSlidingWindow(std::uint64_t now_secs = 0);

    // Completed buckets kept: window over bucket length, rounded up (30).
    std::size_t max_buckets() const noexcept;
    // One rotation per whole bucket length elapsed since the last rotation,
    // then the value joins the current bucket.
    void add(double value, std::uint64_t now_secs);
    // Every kept value, oldest bucket first, the current bucket last.
    std::vector<double> values() const;
    WindowSnapshot snapshot() const;
};

// Whole seconds since the epoch on the library clock; 0 before the epoch.
std::uint64_t unix_seconds_now() noexcept;

}  // namespace zelk
