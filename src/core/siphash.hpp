// SipHash-1-3 (one compression round, three finalization rounds).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace zelk {

struct SipKey {
    std::uint64_t k0 = 0, k1 = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// The hash of a text as a hashed value: its bytes followed by one 0xFF byte,
// so that composed keys ("ab" + "c", "a" + "bc") differ.
std::uint64_t siphash13_text(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept;

// siphash13_text of one text under two keys, in one pass over its bytes.
std::pair<std::uint64_t, std::uint64_t> siphash13_text_pair(const SipKey& a, const SipKey& b,
                                                              std::string_view text) noexcept;

}  // namespace zelk
