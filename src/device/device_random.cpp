/*
 * Supplies one shared source object whose engine is separate for each thread, so callers need no
 * lock.
 */
#include "device/device_random.hpp"

#include <random>

namespace zelk {

namespace {

class ThreadRandom final : public DeviceRandom {
public:
    std::uint64_t next_u64() override {
        // Seeded from four system values on a thread's first draw, then kept until the thread
        // ends.
        thread_local std::mt19937_64 engine = [] {
            std::random_device rd;
            std::seed_seq seq{rd(), rd(), rd(), rd()};
            return std::mt19937_64(seq);
        }();
        return engine();
    }
};

}  // namespace

std::shared_ptr<DeviceRandom> thread_device_random() {
    static const std::shared_ptr<DeviceRandom> shared = std::make_shared<ThreadRandom>();
    return shared;
}

}  // namespace zelk
