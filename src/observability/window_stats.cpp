#include "observability/window_stats.hpp"

#include <cmath>
#include <cstddef>

namespace zelk {

namespace {

// The comparison is not a strict weak order once NaNs appear, so the
// standard sorts (undefined behaviour then) are out; a merge sort only ever
// asks "is right strictly below left", which stays well-defined.
void merge_pass(const double* src, double* dst, std::size_t n, std::size_t width) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
        std::size_t mid = lo + width < n ? lo + width : n;
        std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
        std::size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi) dst[k++] = src[j] < src[i] ? src[j++] : src[i++];
        while (i < mid) dst[k++] = src[i++];
        while (j < hi) dst[k++] = src[j++];
    }
}

void insertion_sort(double* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        double v = a[i];
        std::size_t j = i;
        while (j > 0 && v < a[j - 1]) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

}  // namespace

void stable_sort_nan_equal(std::vector<double>& values) {
    const std::size_t n = values.size();
    constexpr std::size_t kRun = 16;
    // Short runs by insertion (stable: moves only past strictly greater values).
    for (std::size_t lo = 0; lo < n; lo += kRun) insertion_sort(values.data() + lo, lo + kRun < n ? kRun : n - lo);
    if (n <= kRun) return;
    std::vector<double> buffer(n);
    double* src = values.data();
    double* dst = buffer.data();
    for (std::size_t width = kRun; width < n; width *= 2) {
        merge_pass(src, dst, n, width);
        std::swap(src, dst);
    }
    if (src != values.data()) values.swap(buffer);
}

double percentile_of_sorted(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    double p = static_cast<double>(sorted.size() - 1) * q;
    double lo_f = std::floor(p);
    double hi_f = std::ceil(p);
    auto lo = static_cast<std::size_t>(lo_f);
    auto hi = static_cast<std::size_t>(hi_f);
    if (lo == hi) return sorted[lo];
    double frac = p - lo_f;
    return sorted[lo] * (1.0 - frac) + sorted[hi] * frac;
}

ZELKWindowStats window_stats(std::vector<double> values) {
    ZELKWindowStats s;
    if (values.empty()) return s;
    stable_sort_nan_equal(values);
    s.count = values.size();
    for (double v : values) s.sum += v;
    s.mean = s.sum / static_cast<double>(s.count);
    s.min = values.front();
    s.max = values.back();
    s.p50 = percentile_of_sorted(values, 0.5);
    s.p90 = percentile_of_sorted(values, 0.9);
    s.p95 = percentile_of_sorted(values, 0.95);
    s.p99 = percentile_of_sorted(values, 0.99);
    return s;
}

}  // namespace zelk
