#include "slow_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace zelk::testing {
namespace {

std::atomic<int> g_begun{0};
std::atomic<int> g_ended{0};
std::atomic<bool> g_held{false};
std::atomic<int> g_hung_begun{0};
std::atomic<int> g_hung_ended{0};

bool is_slow(std::string_view name) { return name.ends_with(".slow.invalid") || name == "slow.invalid"; }
// Whether a lookup of `name`, asking for `service` (a port, or none), is held.
bool is_hung(std::string_view name, const char* service) {
    return name.ends_with(".hung.invalid") || (service && name.ends_with(".client-hung.invalid"));
}
bool is_client_hung(std::string_view name) { return name.ends_with(".client-hung.invalid"); }

// Waits while hung names are held, up to kHungLimit.
void hang() {
    const auto limit = std::chrono::steady_clock::now() + kHungLimit;
    while (g_held.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int slow_lookups_begun() noexcept { return g_begun.load(); }
int slow_lookups_ended() noexcept { return g_ended.load(); }

HungLookups::HungLookups() { g_held.store(true); }

HungLookups::~HungLookups() {
    g_held.store(false);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (running() > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int HungLookups::begun() noexcept { return g_hung_begun.load(); }
int HungLookups::running() noexcept { return g_hung_begun.load() - g_hung_ended.load(); }

}  // namespace zelk::testing

namespace {
using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
// The system's lookup, found when the program loads (or at a first call
// before that). No local static with a guard: a child forked while another
// thread made it would find it under way for good at its own first lookup.
Lookup system_lookup() {
    static constinit std::atomic<Lookup> found{nullptr};
    Lookup f = found.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
        found.store(f, std::memory_order_release);
    }
    return f;
}
[[maybe_unused]] const Lookup g_found_at_load = system_lookup();
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    const Lookup next = system_lookup();
    if (node && zelk::testing::is_hung(node, service)) {
        zelk::testing::g_hung_begun.fetch_add(1);
        zelk::testing::hang();
        const int r = next("127.0.0.1", service, hints, found);
        zelk::testing::g_hung_ended.fetch_add(1);
        return r;
    }
    if (node && zelk::testing::is_client_hung(node)) return next("127.0.0.1", service, hints, found);
    if (node && zelk::testing::is_slow(node)) {
        zelk::testing::g_begun.fetch_add(1);
        std::this_thread::sleep_for(zelk::testing::kSlowLookup);
        const int r = next("127.0.0.1", service, hints, found);
        zelk::testing::g_ended.fetch_add(1);
        return r;
    }
    return next(node, service, hints, found);
}
