// The queue conformance suite on the in-process backend, through a manager.
#include <atomic>

#include "queue/manager.hpp"
#include "queue_conformance.hpp"

namespace zelk::testing {
namespace {

// The in-process backend, built by a manager of the default configuration.
class MemoryFixture : public QueueFixture {
public:
    std::shared_ptr<ZELKQueue> make_queue() override {
        static std::atomic<int> counter{0};
        name_ = "conformance-" + std::to_string(counter++);
        auto q = manager_.create_queue(name_);
        EXPECT_TRUE(q.has_value());
        return q ? *q : nullptr;
    }
    std::string queue_name() const override { return name_; }
    void cleanup() override { EXPECT_TRUE(manager_.delete_queue(name_).has_value()); }

private:
    ZELKQueueManager manager_{ZELKQueueConfig{}};
    std::string name_;
};

INSTANTIATE_TEST_SUITE_P(Memory, QueueConformance,
                         ::testing::Values(QueueBackendParam{"memory", [] { return std::make_unique<MemoryFixture>(); }}),
                         QueueConformance::param_name);

}  // namespace
}  // namespace zelk::testing
