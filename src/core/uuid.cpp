#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace zelk {

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Without a working CSPRNG nothing secret can be made: a broken invariant.
        throw std::runtime_error("secure random source unavailable");
    }
    return out;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        auto v = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
        out += kHex[v >> 4];
        out += kHex[v & 0xF];
    }
    return out;
}

}  // namespace zelk
