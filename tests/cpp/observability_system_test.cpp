/*
 * Checks the host metrics at three levels: parsers fed with literal texts in the layout of the
 * kernel's proc files, figure functions fed with hand-made structs, and the collector run against
 * the live machine. The first two assert exact values, while the live reading is held mostly to
 * relations between its own figures. A last test covers the configuration: its default text, its
 * debug output and the range check on the sampling rate. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/clock.hpp"
#include "observability/observability_config.hpp"
#include "observability/system_metrics.hpp"

namespace zelk {
namespace {

TEST(SystemInfoParsers, ProcTexts) {
    // The total is 10 + 0 + 10 + 70 + 10 = 100, without the 5 near the end of the line. Idle is
    // 80, the 70 of the idle column plus the 10 of the one after it. The intr line must add no
    // entry, so three are left: the sum line and two cores.
    auto cpu = parse_proc_stat(
        "cpu  10 0 10 70 10 0 0 0 5 0\ncpu0 5 0 5 35 5 0 0 0 0 0\ncpu1 5 0 5 35 5 0 0 0 0 0\nintr 1 2 3\n");
    ASSERT_EQ(cpu.size(), 3u);
    EXPECT_EQ(cpu[0].total, 100u);  // guest time is already in user time
    EXPECT_EQ(cpu[0].idle, 80u);

    MemoryInfo m = parse_meminfo(
        "MemTotal:       1000 kB\nMemFree:         200 kB\nMemAvailable:    600 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    // The text counts in kB and the struct in bytes: 1000 * 1024 = 1024000.
    EXPECT_EQ(m.total, 1024000u);
    EXPECT_EQ(m.free, 204800u);
    EXPECT_EQ(m.available, 614400u);
    // A size too large for bytes saturates instead of wrapping.
    EXPECT_EQ(parse_meminfo("MemTotal: 18014398509481985 kB\n").total, UINT64_MAX);

    NetworkTotals n = parse_net_dev(
        "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|bytes packets\n"
        "    lo:  100 2 0 0 0 0 0 0  100 2 0 0 0 0 0 0\n"
        "  eth0: 5000 7 0 0 0 0 0 0 300 4 0 0 0 0 0 0\n");
    // Totals run over all interfaces, loopback included: 100 + 5000 bytes and 2 + 7 packets
    // received, 100 + 300 and 2 + 4 sent.
    EXPECT_EQ(n.received_bytes, 5100u);
    EXPECT_EQ(n.received_packets, 9u);
    EXPECT_EQ(n.transmitted_bytes, 400u);
    EXPECT_EQ(n.transmitted_packets, 6u);

    auto mounts = parse_disk_mounts(
        "proc /proc proc rw 0 0\noverlay / overlay rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n"
        "/dev/sda1 /mnt/my\\040disk ext4 rw 0 0\n/dev/loop0 /snap/x squashfs ro 0 0\n/dev/sdb /data xfs rw 0 0\n");
    // The proc, overlay, tmpfs and squashfs mounts are left out, and the octal escape \040 is
    // turned back into the space it stands for.
    EXPECT_EQ(mounts, (std::vector<std::string>{"/mnt/my disk", "/data"}));
}

TEST(SystemMetricsFigures, MemoryDiskAndRates) {
    // Used memory is 1000 - 600 = 400, so the 200 plays no part in it. The swap total of 0 must
    // give 0 percent and not the NaN of 0 / 0.
    ZELKMemoryMetrics mem = memory_metrics(MemoryInfo{1000, 600, 200, 0, 0});
    EXPECT_EQ(mem.used_bytes, 400u);
    EXPECT_EQ(mem.usage_percent, 40.0);
    EXPECT_EQ(mem.swap_used_bytes, 0u);
    EXPECT_EQ(mem.swap_usage_percent, 0.0);
    EXPECT_EQ(memory_metrics(MemoryInfo{1000, 600, 200, 400, 100}).swap_usage_percent, 75.0);

    ZELKDiskMetrics none = disk_metrics({});
    EXPECT_EQ(none.total_bytes + none.used_bytes + none.free_bytes, 0u);
    EXPECT_EQ(none.usage_percent, 0.0);
    // Only the first disk counts. Adding /b would still give 150 bytes used, but 150 of 201 and
    // not 75 percent, so the percentage is what tells the two apart.
    ZELKDiskMetrics first = disk_metrics({{"/a", 200, 50}, {"/b", 1, 1}});
    EXPECT_EQ(first.used_bytes, 150u);
    EXPECT_EQ(first.usage_percent, 75.0);

    struct Case {
        NetworkTotals before, now;
        double elapsed;
        std::uint64_t rx_rate, tx_rate;
    };
    // The first case would give 200 / 0.2 = 1000 without the floor of one second. In the last, 300
    // - 900 would wrap around in unsigned arithmetic, so the rate has to be 0.
    for (Case c : {Case{{100, 100, 10, 10}, {300, 100, 10, 10}, 0.2, 200, 0},   // short gap counts as 1 s
                   Case{{100, 100, 10, 10}, {300, 500, 10, 10}, 2.0, 100, 200},
                   Case{{900, 100, 10, 10}, {300, 100, 10, 10}, 1.0, 0, 0}}) {  // counters restarted
        ZELKNetworkMetrics n = network_metrics(c.now, c.before, c.elapsed);
        EXPECT_EQ(n.received_bytes_per_sec, c.rx_rate);
        EXPECT_EQ(n.transmitted_bytes_per_sec, c.tx_rate);
        EXPECT_EQ(n.total_received_bytes, c.now.received_bytes);
    }
}

TEST(SystemMetricsCollector, ReadsThisHost) {
    ZELKSystemMetricsCollector collector;
    collector.refresh();
    // Taken after refresh(), so the timestamp checked below has to come from collect() itself.
    const auto before = clock::unix_millis();
    ZELKSystemMetrics s = collector.collect();
    EXPECT_GE(static_cast<std::int64_t>(s.timestamp), before);
    EXPECT_GT(s.memory.total_bytes, 0u);
    EXPECT_LE(s.memory.used_bytes, s.memory.total_bytes);
    EXPECT_EQ(s.memory.swap_used_bytes, s.memory.swap_total_bytes - s.memory.swap_free_bytes);
    EXPECT_FALSE(s.cpu.per_core_usage.empty());
    for (double u : s.cpu.per_core_usage) {
        EXPECT_GE(u, 0.0);
        EXPECT_LE(u, 100.0);
    }
    EXPECT_LE(s.disk.used_bytes, s.disk.total_bytes);
    // These three are expected to read 0 even on a busy host; a collector that begins to fill them
    // has to change this line.
    EXPECT_EQ(s.cpu.context_switches + s.disk.read_bytes + s.disk.write_count, 0u);
}

TEST(ObservabilityConfig, DefaultsDebugTextAndRateCheck) {
    ZELKObservabilityModule module;
    EXPECT_EQ(module.get_metrics(),
              "ObservabilityModule with config: ZELKObservabilityConfig { tracing_enabled: true, metrics_enabled: "
              "true, tracing_sampling_rate: 0.1, tracing_sampling_strategy: \"rate\", metrics_window_size_secs: "
              "300, metrics_bucket_size_secs: 10 }");
    ZELKObservabilityConfig c;
    // Both ends of the range are allowed. The smallest rate comes last on purpose: the debug text
    // and the refusals below expect it to be the one stored.
    for (double ok : {0.0, 1.0, 0.00001}) EXPECT_TRUE(c.set_tracing_sampling_rate(ok));
    EXPECT_NE(c.debug().find("tracing_sampling_rate: 1e-5,"), std::string::npos);
    for (double bad : {-0.01, 1.01}) {
        auto r = c.set_tracing_sampling_rate(bad);
        ASSERT_FALSE(r);
        // A refused rate leaves the stored one as it was.
        EXPECT_EQ(c.tracing_sampling_rate, 0.00001);
    }
    // NaN is accepted, and the debug text below prints it as NaN.
    EXPECT_TRUE(c.set_tracing_sampling_rate(std::nan("")));
    c.tracing_sampling_strategy = "a\"b";
    c.tracing_enabled = false;
    EXPECT_NE(c.debug().find("tracing_enabled: false, metrics_enabled: true, tracing_sampling_rate: NaN, "
                             "tracing_sampling_strategy: \"a\\\"b\""),
              std::string::npos);
}

}  // namespace
}  // namespace zelk
