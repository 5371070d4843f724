/*
 * Drives ZELKDeviceController through discovery, status refresh, selection, allocation and health
 * checks with its inputs fixed: candidates, random draws, pauses and, where time matters, the
 * clock. A Fixture owns the candidates and the random script and feeds them to the controller
 * through callbacks, so a test loads them first and then runs a pass. One discovery pass adopts
 * devices and later passes refresh them; allocation and health checks work on what was adopted.
 * Results are read from the public calls or, through Peer, straight from the controller's tables.
 */
#include "device/device_controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "core/diagnostics.hpp"
#include "device/discovery/discovery.hpp"
#include "device/impl/controller_tables.hpp"

namespace zelk {

// Reaches the controller's tables, so tests can set device fields and hold
// device locks the way a concurrent caller would.
struct DeviceControllerTestPeer {
    // Returns a live reference without taking the entry's lock, so it must not be used while
    // another thread changes the device or after the entry is gone. An unknown id makes at()
    // throw.
    static ZELKDevice& device(ZELKDeviceController& c, const std::string& id) {
        return c.tables_->devices.at(id)->device;
    }
    // A second caller reading a device: a thread of its own holds the
    // device's lock (and keeps its entry alive) until this is destroyed.
    class HeldLock {
    public:
        // Returns only after the thread has set held_, so the caller can rely on the device being
        // locked from the next statement on.
        HeldLock(ZELKDeviceController& c, const std::string& id)
            : thread_([this, entry = c.tables_->devices.at(id)] {
                  std::shared_lock lock(entry->lock);
                  std::unique_lock l(mutex_);
                  held_ = true;
                  changed_.notify_all();
                  // The wait gives up mutex_ while it sleeps, which lets the constructor see
                  // held_, but the shared lock on the entry stays held. The predicate covers
                  // spurious wake-ups and a done_ that was set before the wait began.
                  changed_.wait(l, [this] { return done_; });
              }) {
            std::unique_lock l(mutex_);
            changed_.wait(l, [this] { return held_; });
        }
        // The thread has captured this, so the object must stay at one address; deleting the
        // copies also suppresses the implicit moves.
        HeldLock(const HeldLock&) = delete;
        HeldLock& operator=(const HeldLock&) = delete;
        // Setting done_ under mutex_ keeps the thread from missing the change between testing its
        // predicate and going to sleep. The join must finish before the members are destroyed,
        // since the thread still uses them, and destroying a joinable std::thread calls
        // std::terminate.
        ~HeldLock() {
            {
                std::lock_guard l(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool held_ = false;
        bool done_ = false;
        // Declared last because members are initialised in declaration order: the thread starts at
        // once and uses the mutex, the condition variable and both flags.
        std::thread thread_;
    };
    static std::size_t allocations(ZELKDeviceController& c) { return c.tables_->allocations.size(); }
    // Throws when the type has no list, so an empty result proves that the list exists.
    static std::vector<std::string> type_list(ZELKDeviceController& c, ZELKDeviceType t) {
        return c.tables_->by_type.at(t);
    }
};

namespace {

using Peer = DeviceControllerTestPeer;
using S = ZELKDeviceStatus;
using T = ZELKDeviceType;
using namespace std::chrono_literals;

// The raw draw whose uniform number is exactly `x` (x a multiple of 2^-53).
std::uint64_t draw_for(double x) { return static_cast<std::uint64_t>(std::ldexp(x, 53)) << 11; }

// Answers from a script; past its end every uniform draw is just below 1,
// so no placeholder is made.
struct ScriptedRandom : DeviceRandom {
    std::deque<std::uint64_t> script;
    std::uint64_t next_u64() override {
        if (script.empty()) return UINT64_MAX;
        std::uint64_t v = script.front();
        script.pop_front();
        return v;
    }
};

// A controller fed from a fixed candidate list, with a scripted random source.
struct Fixture {
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::vector<ZELKDevice> candidates;
    std::vector<std::chrono::milliseconds> pauses;
    int failures_left = 0;
    // Must stay below the other members: options() runs while this one is initialised and copies
    // random, which has to exist by then. The callbacks capture this, so a Fixture must not be
    // copied or moved.
    ZELKDeviceController controller{options()};

    ZELKDeviceController::Options options() {
        ZELKDeviceController::Options o;
        o.random = random;
        // Hands out a copy of candidates on each successful call, so the same devices are offered
        // again until the test clears the list. A call made while failures_left is above zero uses
        // up one failure: 2 means two failed attempts, then success.
        o.candidates = [this]() -> Result<std::vector<ZELKDevice>> {
            if (failures_left > 0) {
                --failures_left;
                return std::unexpected(ZELKError::device("probe failed"));
            }
            return candidates;
        };
        // Records the delay and returns at once, so the retry test does not sleep and can compare
        // the exact pauses.
        o.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return o;
    }

    // Adopts `d` and makes it Available through a second pass.
    std::string add(ZELKDevice d) {
        // The id is copied before d is moved away. The list is emptied before the second pass, so
        // that pass offers nothing new and refreshes what is already adopted, taking the device
        // from Unknown to Available.
        std::string id = d.id;
        candidates = {std::move(d)};
        EXPECT_TRUE(controller.discover_devices());
        candidates.clear();
        EXPECT_TRUE(controller.discover_devices());
        return id;
    }
};

ZELKDevice make(T type, std::optional<std::uint64_t> units = {}, std::optional<double> memory = {}) {
    ZELKDevice d = ZELKDevice::create("dev", type);
    d.capabilities.compute_units = units;
    d.capabilities.memory_gb = memory;
    return d;
}

TEST(DeviceControllerTest, EmptyController) {
    ZELKDeviceController c;
    EXPECT_EQ(c.device_count(), 0u);
    EXPECT_TRUE(c.get_all_devices().empty());
    EXPECT_TRUE(c.perform_health_checks()->empty());
    EXPECT_TRUE(c.get_all_device_health()->empty());
    // Finding no device is a success that holds an empty optional, not an error.
    EXPECT_FALSE(c.find_suitable_device(T::CPU, {}).value());
    EXPECT_TRUE(c.discover_system_devices({}));
    EXPECT_EQ(c.start_health_checks(5), "Health check task started with interval 5 seconds");
}

TEST(DeviceControllerTest, PlaceholderPerType) {
    struct Case {
        std::uint64_t type_draw;
        std::uint64_t n_draw;
        const char* name;
        T type;
    };
    // Large draws wrap into range and 1 is added: 73 gives 73 mod 64 + 1 = 10 for Memory, and 199
    // gives 199 mod 100 + 1 = 100 for Network. The added 1 keeps a draw of 0 from producing a size
    // of 0, as the GPU row shows.
    const Case cases[] = {
        {0, 31, "CPU-32-cores", T::CPU},       {6, 0, "GPU-1-GB", T::GPU},
        {2, 64 + 9, "Memory-10-GB", T::Memory}, {3, 9, "Storage-10-TB", T::Storage},
        {4, 199, "Network-100-Gbps", T::Network},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The draws are consumed in this order: whether to make a placeholder, its type, the
        // number in its name, its compute units (1999 mod 1000 = 999, plus 100) and its memory
        // (0.5 gives 33 GB). Reordering them in the controller breaks these expectations.
        f.random->script = {draw_for(0.0), c.type_draw, c.n_draw, 1999, draw_for(0.5)};
        auto r = f.controller.discover_devices();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->discovered_devices.size(), 1u) << c.name;
        const ZELKDevice& d = r->discovered_devices[0];
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.device_type, c.type);
        EXPECT_EQ(d.status, S::Unknown);
        EXPECT_EQ(d.capabilities.compute_units, 100u + 999u);
        EXPECT_EQ(d.capabilities.memory_gb, 33.0);
        EXPECT_FALSE(d.capabilities.storage_gb);
        EXPECT_EQ(r->total_devices, 1u);
        EXPECT_EQ(r->display(), "ZELKDiscoveryResult(discovered: 1, updated: 0, removed: 0, total: 1)");
    }
    // 0.05 is not on the 2^-53 grid: the first draw not below it makes nothing.
    const std::uint64_t first_not_below = static_cast<std::uint64_t>(std::ceil(std::ldexp(0.05, 53))) << 11;
    Fixture at_threshold;
    at_threshold.random->script = {first_not_below};
    EXPECT_TRUE(at_threshold.controller.discover_devices()->discovered_devices.empty());
    Fixture below;
    // The low 11 bits do not affect the uniform number, so subtracting 2^11 moves exactly one grid
    // step down, to the largest draw that still makes a placeholder. The later draws come from the
    // exhausted script.
    below.random->script = {first_not_below - (1u << 11)};
    EXPECT_EQ(below.controller.discover_devices()->discovered_devices.size(), 1u);
}

TEST(DeviceControllerTest, StatusRefreshTable) {
    Fixture f;
    struct Case {
        T type;
        void (*load)(ZELKDeviceHealthMetrics&);
        S before;
        S after;
    };
    // Limits are exclusive: CPU usage of 80 still gives Available, and a GPU at 95 degrees is Busy
    // while 95.5 is Degraded. The Custom row shows a healthy Allocated device keeping its status,
    // while the Storage row at 101 ms shows a bad metric overriding it. A Sensor ignores CPU
    // usage, even at 100.
    const Case cases[] = {
        {T::CPU, [](auto& m) { m.cpu_usage_percent = 96; }, S::Unknown, S::Degraded},
        {T::CPU, [](auto& m) { m.temperature_celsius = 85; }, S::Unknown, S::Busy},
        {T::CPU, [](auto& m) { m.cpu_usage_percent = 80; }, S::Busy, S::Available},
        {T::GPU, [](auto& m) { m.temperature_celsius = 95; }, S::Unknown, S::Busy},
        {T::GPU, [](auto& m) { m.temperature_celsius = 95.5; }, S::Unknown, S::Degraded},
        {T::Storage, [](auto& m) { m.response_time_ms = 60; }, S::Error, S::Busy},
        {T::Storage, [](auto& m) { m.response_time_ms = 101; }, S::Allocated, S::Degraded},
        {T::Network, [](auto& m) { m.network_latency_ms = 150; }, S::Offline, S::Busy},
        {T::Network, [](auto& m) { m.network_latency_ms = 201; }, S::Unknown, S::Degraded},
        {T::Memory, [](auto& m) { m.error_count = 6; }, S::Unknown, S::Degraded},
        {T::Sensor, [](auto& m) { m.cpu_usage_percent = 100; }, S::Unknown, S::Available},
        {T::Custom, [](auto&) {}, S::Allocated, S::Allocated},
        {T::Actuator, [](auto&) {}, S::Maintenance, S::Available},
    };
    std::vector<ZELKDevice> devices;
    for (const Case& c : cases) {
        ZELKDevice d = make(c.type);
        c.load(d.health_metrics);
        d.status = c.before;
        devices.push_back(d);
    }
    f.candidates = devices;
    auto first = f.controller.discover_devices();
    ASSERT_EQ(first->discovered_devices.size(), devices.size());
    EXPECT_TRUE(first->updated_devices.empty());
    f.candidates.clear();
    // Fixes the time after adoption but before the refresh, so the last_seen written by the second
    // pass can be compared for equality with clock::now().
    clock::FakeClock fake;
    auto second = f.controller.discover_devices();
    ASSERT_EQ(second->updated_devices.size(), devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ZELKDevice& d = Peer::device(f.controller, devices[i].id);
        EXPECT_EQ(d.status, cases[i].after) << i;
        EXPECT_EQ(d.last_seen, clock::now());
    }
}

TEST(DeviceControllerTest, SelectionScores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<std::uint64_t> units;
        std::optional<double> memory;
        std::optional<double> storage;
        std::optional<double> bandwidth;
        std::uint32_t score;
    };
    // The first row adds up as 10000 + 4 units + 8.0 GB * 10 = 10084. The sum is kept in 32 bits,
    // so 10000 + 4294967295 becomes 9999. In the last row, memory gives 0.15 * 10 = 1.5, which
    // counts as 1.
    const Case cases[] = {
        {4, 8.0, {}, {}, 10084},
        {{}, {}, {}, {}, 10000},
        {(1ull << 32) + 5, {}, {}, {}, 10005},                   // compute units modulo 2^32
        {UINT32_MAX, {}, {}, {}, 9999},                          // the sum wraps
        {{}, 1e300, {}, {}, 10000u + UINT32_MAX},                // a huge product saturates, then wraps
        {{}, -5.0, -1.0, -1e300, 10000},                         // negative products give 0
        {{}, nan, nan, nan, 10000},                              // NaN gives 0
        {{}, 0.15, 0.3, 0.06, 10000 + 1 + 1 + 1},                // each product truncated
    };
    for (const Case& c : cases) {
        ZELKDevice d = make(T::CPU, c.units, c.memory);
        d.capabilities.storage_gb = c.storage;
        d.capabilities.bandwidth_gbps = c.bandwidth;
        // The score is computed directly, with no discovery pass to make the device Available, so
        // the status is set by hand.
        d.status = S::Available;
        EXPECT_EQ(selection_score(d), c.score);
    }
}

TEST(DeviceControllerTest, FindSuitableDevice) {
    Fixture f;
    ZELKDeviceCapabilities any;
    // This device and the next both score 10084, so adoption order decides between them. The later
    // one with 100 units scores 10180 and wins although it was added last.
    const std::string small = f.add(make(T::GPU, 4, 8.0));
    const std::string tie = f.add(make(T::GPU, 4, 8.0));
    EXPECT_EQ(f.controller.find_suitable_device(T::GPU, any).value()->id, small) << "the earliest of equals";
    const std::string big = f.add(make(T::GPU, 100, 8.0));
    EXPECT_EQ(f.controller.find_suitable_device(T::GPU, any).value()->id, big);
    ZELKDeviceCapabilities need;
    need.memory_gb = 9.0;
    EXPECT_FALSE(f.controller.find_suitable_device(T::GPU, need).value());
    EXPECT_FALSE(f.controller.find_suitable_device(T::CPU, any).value());
    // Allocation turns this device Busy, which takes it out of the search, so the choice falls
    // back to the earliest of the two equals.
    ASSERT_TRUE(f.controller.allocate_device(big, "a1"));
    EXPECT_EQ(f.controller.find_suitable_device(T::GPU, any).value()->id, small);
    (void)tie;
}

TEST(DeviceControllerTest, AllocationAndRelease) {
    Fixture f;
    const std::string first = f.add(make(T::CPU));
    const std::string second = f.add(make(T::CPU));

    auto unknown = f.controller.allocate_device("nope", "a");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Device not found: nope");
    ASSERT_TRUE(f.controller.allocate_device(first, "a"));
    EXPECT_EQ(Peer::device(f.controller, first).status, S::Busy);
    auto again = f.controller.allocate_device(first, "b");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Device allocation failed for " + first + ": Device not available");

    // Reusing an allocation id: the entry names the second device only.
    ASSERT_TRUE(f.controller.allocate_device(second, "a"));
    ASSERT_TRUE(f.controller.release_device_by_allocation("a"));
    EXPECT_EQ(Peer::device(f.controller, second).status, S::Available);
    // The first device still carries the id, but no table entry leads to it any more, so it stays
    // allocated until release_all_devices goes over the devices themselves.
    EXPECT_EQ(Peer::device(f.controller, first).allocation_id, "a");
    auto gone = f.controller.release_device_by_allocation("a");
    EXPECT_EQ(gone.error().display(), "Allocation not found: a");
    f.controller.release_all_devices();
    EXPECT_FALSE(Peer::device(f.controller, first).allocation_id);
    EXPECT_EQ(Peer::device(f.controller, first).status, S::Available);

    // release_all_devices skips a device whose lock is held.
    ASSERT_TRUE(f.controller.allocate_device(first, "x"));
    {
        // The call below must try the lock and not wait for it: this same thread ends the hold, so
        // waiting would hang the test.
        Peer::HeldLock held(f.controller, first);
        f.controller.release_all_devices();
    }
    EXPECT_EQ(Peer::device(f.controller, first).allocation_id, "x");
    // The allocation table is emptied even though the skipped device keeps its own allocation_id.
    EXPECT_EQ(Peer::allocations(f.controller), 0u);

    auto health = f.controller.get_device_health("nope");
    EXPECT_EQ(health.error().display(), "Device not found: nope");
}

TEST(DeviceControllerTest, StaleRemoval) {
    // Created before the fixture, so that last_seen is taken from the fake clock when the device
    // is adopted.
    clock::FakeClock fake;
    Fixture f;
    const std::string kept = f.add(make(T::Network));
    ASSERT_TRUE(f.controller.allocate_device(kept, "alloc"));
    {
        // A reader holds the device through both passes: the refresh skips it.
        Peer::HeldLock held(f.controller, kept);
        fake.advance(300s);
        auto r = f.controller.discover_devices();
        EXPECT_TRUE(r->removed_devices.empty()) << "exactly 300 s is not stale";
        EXPECT_TRUE(r->updated_devices.empty());
        fake.advance(1ns);
        r = f.controller.discover_devices();
        // Removal goes ahead while a reader still holds the device's lock; the reader's own
        // reference keeps the entry valid until the hold ends.
        EXPECT_EQ(r->removed_devices, std::vector<std::string>{kept});
        EXPECT_EQ(r->total_devices, 0u);
    }
    EXPECT_EQ(f.controller.device_count(), 0u);
    EXPECT_TRUE(Peer::type_list(f.controller, T::Network).empty()) << "the type's list stays, empty";
    EXPECT_EQ(Peer::allocations(f.controller), 0u);
    EXPECT_EQ(f.controller.release_device_by_allocation("alloc").error().display(), "Allocation not found: alloc");
}

TEST(DeviceControllerTest, HealthChecksDrawInOrder) {
    Fixture f;
    const std::string id = f.add(make(T::CPU));
    // One health check takes these nine draws in order: CPU, memory, temperature, error,
    // throughput (1234 mod 1000 = 234), two draws for network latency and disk operations,
    // battery, response time. An error draw of 0.0 adds one error.
    const std::vector<std::uint64_t> base = {
        draw_for(0.5),  draw_for(0.25), draw_for(0.5),  draw_for(0.0),  1234,
        draw_for(0.5),  draw_for(0.5),  draw_for(0.75), draw_for(0.25),
    };
    f.random->script.assign(base.begin(), base.end());
    auto r = f.controller.perform_health_checks();
    ASSERT_EQ(r->size(), 1u);
    // 100 - 10 (cpu 50) - 3.75 (memory 25) - 5 (one error) = 81.25
    EXPECT_EQ((*r)[0], std::make_pair(id, std::uint8_t{81}));
    const ZELKDeviceHealthMetrics m = f.controller.get_device_health(id).value();
    EXPECT_EQ(m.cpu_usage_percent, 50.0);
    EXPECT_EQ(m.memory_usage_percent, 25.0);
    EXPECT_EQ(m.temperature_celsius, 55.0);
    EXPECT_EQ(m.error_count, 1u);
    EXPECT_EQ(m.throughput, 234u);
    EXPECT_EQ(m.network_latency_ms, 100.0);
    EXPECT_EQ(m.disk_iops, 250u);
    EXPECT_EQ(m.battery_level_percent, 75.0);
    EXPECT_EQ(m.response_time_ms, 37.5);
    EXPECT_EQ(m.uptime_seconds, 30u);
    EXPECT_EQ(Peer::device(f.controller, id).status, S::Available);

    // The status follows the score: 50-69 Degraded, 20-49 Maintenance, below 20 Error.
    struct Step {
        std::size_t slot;
        double value;
        std::uint8_t score;
        S status;
    };
    // Order matters, since each step starts from the status the previous one left and that status
    // costs points too. The 18.75 is CPU 10, memory 3.75 and the earlier error 5. The last step
    // would reach 60 - 18.75 - 62.5 = -21.25 and is held at 0.
    const Step steps[] = {
        {7, 0.0625, 53, S::Degraded},      // battery 6.25 costs 27.5: 100 - 18.75 - 27.5
        {7, 0.75, 21, S::Maintenance},     // from Degraded: 40 - 18.75
        {7, 0.75, 41, S::Maintenance},     // from Maintenance: 60 - 18.75
        {8, 0.75, 0, S::Error},            // response 112.5 costs 62.5
    };
    for (const Step& st : steps) {
        auto draws = base;
        draws[3] = draw_for(0.5);  // no further error
        draws[st.slot] = draw_for(st.value);
        // Replaces whatever is left of the script, so that slot numbers match the draws again in
        // each step.
        f.random->script.assign(draws.begin(), draws.end());
        EXPECT_EQ((*f.controller.perform_health_checks())[0].second, st.score);
        EXPECT_EQ(Peer::device(f.controller, id).status, st.status);
    }
    // Uptime grows by 30 per check, and five checks have run. The error count also carries over,
    // which is why the single error keeps costing 5 points.
    EXPECT_EQ(f.controller.get_device_health(id)->uptime_seconds, 150u);
    EXPECT_EQ(f.controller.get_device_health(id)->error_count, 1u);
}

TEST(DeviceControllerTest, RetriesTwiceThenGivesUp) {
    diag::CaptureSink sink;
    Fixture f;
    f.failures_left = 2;
    EXPECT_TRUE(f.controller.discover_devices());
    // Read before the second discovery below, which would add its own messages. The third attempt
    // succeeds, so there are two warnings and two pauses.
    EXPECT_EQ(sink.messages("zelk::device::controller"),
              (std::vector<std::string>{
                  "Device discovery attempt 1 failed: Device error: probe failed, retrying in 500ms",
                  "Device discovery attempt 2 failed: Device error: probe failed, retrying in 500ms"}));
    EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    // Three failures use up all the attempts; a fourth attempt would succeed and break the
    // assertion that follows.
    f.failures_left = 3;
    auto r = f.controller.discover_devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Device error: probe failed");
}

TEST(DeviceControllerTest, DiscoveryDriverCandidates) {
    auto driver = std::make_shared<ZELKDeviceDiscovery>(device::DiscoveryConfig{}, device::SystemInfo{4, 1 << 30, {}, {}, {}});
    // The script is empty, so no placeholder joins the devices from the driver and the count of 3
    // is exact.
    auto random = std::make_shared<ScriptedRandom>();
    ZELKDeviceController c = ZELKDeviceController::with_discovery(driver, random);
    auto r = c.discover_devices();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->discovered_devices.size(), 3u);
    EXPECT_EQ(r->discovered_devices[0].name, "Mock CPU (4 cores)");
    EXPECT_EQ(c.get_devices_by_type(T::Memory).size(), 1u);
    EXPECT_EQ(c.device_count(), 3u);
}

}  // namespace
}  // namespace zelk
