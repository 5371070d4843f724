// RabbitMQ restarted under a queue with a producer and a consumer holding
// acknowledged and unacknowledged deliveries.
//
// The backend's connection never comes back after it is lost: the consumer
// sees the connection's error once and then ends (no hang), an
// acknowledgement of a delivery the loss voided fails instead of reporting
// success, and the producer's sends fail. A queue object made after the
// restart finds the durable queue with its persistent messages: every
// unacknowledged one comes back once, no acknowledged one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fault_servers.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "wait_until.hpp"

namespace zelk::testing::faults {
namespace {

constexpr auto kLimit = kCallLimit;

TEST(RabbitMQRestart, DurableQueueKeepsItsMessagesAndTheOldConnectionEndsClearly) {
    const std::string uri = rabbitmq_uri();
    ASSERT_FALSE(uri.empty());
    const std::string name = services::unique_name("zelk_fault_rq");
    auto queue = ZELKRabbitMQQueue::create(name, uri);
    ASSERT_TRUE(queue) << error_text(queue);
    auto consumer = (*queue)->create_consumer("g");
    auto producer = (*queue)->create_producer();
    ASSERT_TRUE(consumer && producer);

    std::vector<std::string> sent;
    for (const char* t : {"m1", "m2", "m3", "m4", "m5"}) {
        auto m = text_message(t);
        ASSERT_TRUE((*producer)->send(m)) << t;
        sent.push_back(m.id);
    }
    for (int i = 0; i < 2; ++i) {  // m1 and m2 acknowledged
        auto m = receive_one(**consumer);
        ASSERT_TRUE(m && m->id == sent[i]);
        ASSERT_TRUE((*consumer)->ack(m->id));
    }
    auto held = receive_one(**consumer);  // m3 received, not acknowledged
    ASSERT_TRUE(held && held->id == sent[2]);
    // Acknowledgements have no reply: a consume and its cancel on the same
    // channel are answered only after the broker has taken them.
    { ASSERT_TRUE((*queue)->create_consumer("barrier")); }

    down("rabbitmq");

    // The connection's thread notices the loss on its own.
    wait_until([&] { return !(*queue)->channel()->connection().alive(); }, 5s);
    ASSERT_FALSE((*queue)->channel()->connection().alive()) << "the lost connection went unnoticed";

    auto lost = within(kLimit, "a receive on the lost connection", [&] { return (*consumer)->receive(); });
    expect_failure(lost, "Consumer error: ", "a receive on the lost connection");
    auto ack = within(kLimit, "an acknowledgement of a voided delivery", [&] { return (*consumer)->ack(held->id); });
    expect_failure(ack, "Failed to ack message: ", "an acknowledgement of a voided delivery");
    auto send = within(kLimit, "a send on the lost connection", [&] { return (*producer)->send(text_message("x")); });
    expect_failure(send, "RabbitMQ error: ", "a send on the lost connection");

    up("rabbitmq");

    // The old objects stay ended: no hang, no false success.
    auto ended = within(kLimit, "a receive on the ended consumer", [&] { return (*consumer)->receive(); });
    ASSERT_TRUE(ended.has_value()) << error_text(ended);
    EXPECT_FALSE(ended->has_value());
    auto resend = within(kLimit, "a send on the old producer", [&] { return (*producer)->send(text_message("y")); });
    expect_failure(resend, "RabbitMQ error: ", "a send on the old producer");

    // A new queue object finds the durable queue and m3, m4, m5 in it.
    auto again = within(kLimit, "the queue's construction", [&] { return ZELKRabbitMQQueue::create(name, uri); });
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(message_count(**again), 3u);
    {
        auto c = (*again)->create_consumer("g");
        ASSERT_TRUE(c) << error_text(c);
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            auto m = receive_one(**c);
            ASSERT_TRUE(m);
            got.push_back(m->id);
            ASSERT_TRUE((*c)->ack(m->id));
        }
        std::vector<std::string> expected(sent.begin() + 2, sent.end());
        std::ranges::sort(got);
        std::ranges::sort(expected);
        EXPECT_EQ(got, expected);
    }
    // The consumer gave back whatever else it had been sent: nothing.
    EXPECT_EQ(message_count(**again), 0u);

    consumer->reset();
    producer->reset();
    EXPECT_TRUE((*again)->delete_queue());
}

}  // namespace
}  // namespace zelk::testing::faults
