#include "core/uuid.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "core/fork_generation.hpp"

namespace zelk {

namespace {

// From the kernel rather than OpenSSL's generator: that one takes a lock
// of its own, which a forked child inherits held when another thread of
// the parent was drawing at the fork, and then waits on for good (OpenSSL
// has no fork handler for it). Ids are made in children too.
void fill_random(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without a working CSPRNG nothing secret can be made: a broken invariant.
            throw std::runtime_error("secure random source unavailable");
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// Identifiers are made by the hundred thousand a second (one per queue
// message), and a call to the generator costs far more than the 16 bytes it
// hands out: each thread draws its bytes in blocks. A forked child must not
// hand out the bytes its parent already holds, so a fork invalidates every
// block.
struct IdBytes {
    static constexpr std::size_t kBlock = 4096;
    unsigned char block[kBlock];
    std::size_t used = kBlock;
    std::uint64_t generation = 0;

    ~IdBytes() { OPENSSL_cleanse(block, kBlock); }

    const unsigned char* take16() {
        const std::uint64_t g = fork_generation();
        if (used + 16 > kBlock || generation != g) {
            fill_random(block, kBlock);
            used = 0;
            generation = g;
        }
        const unsigned char* p = block + used;
        used += 16;
        return p;
    }
};

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

std::string uuid_v4() {
    thread_local IdBytes bytes;
    unsigned char b[16];
    const unsigned char* src = bytes.take16();
    for (int i = 0; i < 16; ++i) b[i] = src[i];
    OPENSSL_cleanse(const_cast<unsigned char*>(src), 16);  // handed out once only
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(36, '-');
    std::size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
        out[o++] = kHex[b[i] >> 4];
        out[o++] = kHex[b[i] & 0xF];
    }
    return out;
}

}  // namespace zelk
