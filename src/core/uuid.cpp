#include "core/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zelk {

namespace {

// UUIDs are made in bursts (a device per scan result, an id per message):
// each thread draws their randomness from the secure source in blocks. A
// forked child must not hand out its parent's pending bytes again, so a fork
// retires every block drawn before it.
std::atomic<std::uint64_t> g_fork_generation{0};

void after_fork_in_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct UuidBytes {
    unsigned char block[1024];
    std::size_t used = sizeof block;
    std::uint64_t generation = 0;

    void take16(unsigned char* out) {
        static const bool registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
        const std::uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
        if (!registered || used + 16 > sizeof block || gen != generation) {
            if (RAND_bytes(block, static_cast<int>(sizeof block)) != 1)
                throw std::runtime_error("secure random source unavailable");
            used = 0;
            generation = gen;
        }
        std::memcpy(out, block + used, 16);
        std::memset(block + used, 0, 16);
        used += 16;
    }
};

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Without a working CSPRNG nothing secret can be made: a broken invariant.
        throw std::runtime_error("secure random source unavailable");
    }
    return out;
}

std::string uuid_v4() {
    thread_local UuidBytes source;
    unsigned char b[16];
    source.take16(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const unsigned char v = b[i];
        out += kHex[v >> 4];
        out += kHex[v & 0xF];
    }
    return out;
}

}  // namespace zelk
