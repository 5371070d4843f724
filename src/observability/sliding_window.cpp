#include "observability/sliding_window.hpp"

#include "core/clock.hpp"

namespace zelk {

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
    return static_cast<std::size_t>((window + bucket - 1) / bucket);
}

void ZELKSlidingWindow::add(ZELKMetricSample sample, std::uint64_t now_secs) {
    auto bucket = static_cast<std::uint64_t>(bucket_size.count());
    std::uint64_t elapsed = now_secs >= last_rotation ? now_secs - last_rotation : 0;
    if (bucket > 0 && elapsed >= bucket) {
        std::uint64_t rotations = elapsed / bucket;
        const std::size_t keep = max_buckets();
        // Past keep+1 rotations every older sample is gone and the rest only
        // push empty buckets: stop there so a long pause costs no more.
        if (rotations > keep + 1) {
            buckets.clear();
            current_bucket.clear();
            rotations = keep;
        }
        for (std::uint64_t i = 0; i < rotations; ++i) {
            buckets.push_back(std::move(current_bucket));
            current_bucket = {};
            while (buckets.size() > keep) buckets.pop_front();
        }
        last_rotation = now_secs;
    }
    current_bucket.push_back(std::move(sample));
}

std::vector<double> ZELKSlidingWindow::values() const {
    std::size_t n = current_bucket.size();
    for (const auto& b : buckets) n += b.size();
    std::vector<double> out;
    out.reserve(n);
    for (const auto& b : buckets)
        for (const auto& s : b) out.push_back(s.value);
    for (const auto& s : current_bucket) out.push_back(s.value);
    return out;
}

}  // namespace zelk
