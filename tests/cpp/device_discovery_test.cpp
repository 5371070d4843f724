/*
 * Runs hardware discovery against scripted providers and plugins, then reads host facts from small
 * fixture trees. A discovery run goes through the enabled device categories, asks the providers
 * that list each category, asks the enabled plugins, and can fall back to placeholder devices when
 * nothing turns up. The tests register their fakes first, call discover_all, then check the
 * returned list against the driver's metrics, its map of devices by id and the captured log lines.
 * Where durations matter, a provider moves a fake clock by itself, so the expected times are
 * exact. The host fact tests write proc and sys files below a scratch directory and pass that
 * directory to the reader as its root.
 */
#include "device/discovery/discovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "core/diagnostics.hpp"
#include "fs_scratch_dir.hpp"

namespace zelk {
namespace {

using device::DiscoveryConfig;
using device::PluginError;
using device::SystemInfo;
using T = ZELKDeviceType;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1073741824;

// A provider that records what it was asked and answers from a script.
struct FakeProvider : ZELKHardwareProvider {
    // The fields are the script: a test fills them in before handing the provider to the driver.
    // Both pointers are borrowed and may stay null, in which case no time passes and no call is
    // recorded.
    std::string label;
    std::vector<T> types;
    bool available = true;
    std::vector<std::string> devices;  // names of the devices it finds
    std::optional<std::string> failure;
    std::chrono::milliseconds takes{0};
    clock::FakeClock* clock = nullptr;
    std::vector<std::string>* calls = nullptr;

    std::string_view name() const override { return label; }
    std::vector<T> supported_device_types() const override {
        // The label prefix lets several providers share one call list, so a test can check the
        // order of calls across providers and not just within one.
        if (calls) calls->push_back(label + ".types");
        return types;
    }
    bool is_available(const SystemInfo&) const override {
        if (calls) calls->push_back(label + ".available");
        return available;
    }
    std::expected<std::vector<ZELKDevice>, std::string> discover(const SystemInfo&) override {
        if (calls) calls->push_back(label + ".discover");
        // The clock moves before the failure check, so a failing discovery takes its scripted time
        // too.
        if (clock) clock->advance(takes);
        if (failure) return std::unexpected(*failure);
        std::vector<ZELKDevice> out;
        // Each device takes the first listed type, so types must not be empty when devices has
        // entries. A provider listed for CPU and Sensor therefore returns CPU devices even in a
        // visit that asks for Sensor.
        for (const auto& n : devices) out.push_back(ZELKDevice::create(n, types.front()));
        return out;
    }
};

struct FakePlugin : ZELKHardwareDiscoveryPlugin {
    std::expected<std::vector<ZELKDevice>, PluginError> answer = std::vector<ZELKDevice>{};
    int calls = 0;
    // Not owned. When set, discover_devices reads the wrapper's status during the call, which is
    // the one moment at which the Running state can be observed from here.
    device::PluginWrapper* wrapper = nullptr;
    device::PluginStatus seen = device::PluginStatus::Ready;
    std::expected<std::vector<ZELKDevice>, PluginError> discover_devices(const SystemInfo&) override {
        ++calls;
        if (wrapper) seen = wrapper->status();
        return answer;
    }
};

SystemInfo host(std::uint64_t cores = 8, std::uint64_t memory = 16 * kGiB) {
    SystemInfo s;
    s.cpu_cores = cores;
    s.total_memory_bytes = memory;
    return s;
}

std::vector<std::string> names(const std::vector<ZELKDevice>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.name);
    return out;
}

// With no providers or plugins registered, the default configuration yields one placeholder each
// for CPU, memory and network. The first two are built from the host facts passed in: 8 cores, and
// 16 * 2^30 bytes shown as 16.00 GB.
TEST(DeviceDiscoveryTest, PlaceholdersWhenNothingIsFound) {
    diag::CaptureSink sink;
    ZELKDeviceDiscovery driver(DiscoveryConfig{}, host());
    auto found = driver.discover_all();
    ASSERT_TRUE(found);
    // This has to be an ASSERT, because the checks below index the first three elements.
    ASSERT_EQ(names(*found),
              (std::vector<std::string>{"Mock CPU (8 cores)", "Mock Memory (16.00 GB)", "Mock Loopback Interface"}));
    const auto& cpu = (*found)[0].capabilities;
    EXPECT_EQ(cpu.compute_units, 8u);
    EXPECT_EQ(cpu.memory_gb, 16.0);
    EXPECT_EQ((*found)[1].capabilities.compute_units, 0u);
    EXPECT_EQ((*found)[1].capabilities.memory_gb, 16.0);
    EXPECT_FALSE((*found)[2].capabilities.compute_units);
    EXPECT_EQ((*found)[2].capabilities.bandwidth_gbps, 1.0);
    // Unknown keeps a placeholder from being handed out as real hardware, since allocate refuses a
    // device in that status.
    for (const auto& d : *found) EXPECT_EQ(d.status, ZELKDeviceStatus::Unknown);
    EXPECT_NE((*found)[0].id, (*found)[1].id);

    auto m = driver.metrics();
    EXPECT_EQ(m.categories_discovered, 6u);
    EXPECT_EQ(m.total_devices_found, 3u);
    EXPECT_EQ(m.total_discoveries, 1u);
    // The map is keyed by id, so its size matches the list only because each placeholder got an id
    // of its own.
    EXPECT_EQ(driver.discovered_devices().size(), 3u);
    EXPECT_EQ(sink.messages("zelk::device::discovery"),
              (std::vector<std::string>{"No devices discovered, using mock fallback"}));
}

// The two ways to get an empty result differ in the log. With the fallback on but its three
// categories off, the message still appears; with the fallback itself off, nothing is written.
// Each block has its own sink, so the counts do not mix.
TEST(DeviceDiscoveryTest, FallbackSwitches) {
    {
        diag::CaptureSink sink;
        DiscoveryConfig c;
        c.enable_cpu = c.enable_memory = c.enable_network = false;
        ZELKDeviceDiscovery driver(c, host());
        EXPECT_TRUE(driver.discover_all()->empty());
        EXPECT_EQ(sink.messages().size(), 1u) << "the info line is still written";
    }
    {
        diag::CaptureSink sink;
        DiscoveryConfig c;
        c.enable_mock_fallback = false;
        ZELKDeviceDiscovery driver(c, host());
        EXPECT_TRUE(driver.discover_all()->empty());
        EXPECT_TRUE(sink.messages().empty());
    }
}

TEST(DeviceDiscoveryTest, ProvidersInOrderAndFailuresLogged) {
    diag::CaptureSink sink;
    // Declared before the driver, and so destroyed after it: the providers moved into the driver
    // keep a pointer to this list.
    std::vector<std::string> calls;
    ZELKDeviceDiscovery driver(DiscoveryConfig{}, host());

    auto gpu = std::make_unique<FakeProvider>();
    gpu->label = "gpu-probe";
    gpu->types = {T::GPU};
    gpu->failure = "driver missing";
    gpu->calls = &calls;
    auto off = std::make_unique<FakeProvider>();
    off->label = "off";
    off->types = {T::CPU};
    off->available = false;
    off->calls = &calls;
    auto cpu = std::make_unique<FakeProvider>();
    cpu->label = "cpu";
    cpu->types = {T::CPU, T::Sensor};
    cpu->devices = {"core"};
    cpu->calls = &calls;
    // Registration order matters, because each category visit walks the providers in this order
    // and the expected call list below depends on it.
    driver.providers().add(std::move(gpu));
    driver.providers().add(std::move(off));
    driver.providers().add(std::move(cpu));

    auto found = driver.discover_all();
    ASSERT_TRUE(found);
    // CPU visit, then the USB visit asks for Sensor: "core" twice, no placeholder.
    EXPECT_EQ(names(*found), (std::vector<std::string>{"core", "core"}));
    // The unavailable provider is never asked to discover; one that does not
    // list the category is never asked whether it is available.
    const std::vector<std::string> cpu_visit = {"gpu-probe.types", "off.types", "off.available",
                                                "cpu.types",       "cpu.available", "cpu.discover"};
    // Only the first six recorded calls are compared, because the later category visits append
    // theirs behind them.
    EXPECT_TRUE(std::equal(cpu_visit.begin(), cpu_visit.end(), calls.begin()));
    EXPECT_EQ(std::ranges::count(calls, "gpu-probe.available"), 1) << "asked in the GPU visit only";
    EXPECT_EQ(sink.messages("zelk::device::discovery::providers"),
              (std::vector<std::string>{"Provider gpu-probe failed: driver missing"}));
    auto m = driver.metrics();
    EXPECT_EQ(m.categories_discovered, 6u) << "the failed provider's visit still counts";
    EXPECT_EQ(m.total_devices_found, 4u) << "category devices count twice";
}

TEST(DeviceDiscoveryTest, PluginsEnabledAndFailing) {
    diag::CaptureSink sink;
    DiscoveryConfig c;
    // Without the fallback, an empty category pass adds no placeholders, so the result holds
    // plugin devices alone.
    c.enable_mock_fallback = false;
    ZELKDeviceDiscovery driver(c, host());
    auto good = std::make_shared<FakePlugin>();
    good->answer = std::vector<ZELKDevice>{ZELKDevice::create("plug", T::Custom)};
    auto bad = std::make_shared<FakePlugin>();
    // The text of this error is dropped on purpose by its kind: the log line checked below ends in
    // the fixed platform message and does not contain "ignored".
    bad->answer = std::unexpected(PluginError{PluginError::Kind::UnsupportedPlatform, "ignored"});
    auto idle = std::make_shared<FakePlugin>();
    ASSERT_TRUE(driver.plugins().add("a-good", good));
    ASSERT_TRUE(driver.plugins().add("b-bad", bad));
    ASSERT_TRUE(driver.plugins().add("c-idle", idle));
    // A name can be registered once. The refused call leaves the first plugin in place, which is
    // why "plug" is still found below and idle is never called.
    EXPECT_FALSE(driver.plugins().add("a-good", idle));
    driver.plugins().enable("a-good");
    driver.plugins().enable("b-bad");
    driver.plugins().enable("ghost");  // enabled, never registered: skipped silently
    // The wrapper exists only once the registry has accepted the plugin, so this link is made
    // after add and before discover_all.
    good->wrapper = driver.plugins().find("a-good").get();

    auto found = driver.discover_all();
    EXPECT_EQ(names(*found), (std::vector<std::string>{"plug"}));
    EXPECT_EQ(idle->calls, 0);
    // The status is Running only for the length of the call. It returns to Ready after a success
    // and after a failure alike, so one failed run does not disable a plugin.
    EXPECT_EQ(good->seen, device::PluginStatus::Running);
    EXPECT_EQ(driver.plugins().find("a-good")->status(), device::PluginStatus::Ready);
    EXPECT_EQ(driver.plugins().find("b-bad")->status(), device::PluginStatus::Ready);
    EXPECT_EQ(sink.messages("zelk::device::discovery::plugins"),
              (std::vector<std::string>{"Plugin b-bad discovery failed: Unsupported platform for plugin"}));
    // Two plugins were asked but the count is 1, and the one plugin device is counted once, unlike
    // devices found through a category.
    EXPECT_EQ(driver.metrics().plugin_discoveries, 1u);
    EXPECT_EQ(driver.metrics().total_devices_found, 1u);
}

TEST(DeviceDiscoveryTest, PluginErrorTexts) {
    using K = PluginError::Kind;
    // Each kind puts its own prefix before the message, except UnsupportedPlatform, which has a
    // fixed text and leaves the "x" out.
    const std::pair<K, const char*> cases[] = {
        {K::LoadFailed, "Plugin load failed: x"},
        {K::InitializationFailed, "Plugin initialization failed: x"},
        {K::DiscoveryFailed, "Plugin discovery failed: x"},
        {K::NotFound, "Plugin not found: x"},
        {K::AlreadyRegistered, "Plugin already registered: x"},
        {K::UnsupportedPlatform, "Unsupported platform for plugin"},
        {K::PermissionDenied, "Permission denied: x"},
        {K::LibraryLoadFailed, "Library load failed: x"},
        {K::SymbolResolutionFailed, "Symbol resolution failed: x"},
        {K::LibraryUnloadFailed, "Library unload failed: x"},
        {K::VersionMismatch, "Plugin version mismatch: x"},
        {K::Unknown, "Unknown error: x"},
    };
    for (auto [kind, text] : cases) EXPECT_EQ((PluginError{kind, "x"}.display()), text);
}

TEST(DeviceDiscoveryTest, RunningMeanAndOneEntryPerId) {
    // The clock must be in place before the first run, as the driver's timing is expected to
    // follow it and not real time.
    clock::FakeClock fake;
    DiscoveryConfig c;
    // Only the CPU category stays on, and with plugins and fallback off as well, the single
    // provider accounts for all the time measured.
    c.enable_memory = c.enable_storage = c.enable_network = c.enable_gpu = c.enable_usb = false;
    c.enable_plugins = c.enable_mock_fallback = false;
    ZELKDeviceDiscovery driver(c, host());
    auto p = std::make_unique<FakeProvider>();
    p->label = "slow";
    p->types = {T::CPU};
    p->clock = &fake;
    p->takes = 250ms;
    // Keeps access to the provider after ownership moves to the driver, so its duration can be
    // changed between runs. The pointer is good only while the driver holds the provider.
    FakeProvider* slow = p.get();
    driver.providers().add(std::move(p));

    driver.discover_all();
    EXPECT_EQ(driver.metrics().average_discovery_time_ms, 250.0);
    EXPECT_EQ(driver.metrics().last_discovery_time_ms, 250u);
    slow->takes = 150ms;
    driver.discover_all();
    // The mean covers all runs so far: (250 + 150) / 2 = 200.
    EXPECT_EQ(driver.metrics().average_discovery_time_ms, 200.0);
    // Neither run found a device, yet both count as successful; an empty result is not a failure.
    EXPECT_EQ(driver.metrics().successful_discoveries, 2u);

    // Two runs reporting one id keep one entry: the later copy.
    struct SameId : ZELKHardwareProvider {
        // Goes into the device name while the id stays fixed, so the name tells which run's copy
        // the map kept.
        int run = 0;
        std::string_view name() const override { return "same"; }
        std::vector<T> supported_device_types() const override { return {T::CPU}; }
        bool is_available(const SystemInfo&) const override { return true; }
        std::expected<std::vector<ZELKDevice>, std::string> discover(const SystemInfo&) override {
            ZELKDevice d = ZELKDevice::create("run" + std::to_string(++run), T::CPU);
            d.id = "fixed";
            return std::vector<ZELKDevice>{d};
        }
    };
    ZELKDeviceDiscovery second(c, host());
    second.providers().add(std::make_unique<SameId>());
    second.discover_all();
    second.discover_all();
    auto map = second.discovered_devices();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("fixed").name, "run2");
}

// Host facts from fixture trees.
class HostFactsTest : public testing::ScratchDir {
protected:
    std::filesystem::path root() const { return at(""); }
    // Creates the parent directories first, so a test can name a deep path such as
    // proc/sys/kernel/ostype in an otherwise empty tree.
    void write(const std::string& rel, const std::string& content) {
        std::filesystem::path p = at(rel);
        std::filesystem::create_directories(p.parent_path());
        put(p.string(), content);
    }
};

// The online list gives 4 + 4 = 8 cores although proc/stat names only two, so the list has
// priority. Trailing newlines are dropped, and the byte 0xFF, which is not valid UTF-8, becomes
// the three-byte replacement character.
TEST_F(HostFactsTest, ReadsAFullTree) {
    write("sys/devices/system/cpu/online", "0-3,8-11\n");
    write("proc/stat", "cpu 1 2 3\ncpu0 1\ncpu1 1\n");
    write("proc/meminfo", "MemTotal:       16384 kB\nMemFree: 1 kB\n");
    write("proc/sys/kernel/ostype", "Linux\n");
    write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    write("proc/sys/kernel/hostname", "box\xff\n");
    auto info = device::read_system_info(root());
    EXPECT_EQ(info.cpu_cores, 8u);
    EXPECT_EQ(info.total_memory_bytes, 16384u * 1024);
    EXPECT_EQ(info.os_type, "Linux");
    EXPECT_EQ(info.os_release, "6.1.0-test");
    EXPECT_EQ(info.hostname, "box\xEF\xBF\xBD");
}

TEST_F(HostFactsTest, BadFilesGiveZeroOrSaturate) {
    // Nothing has been written yet, so this reads a tree without files: numbers come back as 0 and
    // strings as empty.
    auto empty = device::read_system_info(root());
    EXPECT_EQ(empty.cpu_cores, 0u);
    EXPECT_EQ(empty.total_memory_bytes, 0u);
    EXPECT_EQ(empty.hostname, "");

    write("sys/devices/system/cpu/online", "0-99999999999999999999\n");
    // Three lines count here: cpu0, cpu1 and cpu2, the last even without any figures. The summary
    // line "cpu", "intr" and "cpux" do not, as a digit must follow the prefix.
    write("proc/stat", "cpu 1\ncpu0 1\ncpu1 2\ncpu2\nintr 5\ncpux 1\n");
    // This value is 2^54 + 1, so multiplying by 1024 goes past 2^64. Wrapping would report 1024
    // bytes; the reader gives the largest value instead.
    write("proc/meminfo", "MemTotal: 18014398509481985 kB\n");
    write("proc/sys/kernel/ostype", "");
    auto info = device::read_system_info(root());
    EXPECT_EQ(info.cpu_cores, 3u) << "a malformed list falls back to /proc/stat";
    EXPECT_EQ(info.total_memory_bytes, UINT64_MAX);
    EXPECT_EQ(info.os_type, "");

    // The explicit length of 11 keeps the zero bytes, where a plain literal would end at the first
    // one. The malformed online list from above is still in the tree, so the core count depends on
    // proc/stat again.
    write("proc/meminfo", std::string("garbage\n\0\0\xff", 11));
    write("proc/stat", "\xff\xfe garbage");
    EXPECT_EQ(device::read_system_info(root()).cpu_cores, 0u);
    EXPECT_EQ(device::read_system_info(root()).total_memory_bytes, 0u);
}

// A caller's root may hold FIFOs or directories under the names read: they
// count as absent, and a FIFO without a writer does not block the reader.
TEST_F(HostFactsTest, FifosAndDirectoriesCountAsAbsent) {
    const std::vector<std::string> fifos = {"sys/devices/system/cpu/online", "proc/stat", "proc/meminfo",
                                            "proc/sys/kernel/ostype"};
    for (const auto& rel : fifos) {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
        ASSERT_EQ(::mkfifo(at(rel).c_str(), 0600), 0) << rel;
    }
    std::filesystem::create_directories(at("proc/sys/kernel/osrelease"));
    write("proc/sys/kernel/hostname", "box\n");

    // The thread holds its own share of the promise, so the promise lives until both sides are
    // done with it.
    auto done = std::make_shared<std::promise<SystemInfo>>();
    auto result = done->get_future();
    // The root path is computed here, on the test's thread, and copied into the lambda, so the
    // reader does not touch the fixture object.
    std::thread reader([done, root = root()] { done->set_value(device::read_system_info(root)); });
    const bool ended = result.wait_for(10s) == std::future_status::ready;
    // A writer's open releases a reader blocked in its own, one FIFO after another.
    for (int i = 0; !ended && i < 1000 && result.wait_for(10ms) != std::future_status::ready; ++i) {
        for (const auto& rel : fifos) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is waiting,
            // so this rescue loop cannot block itself.
            int w = ::open(at(rel).c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
    }
    // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    reader.join();
    ASSERT_TRUE(ended) << "reading a FIFO blocked";
    auto info = result.get();
    EXPECT_EQ(info.cpu_cores, 0u);
    EXPECT_EQ(info.total_memory_bytes, 0u);
    EXPECT_EQ(info.os_type, "");
    EXPECT_EQ(info.os_release, "");
    // An ordinary file next to the FIFOs is still read, so one unusable entry does not spoil the
    // others.
    EXPECT_EQ(info.hostname, "box");
}

// One bad item makes the whole list count as 0: "0-3," gives 0, not 4. Ranges include both ends,
// so "0-3" is 4, and "0-18446744073709551615" would be 2^64, one more than fits, and stays at the
// maximum. In the last case the first range alone reaches the maximum and the six from "0-5" must
// not wrap it.
TEST(HostFactsParseTest, CpuLists) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"0", 1},          {"0-3", 4},       {"0-3,8-11", 8},          {"0,2,4", 3},
        {" 0-1\n", 2},     {"", 0},          {"3-1", 0},               {"0-", 0},
        {"a-b", 0},        {"0-3,", 0},      {"0-99999999999999999999", 0},
        {"0-18446744073709551615", UINT64_MAX},
        {"0-18446744073709551614,0-5", UINT64_MAX},
    };
    for (auto [list, n] : cases) EXPECT_EQ(device::count_cpu_list(list), n) << list;
}

}  // namespace
}  // namespace zelk
