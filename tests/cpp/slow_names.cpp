#include "slow_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <string_view>
#include <thread>

namespace zelk::testing {
namespace {

std::atomic<int> g_begun{0};
std::atomic<int> g_ended{0};

bool is_slow(std::string_view name) { return name.ends_with(".slow.invalid") || name == "slow.invalid"; }

}  // namespace

int slow_lookups_begun() noexcept { return g_begun.load(); }
int slow_lookups_ended() noexcept { return g_ended.load(); }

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
    if (node && zelk::testing::is_slow(node)) {
        zelk::testing::g_begun.fetch_add(1);
        std::this_thread::sleep_for(zelk::testing::kSlowLookup);
        const int r = next("127.0.0.1", service, hints, found);
        zelk::testing::g_ended.fetch_add(1);
        return r;
    }
    return next(node, service, hints, found);
}
