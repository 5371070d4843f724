// Host names that take long to resolve, for cases about what waits for a
// lookup: the test binary's own getaddrinfo (slow_names.cpp, which takes the
// place of the C library's for every caller in the process, libcurl's
// resolver thread and the database client libraries included) answers a
// name under ".slow.invalid" with 127.0.0.1 after kSlowLookup, and hands
// every other name to the C library. A name under ".hung.invalid" is held
// while a HungLookups lives (a name server that does not answer, a hung
// NSS module), and answered like a slow one once it is let go. A name under
// ".client-hung.invalid" is held the same way only by a lookup that asks
// for a port too, as a client library's own lookup does (the drivers' own
// lookups ask for none): a name server that answers some lookups of a name
// and not others; one that asks for no port has it at once. kSlowLookup is
// the forking cases' kSlowWait (fork_pace.hpp). No name server or namespace
// is needed, and ".invalid" never names a real host.
#pragma once

#include <chrono>

namespace zelk::testing {

inline constexpr const char* kSlowHost = "peer.slow.invalid";
inline constexpr auto kSlowLookup = std::chrono::milliseconds(4500);

// Lookups of slow names begun so far in the process, and those answered.
int slow_lookups_begun() noexcept;
int slow_lookups_ended() noexcept;

inline constexpr const char* kHungHost = "peer.hung.invalid";
inline constexpr const char* kClientHungHost = "peer.client-hung.invalid";
// The longest a hung lookup is held: a case that forgets to let its names
// go delays the process's end, never holds it for good.
inline constexpr auto kHungLimit = std::chrono::seconds(120);

// Holds every lookup of a hung name while it lives; its end lets them go
// and waits (up to a minute) until all have answered, so that no later
// case of the process sees them.
class HungLookups {
public:
    HungLookups();
    ~HungLookups();
    HungLookups(const HungLookups&) = delete;
    HungLookups& operator=(const HungLookups&) = delete;

    // Lookups of hung names begun so far in the process (those held).
    static int begun() noexcept;
    // Those still held or answering.
    static int running() noexcept;
};

}  // namespace zelk::testing
