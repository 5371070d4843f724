/*
 * Feeds hand-made scan results to the discovery engine and checks which become devices. The engine
 * scores the info map of a scan against its fingerprints and creates a device when the best score
 * is strictly above the confidence threshold. Each scan, identified or not, also leaves a record
 * in a bounded history, and the statistics are worked out from the records still kept there. The
 * tests therefore look at the devices, the history and the statistics together.
 */
#include "device/discovery_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk {
namespace {

using T = ZELKDeviceType;

DeviceScanResult scan(std::string id, DeviceInfoMap info, std::string name = "dev") {
    return DeviceScanResult{std::move(id), std::move(name), std::move(info)};
}

TEST(DeviceEngineTest, IdentifiesGpuAndTpu) {
    // The extra 900 ms show that history timestamps are cut to whole seconds and not rounded up.
    clock::FakeClock fake(clock::SystemTime(std::chrono::seconds(1'700'000'123) + std::chrono::milliseconds(900)));
    ZELKDeviceDiscoveryEngine engine;
    // Matching ignores case and accepts a substring, as "Cuda 12" shows. The driver alone scores
    // 0.6 and the name brings the first scan to 1.0; the TPU name alone scores 0.8.
    auto devices = engine.discover_devices(std::vector<DeviceScanResult>{
        scan("s1", {{"device_name", "GeForce NVIDIA RTX"}, {"driver", "Cuda 12"}}, "my-gpu"),
        scan("s2", {{"driver", "cuda"}}),
        scan("s3", {{"device_name", "Cloud TPU v4"}}, "my-tpu"),
        scan("s4", {}, "nvidia tpu"),
    });
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "my-gpu");
    EXPECT_EQ(devices[0].device_type, T::GPU);
    EXPECT_EQ(devices[0].status, ZELKDeviceStatus::Unknown);
    EXPECT_EQ(devices[0].capabilities.compute_units, 512u);
    EXPECT_EQ(devices[0].capabilities.memory_gb, 16.0);
    EXPECT_EQ(devices[0].capabilities.storage_gb, 500.0);
    EXPECT_EQ(devices[0].capabilities.bandwidth_gbps, 900.0);
    EXPECT_EQ(devices[0].capabilities.custom_capabilities,
              (CapabilityMap{{"cuda_support", "true"}, {"tensor_cores", "true"}}));
    EXPECT_EQ(devices[1].device_type, T::Custom);
    EXPECT_EQ(devices[1].capabilities.compute_units, 128u);
    EXPECT_EQ(devices[1].capabilities.custom_capabilities,
              (CapabilityMap{{"tpu_support", "true"}, {"ml_accelerator", "true"}}));

    auto h = engine.history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].device_id, "s1");
    // The fingerprint's base confidence of 0.9 does not scale this value: the full match is
    // recorded as 1.0.
    EXPECT_EQ(h[0].confidence, 1.0);
    EXPECT_EQ(h[0].device_type, T::GPU);
    EXPECT_EQ(h[0].timestamp, 1'700'000'123u);
    // A scan that is not identified is recorded with 0, not with the 0.6 it reached.
    EXPECT_EQ(h[1].confidence, 0.0) << "0.6 is below 0.7";
    EXPECT_FALSE(h[1].device_type);
    EXPECT_EQ(h[2].confidence, 0.8);
    EXPECT_FALSE(h[3].device_type) << "the scan result's own name is never matched";

    auto st = engine.discovery_stats();
    EXPECT_EQ(st.total_attempts, 4u);
    EXPECT_EQ(st.successful_identifications, 2u);
    EXPECT_EQ(st.success_rate, 0.5);
    // Unidentified scans pull the mean down: (1.0 + 0 + 0.8 + 0) / 4 = 0.45.
    EXPECT_DOUBLE_EQ(st.average_confidence, 1.8 / 4);
}

TEST(DeviceEngineTest, Thresholds) {
    const DeviceScanResult driver_only = scan("d", {{"driver", "CUDA"}});
    const DeviceScanResult both = scan("b", {{"device_name", "nvidia"}, {"driver", "cuda"}});
    const DeviceScanResult empty = scan("e", {});
    // Lower-casing can change a string's length: the capital sharp s takes three bytes in UTF-8
    // and its small form two. The ASCII words behind such letters must still match.
    const DeviceScanResult unicode = scan("u", {{"device_name", "\xC3\x9C NVIDIA"}, {"driver", "\xE1\xBA\x9E CUDA"}});
    struct Case {
        double threshold;
        const DeviceScanResult* scan;
        std::optional<T> type;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The comparison is strict, so a score equal to the threshold fails: 1.0 against 1.0, 0.6
    // against 0.6. NaN compares false with every score, so nothing is identified, and values
    // outside 0 to 1 are stored unclamped.
    const Case cases[] = {
        {1.0, &both, std::nullopt},        {0.99, &both, T::GPU},
        {0.6, &driver_only, std::nullopt}, {0.59, &driver_only, T::GPU},
        {-1.0, &empty, T::GPU},  // every fingerprint is a candidate; the first stays
        {nan, &both, std::nullopt},        {2.5, &both, std::nullopt},
        {0.7, &unicode, T::GPU},
    };
    for (const Case& c : cases) {
        // A fresh engine for each case keeps one threshold from carrying over to the next.
        ZELKDeviceDiscoveryEngine engine;
        engine.set_confidence_threshold(c.threshold);
        EXPECT_TRUE(std::isnan(c.threshold) ? std::isnan(engine.confidence_threshold())
                                            : engine.confidence_threshold() == c.threshold);
        // The engine also takes a range of pointers, which saves copying the scans.
        const DeviceScanResult* one[] = {c.scan};
        auto devices = engine.discover_devices(one);
        if (c.type) {
            ASSERT_EQ(devices.size(), 1u) << c.threshold << " " << c.scan->device_id;
            EXPECT_EQ(devices[0].device_type, *c.type);
        } else {
            EXPECT_TRUE(devices.empty()) << c.threshold << " " << c.scan->device_id;
        }
    }
}

TEST(DeviceEngineTest, HistoryKeepsTheLatestThousand) {
    ZELKDeviceDiscoveryEngine engine;
    // With no records the rates are 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(engine.discovery_stats().total_attempts, 0u);
    EXPECT_EQ(engine.discovery_stats().success_rate, 0.0);
    EXPECT_EQ(engine.discovery_stats().average_confidence, 0.0);
    std::vector<DeviceScanResult> scans;
    for (int i = 0; i < 1001; ++i) scans.push_back(scan("s" + std::to_string(i), {{"driver", "x"}}));
    // The only identifiable scan goes first, so it is the one pushed out when record 1001 arrives.
    scans[0] = scan("s0", {{"device_name", "nvidia"}, {"driver", "cuda"}});
    engine.discover_devices(scans);
    auto h = engine.history();
    ASSERT_EQ(h.size(), 1000u);
    EXPECT_EQ(h.front().device_id, "s1");
    EXPECT_EQ(h.back().device_id, "s1000");
    auto st = engine.discovery_stats();
    EXPECT_EQ(st.total_attempts, 1000u);
    EXPECT_EQ(st.successful_identifications, 0u) << "the identified first record is gone";
    engine.discover_devices(std::vector<DeviceScanResult>{scan("last", {})});
    EXPECT_EQ(engine.history().front().device_id, "s2");
    EXPECT_EQ(engine.history().back().device_id, "last");
}

TEST(DeviceEngineTest, BuiltInFingerprints) {
    ZELKDeviceDiscoveryEngine engine;
    // The order matters as well as the content: when scores tie, the earlier fingerprint wins,
    // which is why an empty scan under a negative threshold becomes a GPU.
    const auto& f = engine.fingerprints();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, "gpu");
    EXPECT_EQ(f[0].second.base_confidence, 0.9);
    EXPECT_EQ(f[1].first, "tpu");
    EXPECT_EQ(f[1].second.base_confidence, 0.95);
    EXPECT_EQ(f[1].second.patterns[1].field, "vendor");
    EXPECT_EQ(f[1].second.patterns[1].weight, 0.2);
}

}  // namespace
}  // namespace zelk
