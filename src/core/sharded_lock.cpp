#include "core/sharded_lock.hpp"

#include <sys/random.h>

#include <cstring>

namespace zelk {

SipKey random_map_seed() {
    // From the kernel, which keeps nothing per thread: a map may be made by
    // a thread's exit code, after every thread-specific destructor's last
    // turn (the crypto library's per-thread generator would stay for good).
    unsigned char bytes[16];
    std::string fallback;
    const unsigned char* from = bytes;
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        fallback = random_bytes(sizeof bytes);
        from = reinterpret_cast<const unsigned char*>(fallback.data());
    }
    SipKey k;
    std::memcpy(&k.k0, from, 8);
    std::memcpy(&k.k1, from + 8, 8);
    return k;
}

std::uint64_t calculate_hash(std::string_view key) noexcept { return siphash13_text(0, 0, key); }

}  // namespace zelk
