// The cost of find_suitable_device over 10,000 Available devices of one type
// (every one a candidate, so each is locked, checked and scored). No peer:
// it shows what one selection costs at that size.
#include <benchmark/benchmark.h>

#include "device/device_controller.hpp"

namespace {

zelk::ZELKDeviceController& controller() {
    static zelk::ZELKDeviceController c = [] {
        std::vector<zelk::ZELKDevice> devices;
        for (int i = 0; i < 10'000; ++i) {
            zelk::ZELKDevice d = zelk::ZELKDevice::create("gpu" + std::to_string(i), zelk::ZELKDeviceType::GPU);
            d.capabilities.compute_units = static_cast<std::uint64_t>(i % 97);
            d.capabilities.memory_gb = 8.0 + i % 13;
            devices.push_back(std::move(d));
        }
        zelk::ZELKDeviceController::Options o;
        o.candidates = [devices]() -> zelk::Result<std::vector<zelk::ZELKDevice>> { return devices; };
        zelk::ZELKDeviceController ctl(std::move(o));
        (void)ctl.discover_devices();  // adopt
        (void)ctl.discover_devices();  // make Available
        return ctl;
    }();
    return c;
}

void BM_FindSuitableDevice(benchmark::State& state) {
    auto& c = controller();
    zelk::ZELKDeviceCapabilities need;
    need.memory_gb = 8.0;
    for (auto _ : state) benchmark::DoNotOptimize(c.find_suitable_device(zelk::ZELKDeviceType::GPU, need));
}
BENCHMARK(BM_FindSuitableDevice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
