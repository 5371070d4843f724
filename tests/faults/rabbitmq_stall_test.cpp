// RabbitMQ that stops reading: a process stopped (SIGSTOP) under a producer
// sending large messages, and a broker under a memory alarm, which blocks
// its publishers on purpose.
//
// The fault set's broker offers a 5 s heartbeat, the bound of both cases.
// A stalled broker: the send hung in its write and every call queued behind
// it on the connection fail within about that bound, and the connection is
// gone; once the broker runs again a new queue object works. A blocked
// broker: a send waits up to the bound without writing and fails with the
// broker's reason, while the connection, its acknowledgements and its
// consumer live on; once the alarm ends sends go through again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_servers.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "wait_until.hpp"

namespace zelk::testing::faults {
namespace {

using steady = std::chrono::steady_clock;

// Generous: the calls end about one bound after the broker went silent.
std::chrono::milliseconds ends_within(std::chrono::seconds bound) { return 4 * bound + kCallLimit; }
// A broker just continued first works through what it was sent before.
constexpr auto kAfterResume = 3 * kCallLimit;

TEST(RabbitMQStall, ASendIntoAStoppedBrokerAndEveryCallBehindItFailWithinTheHeartbeat) {
    const std::string uri = rabbitmq_uri();
    ASSERT_FALSE(uri.empty());
    const std::string name = services::unique_name("zelk_fault_stall");
    auto queue = ZELKRabbitMQQueue::create(name, uri);
    ASSERT_TRUE(queue) << error_text(queue);
    AmqpConnection& connection = (*queue)->channel()->connection();
    const auto bound = connection.stall_bound();
    ASSERT_EQ(bound, 5s) << "the fault set's broker offers a 5 s heartbeat (scripts/faults)";
    auto consumer = (*queue)->create_consumer("stall");
    auto producer = (*queue)->create_producer();
    ASSERT_TRUE(consumer && producer);
    auto first = text_message("held");
    ASSERT_TRUE((*producer)->send(first));
    auto held = receive_one(**consumer);  // left unacknowledged
    ASSERT_TRUE(held && held->id == first.id);
    auto leaving = (*queue)->create_consumer("stall");  // released during the stall
    ASSERT_TRUE(leaving) << error_text(leaving);

    // Messages of 1 MiB (about 4 MiB of JSON each), a few a second: once
    // the broker stops, the socket's buffers fill within a few sends and the
    // next one hangs in its write.
    const auto big = ZELKQueueMessage::create(std::vector<std::uint8_t>(1 << 20, 'x'));
    std::atomic<int> sent{0};
    auto sending = std::async(std::launch::async, [&]() -> Result<void> {
        for (int i = 0; i < 2000; ++i) {
            if (auto r = (*producer)->send(big); !r) return r;
            sent.fetch_add(1);
            std::this_thread::sleep_for(20ms);
        }
        return {};
    });
    wait_until([&] { return sent.load() >= 3; }, 10s);
    ASSERT_GE(sent.load(), 3) << "the sends before the stop did not go through";

    pause_server("rabbitmq");
    const auto stopped = steady::now();
    // The producer hangs in a send: no count for half a second.
    for (int last = -1; last != sent.load();) {
        last = sent.load();
        std::this_thread::sleep_for(500ms);
    }

    // Calls that queue behind the hung send on the connection.
    auto in_background = [](auto call) { return std::async(std::launch::async, std::move(call)); };
    auto ack = in_background([&] { return (*consumer)->ack(held->id); });
    auto stats = in_background([&] { return (*queue)->get_stats(); });
    auto dropped = in_background([&] { return (*queue)->delete_queue(); });
    auto released = in_background([&] {
        leaving->reset();
        return true;
    });

    const auto limit = ends_within(bound);
    auto send = within(limit, "the send hung in its write", [&] { return sending.get(); });
    expect_failure(send, "RabbitMQ error: the broker stalled: nothing came from it for 5 s", "the hung send");
    expect_failure(within(limit, "an ack behind it", [&] { return ack.get(); }), "Failed to ack message: ",
                   "an ack behind it");
    expect_failure(within(limit, "statistics behind it", [&] { return stats.get(); }), "RabbitMQ error: ",
                   "statistics behind it");
    expect_failure(within(limit, "a queue deletion behind it", [&] { return dropped.get(); }), "RabbitMQ error: ",
                   "a queue deletion behind it");
    EXPECT_TRUE(within(limit, "a consumer's release behind it", [&] { return released.get(); }));
    const auto took = steady::now() - stopped;
    EXPECT_LT(took, limit) << "the calls ended only after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(connection.alive());
    // The connection stays given up: later calls fail at once.
    expect_failure(within(kCallLimit, "a later send", [&] { return (*producer)->send(text_message("late")); }),
                   "RabbitMQ error: the broker stalled", "a later send");

    resume_server("rabbitmq");

    // A new queue object on the running broker works; the message held
    // when the connection went is there again.
    auto again = within(kAfterResume, "the queue's construction after the resume",
                        [&] { return ZELKRabbitMQQueue::create(name, uri); });
    ASSERT_TRUE(again) << error_text(again);
    {
        auto c = (*again)->create_consumer("after");
        auto p = (*again)->create_producer();
        ASSERT_TRUE(c && p);
        auto after = text_message("after");
        ASSERT_TRUE(within(kCallLimit, "a send after the resume", [&] { return (*p)->send(after); }));
        bool found_held = false, found_after = false;
        for (int i = 0; i < 100 && !found_after; ++i) {
            auto m = receive_one(**c);
            ASSERT_TRUE(m);
            found_held = found_held || m->id == first.id;
            found_after = m->id == after.id;
            ASSERT_TRUE((*c)->ack(m->id));
        }
        EXPECT_TRUE(found_held) << "the unacknowledged message was not delivered again";
        EXPECT_TRUE(found_after);
    }
    EXPECT_TRUE(within(kCallLimit, "the queue's deletion", [&] { return (*again)->delete_queue(); }));
}

// Restores the broker's memory watermark however the test ends.
struct MemoryAlarm {
    MemoryAlarm() { rabbitmqctl("set_vm_memory_high_watermark 0"); }
    ~MemoryAlarm() { end(); }
    void end() {
        if (on_) rabbitmqctl("set_vm_memory_high_watermark 0.4");
        on_ = false;
    }
    bool on_ = true;
};

TEST(RabbitMQBlocked, AMemoryAlarmFailsSendsAfterTheBoundAndKeepsTheConnection) {
    const std::string uri = rabbitmq_uri();
    ASSERT_FALSE(uri.empty());
    const std::string name = services::unique_name("zelk_fault_blocked");
    auto queue = ZELKRabbitMQQueue::create(name, uri);
    ASSERT_TRUE(queue) << error_text(queue);
    AmqpConnection& connection = (*queue)->channel()->connection();
    const auto bound = connection.stall_bound();
    auto consumer = (*queue)->create_consumer("blocked");
    auto producer = (*queue)->create_producer();
    ASSERT_TRUE(consumer && producer);
    auto before1 = text_message("before-1"), before2 = text_message("before-2");
    ASSERT_TRUE((*producer)->send(before1));
    ASSERT_TRUE((*producer)->send(before2));
    auto held = receive_one(**consumer);
    ASSERT_TRUE(held && held->id == before1.id);

    std::optional<MemoryAlarm> alarm;
    alarm.emplace();
    // The broker blocks a connection when it next publishes, so a send or
    // two may still be written (the broker reads them once the alarm ends).
    // It says so (connection.blocked) only after it has read that publish:
    // a send written meanwhile still goes through, so after each one the
    // test gives the notice time to arrive. From the block on, a send waits
    // out the bound and fails.
    std::vector<std::string> written;
    std::optional<std::string> refusal;
    for (int i = 0; i < 10 && !refusal; ++i) {
        auto m = text_message("during-" + std::to_string(i));
        auto r = within(ends_within(bound), "a send to a blocked broker", [&] { return (*producer)->send(m); });
        if (r) {
            written.push_back(m.id);
            wait_until([&] { return connection.blocked(); }, 2s);
        } else {
            refusal = r.error().display();
        }
    }
    ASSERT_TRUE(refusal) << "no send was refused while the broker blocked the connection";
    EXPECT_TRUE(refusal->starts_with("RabbitMQ error: connection blocked by the broker: ")) << *refusal;
    EXPECT_NE(refusal->find("memory"), std::string::npos) << *refusal;

    // The connection, its acknowledgements and its consumer live on.
    EXPECT_TRUE(connection.alive());
    EXPECT_TRUE(within(kCallLimit, "an ack while blocked", [&] { return (*consumer)->ack(held->id); }));
    auto second = receive_one(**consumer);
    ASSERT_TRUE(second && second->id == before2.id);
    EXPECT_TRUE(within(kCallLimit, "an ack while blocked", [&] { return (*consumer)->ack(second->id); }));

    alarm->end();

    auto after = text_message("after");
    auto sent = within(ends_within(bound), "a send once the alarm ended", [&] { return (*producer)->send(after); });
    ASSERT_TRUE(sent) << error_text(sent);
    written.push_back(after.id);
    for (const std::string& id : written) {
        auto m = receive_one(**consumer);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, id);
        EXPECT_TRUE((*consumer)->ack(m->id));
    }
    EXPECT_TRUE(connection.alive());
    EXPECT_EQ(message_count(**queue), 0u);
    consumer->reset();
    EXPECT_TRUE(within(kCallLimit, "the queue's deletion", [&] { return (*queue)->delete_queue(); }));
}

}  // namespace
}  // namespace zelk::testing::faults
