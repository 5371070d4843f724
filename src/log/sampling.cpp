/*
 * Decides whether a record is kept. The target name picks a fixed probability or else the clamped
 * default rate, and only a value strictly between 0 and 1 costs a random draw.
 */
#include "log/sampling.hpp"

#include <sys/random.h>

#include <array>
#include <cmath>
#include <random>

namespace zelk {

float keep_probability(std::string_view target, float rate) noexcept {
    if (target == "error" || target == "cache_miss") return 1.0f;
    if (target == "warning") return 0.8f;
    if (target == "api_request") return 0.5f;
    if (target == "database_query") return 0.1f;
    if (target == "cache_hit") return 0.05f;
    // NaN needs its own test: it fails every comparison and would otherwise be returned as the
    // probability.
    if (std::isnan(rate) || rate <= 0.0f) return 0.0f;
    return rate >= 1.0f ? 1.0f : rate;
}

bool draw_keeps(std::uint32_t draw, float p) noexcept {
    // The 24 bits left after the shift fit a float exactly, so the fraction never rounds up to 1.
    // A draw of 0x80000000 gives 0.5, kept at p = 0.8 but dropped at p = 0.5.
    return static_cast<float>(draw >> 8) * 0x1p-24f < p;
}

namespace {

std::mt19937 seeded_generator() {
    std::array<std::uint32_t, 8> seed{};
    if (::getrandom(seed.data(), sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
        std::random_device rd;
        for (auto& s : seed) s = rd();
    }
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937(seq);
}

}  // namespace

bool should_log_event(std::string_view target, float rate) noexcept {
    float p = keep_probability(target, rate);
    if (p >= 1.0f) return true;
    if (p <= 0.0f) return false;
    // One generator per thread needs no lock; it is seeded at that thread's first draw.
    thread_local std::mt19937 generator = seeded_generator();
    return draw_keeps(static_cast<std::uint32_t>(generator()), p);
}

}  // namespace zelk
