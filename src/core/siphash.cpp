#include "core/siphash.hpp"

#include <bit>
#include <cstring>

namespace zelk {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    State(std::uint64_t k0, std::uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}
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
    std::uint64_t finish() {
        v2 ^= 0xFF;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

inline std::uint64_t load_le(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The first `n` (< 8) bytes at `p` as a little-endian word.
inline std::uint64_t load_partial(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    switch (n) {
        case 7: v |= static_cast<std::uint64_t>(p[6]) << 48; [[fallthrough]];
        case 6: v |= static_cast<std::uint64_t>(p[5]) << 40; [[fallthrough]];
        case 5: v |= static_cast<std::uint64_t>(p[4]) << 32; [[fallthrough]];
        case 4: v |= static_cast<std::uint64_t>(p[3]) << 24; [[fallthrough]];
        case 3: v |= static_cast<std::uint64_t>(p[2]) << 16; [[fallthrough]];
        case 2: v |= static_cast<std::uint64_t>(p[1]) << 8; [[fallthrough]];
        case 1: v |= static_cast<std::uint64_t>(p[0]); break;
        default: break;
    }
    return v;
}

// Hashes `data`, followed by one 0xFF byte when `text`, under each of the
// given states at once: the data is read once and the states' independent
// rounds interleave.
template <class... S>
void hash_into(std::string_view data, bool text, S&... s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t whole = n & ~static_cast<std::size_t>(7);
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le(p + i);
        (s.compress(m), ...);
    }
    // The last block: the remaining bytes, the 0xFF of a text, the total
    // length in the top byte. Seven remaining bytes and the 0xFF fill a
    // block of their own first.
    const std::size_t r = n - whole;
    const std::size_t total = n + (text ? 1 : 0);
    std::uint64_t last = load_partial(p + whole, r);
    if (text) {
        last |= static_cast<std::uint64_t>(0xFF) << (8 * r);
        if (r == 7) {
            (s.compress(last), ...);
            last = 0;
        }
    }
    last |= static_cast<std::uint64_t>(total & 0xFF) << 56;
    (s.compress(last), ...);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    State s(k0, k1);
    hash_into(data, false, s);
    return s.finish();
}

std::uint64_t siphash13_text(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept {
    State s(k0, k1);
    hash_into(text, true, s);
    return s.finish();
}

std::pair<std::uint64_t, std::uint64_t> siphash13_text_pair(const SipKey& a, const SipKey& b,
                                                              std::string_view text) noexcept {
    State sa(a.k0, a.k1), sb(b.k0, b.k1);
    hash_into(text, true, sa, sb);
    return {sa.finish(), sb.finish()};
}

}  // namespace zelk
