/*
 * Computes count, sum, mean, extremes and percentiles of a window's values. Values are sorted
 * first, then percentiles are interpolated between neighbouring ranks. When a bucket kept only a
 * sample, each kept value carries a weight and the ranks are those of all recorded values, while
 * count, sum and extremes come exact from the snapshot.
 */
#include "observability/window_stats.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace zelk {

namespace {

// Lets the same sort order plain values and (value, weight) pairs; the weight travels along but is
// never compared.
double key(double v) noexcept { return v; }
double key(const std::pair<double, double>& v) noexcept { return v.first; }

// The comparison is not a strict weak order once NaNs appear, so the
// standard sorts (undefined behaviour then) are out; a merge sort only ever
// asks "is right strictly below left", which stays well-defined.
template <class T>
void merge_pass(const T* src, T* dst, std::size_t n, std::size_t width) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
        // Bounds are cut off at n: with n = 40 and width 16, the run at 32 has no partner and is
        // just copied.
        std::size_t mid = lo + width < n ? lo + width : n;
        std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
        std::size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi) dst[k++] = key(src[j]) < key(src[i]) ? src[j++] : src[i++];
        while (i < mid) dst[k++] = src[i++];
        while (j < hi) dst[k++] = src[j++];
    }
}

template <class T>
void insertion_sort(T* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        T v = a[i];
        std::size_t j = i;
        while (j > 0 && key(v) < key(a[j - 1])) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

template <class T>
void stable_sort_by_key(std::vector<T>& values) {
    const std::size_t n = values.size();
    constexpr std::size_t kRun = 16;
    // Short runs by insertion (stable: moves only past strictly greater values).
    for (std::size_t lo = 0; lo < n; lo += kRun) insertion_sort(values.data() + lo, lo + kRun < n ? kRun : n - lo);
    if (n <= kRun) return;
    std::vector<T> buffer(n);
    T* src = values.data();
    T* dst = buffer.data();
    for (std::size_t width = kRun; width < n; width *= 2) {
        merge_pass(src, dst, n, width);
        std::swap(src, dst);
    }
    // Passes alternate between the two arrays, so an odd number of them ends in the buffer: 20
    // values need one pass, 40 need two.
    if (src != values.data()) values.swap(buffer);
}

// The value at 0-based rank `rank` among all recorded values, each kept value
// covering `weight` consecutive ranks.
double value_at_rank(const std::vector<std::pair<double, double>>& sorted, double rank) {
    double covered = 0.0;
    for (const auto& [value, weight] : sorted) {
        covered += weight;
        if (rank < covered) return value;
    }
    // Rounding can leave the summed weights just below the count; the last value then covers the
    // remaining rank.
    return sorted.back().first;
}

double weighted_percentile(const std::vector<std::pair<double, double>>& sorted, std::uint64_t count, double q) {
    double p = static_cast<double>(count - 1) * q;
    double lo_f = std::floor(p);
    double hi_f = std::ceil(p);
    double lo = value_at_rank(sorted, lo_f);
    if (lo_f == hi_f) return lo;
    double frac = p - lo_f;
    return lo * (1.0 - frac) + value_at_rank(sorted, hi_f) * frac;
}

}  // namespace

void stable_sort_nan_equal(std::vector<double>& values) { stable_sort_by_key(values); }

// For 10, 20, 30, 40 and q = 0.9, p is 2.7, so the result is 30 * 0.3 + 40 * 0.7 = 37.
double percentile_of_sorted(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    double p = static_cast<double>(sorted.size() - 1) * q;
    double lo_f = std::floor(p);
    double hi_f = std::ceil(p);
    auto lo = static_cast<std::size_t>(lo_f);
    auto hi = static_cast<std::size_t>(hi_f);
    // A whole rank needs no blend, and multiplying an infinite value by a factor of 0 would give
    // NaN.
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

ZELKWindowStats window_stats(WindowSnapshot snapshot) {
    if (!snapshot.sampled) return window_stats(std::move(snapshot.values));
    ZELKWindowStats s;
    std::vector<std::pair<double, double>> weighted(snapshot.values.size());
    // values[i] and weights[i] belong together, so they are paired before sorting.
    for (std::size_t i = 0; i < weighted.size(); ++i) weighted[i] = {snapshot.values[i], snapshot.weights[i]};
    stable_sort_by_key(weighted);
    s.count = snapshot.count;
    s.sum = snapshot.sum;
    s.mean = s.sum / static_cast<double>(s.count);
    s.min = snapshot.min;
    s.max = snapshot.max;
    s.p50 = weighted_percentile(weighted, s.count, 0.5);
    s.p90 = weighted_percentile(weighted, s.count, 0.9);
    s.p95 = weighted_percentile(weighted, s.count, 0.95);
    s.p99 = weighted_percentile(weighted, s.count, 0.99);
    return s;
}

}  // namespace zelk
