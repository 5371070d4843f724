#include "core/sharded_lock.hpp"

namespace zelk {

std::uint64_t calculate_hash(std::string_view key) noexcept { return siphash13_text(0, 0, key); }

}  // namespace zelk
