#include "core/sharded_lock.hpp"

#include <cstring>

#include "core/uuid.hpp"

namespace zelk {

SipKey random_map_seed() {
    // From the kernel, which keeps nothing per thread: a map may be made by
    // a thread's exit code, after every thread-specific destructor's last
    // turn.
    const std::string bytes = random_bytes(16);
    SipKey k;
    std::memcpy(&k.k0, bytes.data(), 8);
    std::memcpy(&k.k1, bytes.data() + 8, 8);
    return k;
}

std::uint64_t calculate_hash(std::string_view key) noexcept { return siphash13_text(0, 0, key); }

}  // namespace zelk
