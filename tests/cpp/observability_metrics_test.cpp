/*
 * Checks metrics from recorded values through a sliding window of time buckets to statistics and
 * the exported text page. A record adds to the current bucket, after moving buckets on for the
 * time elapsed, and then updates the running totals; reads only combine what is there. A fake
 * clock stands in for waiting, and exact comparisons pin the arithmetic, even the order in which
 * values are added. The last tests poison locks to show which steps of a change survive and what
 * reads return instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "core/clock.hpp"
#include "observability/metrics_registry.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ZELKMetric> metric(std::string name, ZELKMetricType type, std::string help = "") {
    return std::make_shared<ZELKMetric>(ZELKMetricConfig::make(std::move(name), type, std::move(help)));
}

// Uses a new registry for each call, so the page holds this one metric and can be compared as a
// whole.
std::string export_one(const std::shared_ptr<ZELKMetric>& m) {
    ZELKMetricsRegistry r;
    EXPECT_TRUE(r.register_metric(m));
    return r.export_prometheus();
}

TEST(MetricsExport, HistogramPageMatchesWorkedExample) {
    auto m = metric("latency", ZELKMetricType::Histogram, "Request latency");
    // Percentiles interpolate at rank p x (n - 1). With four values, p50 has rank 1.5 and lies
    // halfway between 2 and 3; p90 has rank 2.7 and gives 3.7. The long decimals of p95 and p99
    // are the exact doubles, written without rounding.
    for (double v : {1.0, 2.0, 3.0, 4.0}) ASSERT_TRUE(m->record(v));
    EXPECT_EQ(export_one(m),
              "# HELP latency Request latency\n# TYPE latency histogram\nlatency_count 4\nlatency_sum 10\n"
              "latency_min 1\nlatency_max 4\nlatency_avg 2.5\nlatency_p50 2.5\nlatency_p90 3.7\n"
              "latency_p95 3.8499999999999996\nlatency_p99 3.9699999999999998\n\n");
}

TEST(MetricsExport, ValueLinesByType) {
    auto counter = metric("hits", ZELKMetricType::Counter);
    // A counter counts calls and ignores the value passed: three records of 5.0 give 3, not 15.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(counter->record(5.0));
    EXPECT_EQ(counter->get_value(), 3.0);
    EXPECT_EQ(export_one(counter), "# HELP hits \n# TYPE hits counter\nhits 3\n\n");

    auto gauge = metric("temp", ZELKMetricType::Gauge, "t");
    // The gauge shows 1.5 for 1 and 2, so it combines its recorded values and does not show the
    // latest one.
    ASSERT_TRUE(gauge->record(1.0));
    ASSERT_TRUE(gauge->record(2.0));
    EXPECT_EQ(export_one(gauge), "# HELP temp t\n# TYPE temp gauge\ntemp 1.5\n\n");

    auto summary = metric("size", ZELKMetricType::Summary, "s");
    // Large values are written out in full digits, not with an exponent.
    ASSERT_TRUE(summary->record(1e21));
    EXPECT_EQ(export_one(summary), "# HELP size s\n# TYPE size summary\nsize 1000000000000000000000\n\n");

    // With nothing recorded, every statistic is written as 0, and none as NaN or infinity.
    auto empty = metric("e", ZELKMetricType::Histogram, "h");
    EXPECT_EQ(export_one(empty),
              "# HELP e h\n# TYPE e histogram\ne_count 0\ne_sum 0\ne_min 0\ne_max 0\ne_avg 0\ne_p50 0\n"
              "e_p90 0\ne_p95 0\ne_p99 0\n\n");
    EXPECT_EQ(ZELKMetricsRegistry().export_prometheus(), "");
}

TEST(MetricsExport, HelpIsEscapedAndNamesCannotBreakLines) {
    // The page is read line by line, so a raw line break would start a false line. In the name
    // both break characters turn into underscores; in the help text a backslash is doubled and a
    // line feed becomes a backslash and n.
    auto m = metric("a\nb\rc", ZELKMetricType::Counter, "one\\two\nthree");
    EXPECT_EQ(export_one(m), "# HELP a_b_c one\\\\two\\nthree\n# TYPE a_b_c counter\na_b_c 0\n\n");
}

TEST(WindowStats, OneValueAndInterpolation) {
    ZELKWindowStats one = window_stats({7.5});
    for (double v : {one.sum, one.min, one.max, one.mean, one.p50, one.p90, one.p95, one.p99}) EXPECT_EQ(v, 7.5);
    EXPECT_EQ(one.count, 1u);

    // The input is out of order on purpose, as the statistics must sort it first.
    ZELKWindowStats s = window_stats({4, 1, 3, 2});
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 4);
    // The weight is 0.9 x 3 minus 2 as doubles give it, slightly above 0.7. The comparison is
    // exact, so rewriting the interpolation in another algebraic form may break it.
    EXPECT_EQ(s.p90, 3 * (1 - 0.7000000000000002) + 4 * 0.7000000000000002);
}

// Signed zeros compare equal but are told apart by their bits: the order of
// equal elements shows, against std::stable_sort on NaN-free input.
TEST(WindowStats, MergeSortIsStableAndAscending) {
    // A fixed seed makes every run sort the same data. The five-value pool forces many duplicates,
    // without which stability could not be seen.
    std::mt19937 rng(7);
    const double pool[] = {-0.0, 0.0, 1.0, -2.5, 3.0};
    // The sizes include empty and single inputs, both neighbours of 16, and one just past 32.
    for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 100u, 1000u}) {
        std::vector<double> v(n);
        for (auto& x : v) x = pool[rng() % 5];
        std::vector<double> expected = v;
        std::stable_sort(expected.begin(), expected.end());
        stable_sort_nan_equal(v);
        ASSERT_EQ(v.size(), expected.size());
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(expected[i])) << n << " " << i;
    }
}

TEST(WindowStats, NanComparesEqualToAnyValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN between two values keeps both where they are: neither is below it.
    std::vector<double> v{3.0, nan, 1.0};
    // Treating NaN as equal to everything is not a proper ordering: 3 and 1 each tie with the NaN
    // and are never compared with each other here, so 3 stays in front.
    stable_sort_nan_equal(v);
    EXPECT_EQ(v[0], 3.0);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], 1.0);

    // The 2 and 1 change places and the NaN stays last, so min and max match the ends of 1, 2,
    // NaN. The sum takes in the NaN and becomes NaN.
    ZELKWindowStats s = window_stats({2.0, 1.0, nan});
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.min, 1.0);
    EXPECT_TRUE(std::isnan(s.max));
    EXPECT_TRUE(std::isnan(s.sum));

    // Large inputs with NaNs go through the merge passes without failing.
    std::vector<double> big(5000);
    // Every seventh value is NaN, 715 of the 5000. With such ties no single order is the right
    // one, so only the size is checked.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = i % 7 == 0 ? nan : static_cast<double>((i * 37) % 101);
    stable_sort_nan_equal(big);
    EXPECT_EQ(big.size(), 5000u);
}

TEST(SlidingWindow, RotatesOncePerElapsedBucketOnRecord) {
    // Has to exist before the metric is built, so that the metric's first time stamp already comes
    // from the fake clock.
    clock::FakeClock fake;
    ZELKMetric m(ZELKMetricConfig::make("w", ZELKMetricType::Histogram));
    ASSERT_TRUE(m.record(1.0));
    // Buckets span 10 s, so 25 s means two rotations: the first files the bucket holding 1.0, the
    // second files an empty one, and 2.0 goes into the current bucket.
    fake.advance(25s);
    ASSERT_TRUE(m.record(2.0));
    {
        auto w = m.sliding_window().read();
        ASSERT_EQ(w->buckets.size(), 2u);
        EXPECT_EQ(w->buckets[0].size(), 1u);
        EXPECT_TRUE(w->buckets[1].empty());
        // The rotation time is set to the present moment, not to the 20 s mark where the second
        // bucket ended.
        EXPECT_EQ(w->last_rotation, unix_seconds_now());
        EXPECT_EQ(w->values(), (std::vector<double>{1.0, 2.0}));
    }
}

TEST(SlidingWindow, LongPauseKeepsOrDropsTheOldBucket) {
    struct Case {
        std::chrono::seconds pause;
        bool first_survives;
    };
    // The window keeps 30 finished buckets. A pause of 300 s or 309 s makes 30 rotations, which
    // leaves 1.0 in the oldest bucket; 310 s makes 31 and pushes it out. After 100,000 s there are
    // still just 30 buckets.
    for (Case c : {Case{300s, true}, Case{309s, true}, Case{310s, false}, Case{100000s, false}}) {
        clock::FakeClock fake;
        ZELKMetric m(ZELKMetricConfig::make("w", ZELKMetricType::Histogram));
        ASSERT_TRUE(m.record(1.0));
        fake.advance(c.pause);
        // Reading does not rotate: the old sample still shows.
        EXPECT_EQ(m.window_stats().count, 1u);
        ASSERT_TRUE(m.record(2.0));
        auto w = m.sliding_window().read();
        EXPECT_EQ(w->buckets.size(), 30u) << c.pause.count();
        const std::vector<double> expected =
            c.first_survives ? std::vector<double>{1.0, 2.0} : std::vector<double>{2.0};
        EXPECT_EQ(w->values(), expected) << c.pause.count();
    }
}

TEST(SlidingWindow, BelowTheCapStatisticsAreTheExactOnes) {
    clock::FakeClock fake;
    ZELKMetric m(ZELKMetricConfig::make("w", ZELKMetricType::Histogram));
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> dist(-1e6, 1e6);
    std::vector<double> all;
    for (int bucket = 0; bucket < 3; ++bucket) {
        // Fills each bucket exactly to the cap, the most it can hold while still keeping every
        // value.
        for (std::size_t i = 0; i < WindowBucket::kMaxKept; ++i) {
            double v = dist(gen);
            all.push_back(v);
            ASSERT_TRUE(m.record(v));
        }
        // The last advance comes after the third bucket and causes no rotation, since no record
        // follows it.
        fake.advance(10s);
    }
    ZELKWindowStats got = m.window_stats();
    // Computed straight from all the values, as the reference. Rounding makes a floating-point sum
    // depend on the order of adding, so equal bits also show an equal order.
    ZELKWindowStats want = window_stats(all);
    // Bit for bit: the sum is still added in sorted order.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.sum), std::bit_cast<std::uint64_t>(want.sum));
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.p50, want.p50);
    EXPECT_EQ(got.p99, want.p99);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
}

TEST(SlidingWindow, PastTheCapABucketKeepsASampleAndExactTotals) {
    clock::FakeClock fake;
    ZELKMetric m(ZELKMetricConfig::make("w", ZELKMetricType::Histogram));
    constexpr std::size_t kCap = WindowBucket::kMaxKept;
    // An old bucket of 2 x cap values of 1.0 (one below, one above), then a
    // current bucket of cap values of 2.0.
    ASSERT_TRUE(m.record(0.5));
    // Runs 2 x cap - 2 times; with the 0.5 before and the 7.0 after, the bucket has seen exactly 2
    // x cap values.
    for (std::size_t i = 0; i + 2 < 2 * kCap; ++i) ASSERT_TRUE(m.record(1.0));
    ASSERT_TRUE(m.record(7.0));
    fake.advance(10s);
    for (std::size_t i = 0; i < kCap; ++i) ASSERT_TRUE(m.record(2.0));
    {
        // The inner scope lets go of the window before the statistics read it again.
        auto w = m.sliding_window().read();
        ASSERT_EQ(w->buckets.size(), 1u);
        EXPECT_EQ(w->buckets[0].values.size(), kCap);
        EXPECT_EQ(w->buckets[0].count, 2 * kCap);
        EXPECT_TRUE(w->buckets[0].sampled());
        // A bucket holding exactly the cap is not yet sampled; that starts with the next value.
        EXPECT_FALSE(w->current_bucket.sampled());
    }
    ZELKWindowStats s = m.window_stats();
    EXPECT_EQ(s.count, 3 * kCap);
    EXPECT_EQ(s.sum, 0.5 + 7.0 + static_cast<double>(2 * kCap - 2) + 2.0 * kCap);
    EXPECT_EQ(s.mean, s.sum / static_cast<double>(3 * kCap));
    // The 0.5 and the 7.0 may not be among the kept values, so the extremes have to be tracked
    // separately from the sample.
    EXPECT_EQ(s.min, 0.5);
    EXPECT_EQ(s.max, 7.0);
    // Each kept value of the old bucket stands for two: two thirds of the
    // window read 1.0. Unweighted, the median would fall between 1.0 and 2.0.
    EXPECT_EQ(s.p50, 1.0);
    EXPECT_EQ(s.p90, 2.0);
    EXPECT_EQ(m.get_total_count(), 3 * kCap);
}

TEST(MetricsRegistry, FilesTheMetricItselfAndCopiesShareTheMap) {
    ZELKMetricsRegistry r;
    // Copied while the registry is still empty, so finding the metric through the copy proves that
    // the map is shared.
    ZELKMetricsRegistry copy = r;
    auto m = metric("jobs", ZELKMetricType::Counter);
    ASSERT_TRUE(r.register_metric(m));
    // Recorded after registration: the registry must hold the same metric object, or its value
    // would stay 0.
    ASSERT_TRUE(m->record(1.0));
    ASSERT_TRUE(m->record(1.0));
    EXPECT_EQ(copy.get_metric_value("jobs"), 2.0);
    EXPECT_EQ(r.get_metric_value("nope"), std::nullopt);

    // The same name replaces the earlier metric even though the type differs. The value drops to
    // 0.0 because the new gauge has recorded nothing.
    auto second = metric("jobs", ZELKMetricType::Gauge);
    ASSERT_TRUE(r.register_metric(second));
    EXPECT_EQ(r.get_metric_count(), 1u);
    EXPECT_EQ(r.get_metric_value("jobs"), 0.0);
    EXPECT_EQ(r.get_all_metric_names(), std::vector<std::string>{"jobs"});
}

TEST(MetricsPoisonedLocks, RecordFailsWithTheLockContextAndKeepsEarlierSteps) {
    struct Case {
        int poisoned;  // 0 window, 1 count, 2 sum
        const char* context;
        std::size_t window;
        std::uint64_t count;
    };
    // A record updates the window, then the count, then the sum, and stops at the first poisoned
    // lock without undoing earlier steps. With the sum poisoned, the value is already in the
    // window and counted once.
    for (Case c : {Case{0, "sliding window", 0, 0}, Case{1, "total count", 1, 0}, Case{2, "total sum", 1, 1}}) {
        ZELKMetric m(ZELKMetricConfig::make("p", ZELKMetricType::Histogram));
        if (c.poisoned == 0) m.sliding_window().poison();
        if (c.poisoned == 1) m.total_count().poison();
        if (c.poisoned == 2) m.total_sum().poison();
        auto r = m.record(2.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  std::string("Invalid state: Lock error: Lock poisoned during acquisition: ") + c.context);
        // Reading a lock directly still reaches the data behind it after poisoning, which is how
        // the partial update can be inspected.
        EXPECT_EQ(m.sliding_window().read()->values().size(), c.window);
        EXPECT_EQ(*m.total_count().read(), c.count);
    }
    ZELKMetric m(ZELKMetricConfig::make("p", ZELKMetricType::Histogram));
    ASSERT_TRUE(m.record(2.0));
    // Poisoned after a successful record: the metric's own readers answer 0 although a value is
    // stored.
    m.total_count().poison();
    m.sliding_window().poison();
    EXPECT_EQ(m.get_value(), 0.0);
    EXPECT_EQ(m.get_total_count(), 0u);
    EXPECT_EQ(m.window_stats().count, 0u);
}

TEST(MetricsPoisonedLocks, RegistryReadsAreNeutralAndChangesFail) {
    ZELKMetricsRegistry r;
    auto m = metric("x", ZELKMetricType::Histogram, "h");
    ASSERT_TRUE(m->record(3.0));
    ASSERT_TRUE(r.register_metric(m));
    // The registry shares this object, so poisoning it here affects the registered metric.
    m->sliding_window().poison();
    // A poisoned window still writes its metric, with zero statistics.
    EXPECT_NE(r.export_prometheus().find("x_count 0\nx_sum 0\n"), std::string::npos);

    // From here the registry's own lock is the broken one. Registering reports an error, the
    // export returns a single comment line, and the other reads answer as if the registry were
    // empty.
    r.metrics().poison();
    auto reg = r.register_metric(metric("y", ZELKMetricType::Gauge));
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().display(), "Lock poisoned during acquisition: metrics registry");
    EXPECT_EQ(r.export_prometheus(), "# Error: Failed to acquire metrics registry lock");
    EXPECT_EQ(r.get_metric_value("x"), std::nullopt);
    EXPECT_TRUE(r.get_all_metric_names().empty());
    EXPECT_EQ(r.get_metric_count(), 0u);
}

}  // namespace
}  // namespace zelk
