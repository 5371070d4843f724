// Host names that take long to resolve, for cases about what waits for a
// lookup: the test binary's own getaddrinfo (slow_names.cpp, which takes the
// place of the C library's for every caller in the process, libcurl's
// resolver thread and the database client libraries included) answers a
// name under ".slow.invalid" with 127.0.0.1 after kSlowLookup, and hands
// every other name to the C library. kSlowLookup is the forking cases'
// kSlowWait (fork_pace.hpp). No name server or namespace is needed,
// and ".invalid" never names a real host.
#pragma once

#include <chrono>

namespace zelk::testing {

inline constexpr const char* kSlowHost = "peer.slow.invalid";
inline constexpr auto kSlowLookup = std::chrono::milliseconds(4500);

// Lookups of slow names begun so far in the process, and those answered.
int slow_lookups_begun() noexcept;
int slow_lookups_ended() noexcept;

}  // namespace zelk::testing
