#include "core/siphash.hpp"

#include <cstring>

namespace zelk {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

inline std::uint64_t load_le(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Hashes `data` followed by `tail` (0 or 1 byte) without copying.
std::uint64_t hash_parts(std::uint64_t k0, std::uint64_t k1, std::string_view data, const unsigned char* tail,
                         std::size_t tail_len) noexcept {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t whole = n & ~static_cast<std::size_t>(7);
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i));
    // The last block: the remaining bytes, the tail, the total length in the top byte.
    unsigned char rest[16] = {};
    std::size_t r = n - whole;
    // memcpy from a null pointer is undefined even for no bytes, and both an
    // empty view and the missing tail may be null.
    if (r) std::memcpy(rest, p + whole, r);
    if (tail_len) std::memcpy(rest + r, tail, tail_len);
    r += tail_len;
    if (r == 8) {
        s.compress(load_le(rest));
        r = 0;
    }
    std::uint64_t last = static_cast<std::uint64_t>((n + tail_len) & 0xFF) << 56;
    for (std::size_t i = 0; i < r; ++i) last |= static_cast<std::uint64_t>(rest[i]) << (8 * i);
    s.compress(last);
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    return hash_parts(k0, k1, data, nullptr, 0);
}

std::uint64_t siphash13_text(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept {
    static constexpr unsigned char kEnd = 0xFF;
    return hash_parts(k0, k1, text, &kEnd, 1);
}

}  // namespace zelk
