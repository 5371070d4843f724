/*
 * Pins down the arithmetic and state rules of a single device: its scores, its capability
 * matching, and how allocation, tags and time stamps change it. The base score depends on status
 * alone, and the dynamic score starts from it, takes off penalties for the metrics given and
 * clamps the result to 0 to 100. Many cases sit exactly on a limit or use NaN, infinity or the
 * largest integer, because that is where a small change in a comparison would show. The saturating
 * conversions from core/saturate.hpp are checked at the end.
 */
#include "device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/saturate.hpp"

namespace zelk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using T = ZELKDeviceType;
using S = ZELKDeviceStatus;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the status field directly, since a new device starts as Unknown and its base score would be
// 0.
ZELKDevice device_with(S status, T type = T::CPU) {
    ZELKDevice d = ZELKDevice::create("d", type);
    d.status = status;
    return d;
}

TEST(DeviceScoreTest, WorkedExamples) {
    struct Case {
        const char* what;
        S status;
        T type;
        ZELKDeviceHealthMetrics m;
        int score;
    };
    auto metrics = [](auto&& fill) {
        ZELKDeviceHealthMetrics m;
        // A default battery level of 0 counts as empty and costs 40 points, so each example starts
        // with a full battery to isolate the metric it changes.
        m.battery_level_percent = 100;
        fill(m);
        return m;
    };
    auto none = [](ZELKDeviceHealthMetrics&) {};
    const Case cases[] = {
        {"all zero: battery costs 40", S::Available, T::CPU, ZELKDeviceHealthMetrics{}, 60},
        {"battery full", S::Available, T::CPU, metrics(none), 100},
        {"unknown", S::Unknown, T::CPU, metrics([](auto& m) { m.cpu_usage_percent = 0; }), 0},
        {"loaded", S::Available, T::CPU, metrics([](auto& m) {
             // Together these five loads take 66 points from the base of 100.
             m.cpu_usage_percent = 50;
             m.memory_usage_percent = 40;
             m.temperature_celsius = 90;
             m.error_count = 2;
             m.response_time_ms = 70;
         }),
         34},
        {"loaded, battery 15", S::Available, T::CPU, metrics([](auto& m) {
             m.cpu_usage_percent = 50;
             m.memory_usage_percent = 40;
             m.temperature_celsius = 90;
             m.error_count = 2;
             m.response_time_ms = 70;
             // Below 20 percent each missing point costs 2: (20 - 15) * 2 = 10, so 34 becomes 24.
             // The same rule gives the 40 lost by an empty battery.
             m.battery_level_percent = 15;
         }),
         24},
        {"storage, no iops", S::Available, T::Storage, metrics(none), 70},
        {"cpu ignores iops", S::Available, T::CPU, metrics(none), 100},
        {"network latency 300", S::Available, T::Network, metrics([](auto& m) { m.network_latency_ms = 300; }), 0},
        {"busy, cpu 33", S::Busy, T::CPU, metrics([](auto& m) { m.cpu_usage_percent = 33; }), 73},
        {"allocated", S::Allocated, T::CPU, metrics(none), 80},
        {"maintenance", S::Maintenance, T::CPU, metrics(none), 60},
        {"degraded", S::Degraded, T::CPU, metrics(none), 40},
        {"offline", S::Offline, T::CPU, metrics(none), 20},
        {"error", S::Error, T::CPU, metrics(none), 10},
        {"NaN cpu", S::Available, T::CPU, metrics([](auto& m) { m.cpu_usage_percent = kNaN; }), 0},
        {"thresholds are strict", S::Available, T::Network, metrics([](auto& m) {
             // Each value sits exactly on its limit and costs nothing; a penalty starts only
             // beyond it.
             m.temperature_celsius = 80;
             m.network_latency_ms = 100;
             m.battery_level_percent = 20;
             m.response_time_ms = 50;
         }),
         100},
        {"storage at 100 iops", S::Available, T::Storage, metrics([](auto& m) { m.disk_iops = 100; }), 100},
        {"negative load clamps to 100", S::Available, T::CPU,
         metrics([](auto& m) { m.cpu_usage_percent = -1e300; }), 100},
        {"huge error count clamps to 0", S::Available, T::CPU,
         metrics([](auto& m) { m.error_count = UINT32_MAX; }), 0},
        {"infinite temperature", S::Available, T::CPU,
         metrics([](auto& m) { m.temperature_celsius = std::numeric_limits<double>::infinity(); }), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dynamic_health_score(device_with(c.status, c.type), c.m), c.score) << c.what;
    }
}

TEST(DeviceScoreTest, BaseScoresIgnoreMetrics) {
    const std::pair<S, int> bases[] = {{S::Unknown, 0},   {S::Available, 100},  {S::Busy, 80},
                                       {S::Error, 10},    {S::Offline, 20},     {S::Maintenance, 60},
                                       {S::Degraded, 40}, {S::Allocated, 80}};
    for (auto [status, base] : bases) {
        ZELKDevice d = device_with(status);
        // A full CPU load would lower the dynamic score, so an unchanged result shows that
        // health_score reads only the status.
        d.health_metrics.cpu_usage_percent = 100;
        EXPECT_EQ(health_score(d), base);
    }
}

// An offer fails when a required value is absent or strictly smaller, or when a required custom
// entry is missing or different. Fields the requirement leaves unset ask for nothing, so an empty
// offer meets an empty requirement.
TEST(DeviceCapabilitiesTest, MeetsRequirements) {
    ZELKDeviceCapabilities need16;
    need16.memory_gb = 16;
    ZELKDeviceCapabilities offer;
    EXPECT_FALSE(offer.meets_requirements(need16)) << "absent offer";
    offer.memory_gb = 15.9;
    EXPECT_FALSE(offer.meets_requirements(need16));
    offer.memory_gb = 16;
    EXPECT_TRUE(offer.meets_requirements(need16));
    offer.memory_gb = kNaN;
    EXPECT_TRUE(offer.meets_requirements(need16)) << "NaN is never strictly less";
    // NaN passes on the requirement side too: 1 < NaN is false, so the offer is not rejected.
    need16.memory_gb = kNaN;
    offer.memory_gb = 1;
    EXPECT_TRUE(offer.meets_requirements(need16));

    ZELKDeviceCapabilities empty;
    EXPECT_TRUE(empty.meets_requirements(ZELKDeviceCapabilities{}));

    ZELKDeviceCapabilities cuda;
    cuda.custom_capabilities = {{"gpu", "cuda"}};
    ZELKDeviceCapabilities has;
    // Extra entries in the offer do no harm; only the required ones are looked up.
    has.custom_capabilities = {{"gpu", "cuda"}, {"fp16", "yes"}};
    EXPECT_TRUE(has.meets_requirements(cuda));
    // Custom values are compared exactly, including case, unlike the text matching in the
    // discovery engine.
    has.custom_capabilities["gpu"] = "CUDA";
    EXPECT_FALSE(has.meets_requirements(cuda));

    ZELKDeviceCapabilities units;
    units.compute_units = 8;
    ZELKDeviceCapabilities seven;
    seven.compute_units = 7;
    EXPECT_FALSE(seven.meets_requirements(units));
    seven.compute_units = 8;
    EXPECT_TRUE(seven.meets_requirements(units));
}

// Only an Available device can be allocated, so a new one must be given that status first. A
// successful allocate stores the id and moves the status to Busy, not to Allocated.
TEST(DeviceTest, AllocationAndRelease) {
    ZELKDevice d = ZELKDevice::create("gpu0", T::GPU);
    EXPECT_EQ(d.status, S::Unknown);
    EXPECT_FALSE(d.is_available());
    EXPECT_FALSE(d.allocate("a"));

    clock::FakeClock fake;
    d.set_status(S::Available);
    const auto seen = d.last_seen;
    fake.advance(seconds(5));
    EXPECT_TRUE(d.allocate("a"));
    EXPECT_EQ(d.status, S::Busy);
    EXPECT_EQ(d.last_seen, seen) << "allocate does not refresh";
    // The refused second request leaves the first holder's id in place.
    EXPECT_FALSE(d.allocate("b"));
    EXPECT_EQ(d.allocation_id, "a");
    d.release();
    EXPECT_EQ(d.status, S::Available);
    EXPECT_FALSE(d.allocation_id);
    EXPECT_EQ(d.last_seen, seen) << "release does not refresh";

    // Release always clears the id here but turns only Busy back into Available. A status of
    // Allocated set by hand stays, and is_allocated is still false, because it follows the id and
    // not the status.
    d.set_status(S::Allocated);
    d.allocation_id = "x";
    d.release();
    EXPECT_EQ(d.status, S::Allocated);
    EXPECT_FALSE(d.is_allocated());
}

TEST(DeviceTest, CopiesTagsAndRefreshes) {
    clock::FakeClock fake;
    ZELKDevice a = ZELKDevice::create("n", T::CPU);
    ZELKDevice b = ZELKDevice::create("n", T::CPU);
    EXPECT_NE(a.id, b.id);
    // This is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.id.size(), 36u);

    // Time moves on before the copy is made, so a refreshed last_seen in the copy would differ
    // from the original's.
    fake.advance(seconds(1));
    ZELKDeviceCapabilities c;
    c.compute_units = 4;
    // The result is a changed copy with the same id, while the original keeps its capabilities. A
    // caller that drops the return value changes nothing.
    ZELKDevice copy = a.with_capabilities(c);
    EXPECT_EQ(copy.id, a.id);
    EXPECT_EQ(copy.last_seen, a.last_seen);
    EXPECT_FALSE(a.capabilities.compute_units);

    a.add_tag("x");
    // The repeated add has no effect, so the size of 2 below comes from this one tag plus the
    // direct push_back. One remove_tag then clears both copies, and returns false once none is
    // left.
    a.add_tag("x");
    a.tags.push_back("x");  // a duplicate that add_tag did not make
    EXPECT_EQ(a.tags.size(), 2u);
    EXPECT_TRUE(a.remove_tag("x"));
    EXPECT_TRUE(a.tags.empty());
    EXPECT_FALSE(a.remove_tag("x"));

    // Exactly five operations refresh last_seen.
    const auto t0 = a.last_seen;
    fake.advance(seconds(1));
    // These three edits describe the device and say nothing about contact with it, so last_seen
    // must stay at t0.
    a.add_metadata("k", "v");
    a.set_location("lab");
    a.add_tag("y");
    EXPECT_EQ(a.last_seen, t0);
    a.update_throughput(7);
    EXPECT_EQ(a.last_seen, clock::now());
    EXPECT_GT(a.last_seen, t0);
    fake.advance(seconds(1));
    a.increment_error_count();
    EXPECT_EQ(a.last_seen, clock::now());
    // Starting at the maximum, one more error would wrap to 0 and make a failing device look
    // fault-free.
    a.health_metrics.error_count = UINT32_MAX;
    a.increment_error_count();
    EXPECT_EQ(a.health_metrics.error_count, UINT32_MAX) << "saturates";
}

TEST(DeviceTest, ResponsivenessAndHealth) {
    clock::FakeClock fake;
    ZELKDevice d = ZELKDevice::create("n", T::CPU);
    d.update_last_seen();
    // The elapsed time in whole seconds must be strictly less than the limit, so a limit of 0
    // fails even right after an update: 0 < 0 is false.
    EXPECT_FALSE(d.is_responsive(0));
    EXPECT_TRUE(d.is_responsive(1));
    fake.advance(seconds(1) - nanoseconds(1));
    EXPECT_TRUE(d.is_responsive(1)) << "0.999999999 s truncates to 0";
    fake.advance(nanoseconds(1));
    EXPECT_FALSE(d.is_responsive(1));
    // Moves the clock to 2 s before last_seen. The elapsed time is signed, so it becomes -2 and
    // does not wrap to a huge value.
    fake.advance(-seconds(3));
    EXPECT_TRUE(d.is_responsive(-1)) << "-2 s < -1";

    ZELKDeviceHealthMetrics good;
    good.battery_level_percent = 100;
    d.status = S::Available;
    EXPECT_TRUE(d.is_healthy(good, 10));
    d.health_metrics.cpu_usage_percent = kNaN;  // the device's own metrics play no part
    EXPECT_TRUE(d.is_healthy(good, 10));
    for (S bad : {S::Error, S::Offline}) {
        d.status = bad;
        EXPECT_FALSE(d.is_healthy(good, 10));
    }
    // Busy has a base of 80, and a response time 30 ms over the limit of 50 costs 30 points. The
    // health check needs more than 50, so exactly 50 fails.
    d.status = S::Busy;  // 80
    ZELKDeviceHealthMetrics hot = good;
    hot.response_time_ms = 80;  // 80 - 30 = 50: not above 50
    EXPECT_FALSE(d.is_healthy(hot, 10));
}

TEST(DeviceTest, ControlConfigDebugText) {
    // The whole string is compared, so renaming a field, reordering fields or changing a default
    // breaks this test.
    EXPECT_EQ(ZELKDeviceControlConfig{}.debug_text(),
              "ZELKDeviceControlConfig { enable_cpu_discovery: true, enable_gpu_discovery: true, "
              "enable_memory_discovery: true, enable_storage_discovery: true, enable_network_discovery: true, "
              "discovery_timeout_secs: 30, max_devices_per_type: 100 }");
    EXPECT_EQ(device_type_name(T::Storage), "Storage");
    // Index 6 is the last one with a type of its own; 7 and everything above, up to the largest
    // integer, maps to Custom.
    EXPECT_EQ(device_type_from_index(6), T::Actuator);
    EXPECT_EQ(device_type_from_index(7), T::Custom);
    EXPECT_EQ(device_type_from_index(UINT64_MAX), T::Custom);
}

TEST(SaturateTest, FloatToInteger) {
    EXPECT_EQ(saturating_cast<std::uint32_t>(kNaN), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-5.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.9), 4294967295u);
    // This is 2^32, the first value that no longer fits, while 4294967295.9 above still fits once
    // its fraction is cut.
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(1e300), 4294967295u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint64_t>(499.99), 499u);
    EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(-2.7), -2);
    // A wrapping sum would come out as 19.
    EXPECT_EQ(saturating_add<std::uint64_t>(UINT64_MAX - 10, 30), UINT64_MAX);
}

}  // namespace
}  // namespace zelk
