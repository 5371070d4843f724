// What every queue backend shares, as one value-parameterised suite. A
// backend joins it with a fixture that makes an empty queue under a name of
// its own and removes it afterwards, and one instantiation in its own test
// file:
//
//   INSTANTIATE_TEST_SUITE_P(Redis, QueueConformance,
//       ::testing::Values(QueueBackendParam{"redis", [] { return std::make_unique<RedisFixture>(); }}),
//       QueueConformance::param_name);
//
// The tests live in queue_conformance_suite.cpp, which every binary that
// instantiates the suite compiles. They never receive from an empty queue
// unless the fixture says that answers at once, so backends whose receive
// waits for a message fit too.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "queue/queue.hpp"

namespace zelk::testing {

class QueueFixture {
public:
    virtual ~QueueFixture() = default;

    // An empty queue under a name unique to this test.
    virtual std::shared_ptr<ZELKQueue> make_queue() = 0;
    // The name make_queue used (the statistics report it).
    virtual std::string queue_name() const = 0;
    // Removes what make_queue created; runs after every test.
    virtual void cleanup() {}

    // A message that has been sent, once `receive` may still answer none
    // while it travels: the default takes the first answer.
    virtual std::optional<ZELKQueueMessage> receive_sent(ZELKQueueConsumer& consumer) {
        auto r = consumer.receive();
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? std::move(*r) : std::nullopt;
    }
    // Checks that nothing is left for `consumer`; the default receives once
    // and expects none, which suits backends whose empty receive returns.
    virtual void expect_drained(ZELKQueue& queue, ZELKQueueConsumer& consumer) {
        (void)queue;
        auto r = consumer.receive();
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_FALSE(r->has_value()) << "unexpected message " << (*r)->id;
    }
};

struct QueueBackendParam {
    std::string name;
    std::function<std::unique_ptr<QueueFixture>()> make;
};

// Test names and failure messages show the backend's name.
inline void PrintTo(const QueueBackendParam& p, std::ostream* os) { *os << p.name; }

class QueueConformance : public ::testing::TestWithParam<QueueBackendParam> {
public:
    static std::string param_name(const ::testing::TestParamInfo<QueueBackendParam>& info) {
        return info.param.name;
    }

protected:
    void SetUp() override {
        fixture_ = GetParam().make();
        queue_ = fixture_->make_queue();
        ASSERT_NE(queue_, nullptr);
    }
    void TearDown() override {
        queue_.reset();
        if (fixture_) fixture_->cleanup();
    }

    std::unique_ptr<QueueFixture> fixture_;
    std::shared_ptr<ZELKQueue> queue_;
};

}  // namespace zelk::testing
