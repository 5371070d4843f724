/*
 * Groups recorded values into time buckets and merges them into one snapshot for statistics.
 * Adding a value first moves the buckets on by the time elapsed, then puts the value in the
 * current one; reading moves nothing, so old values stay until the next add. A bucket keeps exact
 * count, sum, minimum and maximum, but only a bounded sample of its values. Nothing here locks the
 * window: the caller must.
 */
#include "observability/sliding_window.hpp"

#include <random>

#include "core/clock.hpp"

namespace zelk {

namespace {

// splitmix64, seeded once per thread by the system: the sample only has to be
// uniform, not unpredictable.
std::uint64_t next_random() noexcept {
    thread_local std::uint64_t state = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Uniform in [0, bound) by multiply and shift.
std::uint64_t random_below(std::uint64_t bound) noexcept {
    // The high half of the 128-bit product is the result: with a bound of 4, a draw of 2^63 gives
    // 2. It stays below the bound without a division.
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_random()) * bound) >> 64);
}

}  // namespace

void WindowBucket::add(double value) {
    if (count == 0) {
        min = max = value;
    } else {
        if (value < min) min = value;
        if (max < value) max = value;
    }
    // Raised before the draw below, which must count this value among the candidates.
    ++count;
    sum += value;
    if (values.size() < kMaxKept) {
        values.push_back(value);
        return;
    }
    // Reservoir sampling: the value replaces a kept one with probability
    // kMaxKept / count, so every recorded value is kept equally likely.
    std::uint64_t slot = random_below(count);
    if (slot < kMaxKept) values[static_cast<std::size_t>(slot)] = value;
}

std::uint64_t unix_seconds_now() noexcept {
    auto since = clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ZELKSlidingWindow::ZELKSlidingWindow(std::uint64_t now_secs) : last_rotation(now_secs) {}

std::size_t ZELKSlidingWindow::max_buckets() const noexcept {
    auto window = static_cast<std::uint64_t>(window_size.count());
    auto bucket = static_cast<std::uint64_t>(bucket_size.count());
    if (bucket == 0) return static_cast<std::size_t>(window);
    // Rounds up so that the buckets cover the whole window: 300 seconds in buckets of 7 need 43,
    // not 42.
    return static_cast<std::size_t>((window + bucket - 1) / bucket);
}

void ZELKSlidingWindow::add(double value, std::uint64_t now_secs) {
    auto bucket = static_cast<std::uint64_t>(bucket_size.count());
    // A clock set back counts as no time passed, where the unsigned subtraction would wrap to a
    // huge number.
    std::uint64_t elapsed = now_secs >= last_rotation ? now_secs - last_rotation : 0;
    if (bucket > 0 && elapsed >= bucket) {
        // With buckets of 10 seconds, 25 elapsed give two rotations, and the new bucket starts at
        // the current time, not on a multiple of 10.
        std::uint64_t rotations = elapsed / bucket;
        const std::size_t keep = max_buckets();
        // Past keep+1 rotations every older value is gone and the rest only
        // push empty buckets: stop there so a long pause costs no more.
        if (rotations > keep + 1) {
            buckets.clear();
            current_bucket = {};
            rotations = keep;
        }
        for (std::uint64_t i = 0; i < rotations; ++i) {
            buckets.push_back(std::move(current_bucket));
            // Moving leaves the plain fields such as the count as they were, so the bucket must be
            // reset.
            current_bucket = {};
            while (buckets.size() > keep) buckets.pop_front();
        }
        last_rotation = now_secs;
    }
    current_bucket.add(value);
}

std::vector<double> ZELKSlidingWindow::values() const {
    std::size_t n = current_bucket.size();
    for (const auto& b : buckets) n += b.size();
    std::vector<double> out;
    out.reserve(n);
    for (const auto& b : buckets) out.insert(out.end(), b.values.begin(), b.values.end());
    out.insert(out.end(), current_bucket.values.begin(), current_bucket.values.end());
    return out;
}

WindowSnapshot ZELKSlidingWindow::snapshot() const {
    WindowSnapshot s;
    // Older buckets come first and the current one last; the weights below must follow the same
    // order to match value by value.
    s.values = values();
    bool any = false;
    auto visit = [&](const WindowBucket& b) {
        if (b.empty()) return;
        s.sampled = s.sampled || b.sampled();
        if (!any) {
            s.min = b.min;
            s.max = b.max;
            any = true;
        } else {
            if (b.min < s.min) s.min = b.min;
            if (s.max < b.max) s.max = b.max;
        }
        s.count += b.count;
        s.sum += b.sum;
    };
    for (const auto& b : buckets) visit(b);
    visit(current_bucket);
    // With no sampled bucket every value stands for itself, and the weights stay empty.
    if (!s.sampled) return s;
    s.weights.reserve(s.values.size());
    auto weigh = [&](const WindowBucket& b) {
        if (b.values.empty()) return;
        // Each kept value stands for its share of the bucket: 25 kept out of 100 recorded weigh 4
        // each.
        double w = static_cast<double>(b.count) / static_cast<double>(b.values.size());
        s.weights.insert(s.weights.end(), b.values.size(), w);
    };
    for (const auto& b : buckets) weigh(b);
    weigh(current_bucket);
    return s;
}

}  // namespace zelk
