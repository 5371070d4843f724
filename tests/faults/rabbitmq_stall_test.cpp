// RabbitMQ that stops reading: a process stopped (SIGSTOP) under a producer
// sending large messages, and a broker under a memory alarm, which blocks
// its publishers on purpose.
//
// The fault set's broker offers a 5 s heartbeat, the bound of every case.
// A stalled broker: the send hung in its write and every call queued behind
// it on the connection fail within about that bound, and the connection is
// given up once the broker has been silent for two heartbeats; once the
// broker runs again a new queue object works. A blocked
// broker: no call waits longer than the bound (a send waits up to it
// without writing and fails with the broker's reason; one already written
// in part fails saying the message may still arrive; statistics fail at
// once), while the connection, its acknowledgements and its consumer live
// on; once the alarm ends every call works again and nothing reported sent
// is lost or delivered twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_servers.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/message_json.hpp"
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
    // The hung send says what became of its message: written in part (the
    // broker may still take it if it runs again in time) or not at all; if
    // the connection was given up first, why.
    auto send = within(limit, "the send hung in its write", [&] { return sending.get(); });
    ASSERT_FALSE(send.has_value()) << "the hung send reported success";
    const std::string hung = send.error().display();
    EXPECT_TRUE(hung.ends_with(AmqpChannel::kMayStillArrive) ||
                hung == "RabbitMQ error: the broker is not reading: not written within 5 s" ||
                hung == "RabbitMQ error: the broker stalled: nothing came from it for 10 s")
        << hung;
    // An ack is done once written: it may still fit into the socket beside
    // the hung send (the broker applies it when it reads again, or, if the
    // connection goes first, delivers the message again); otherwise it fails
    // unwritten.
    const auto acked = within(limit, "an ack behind it", [&] { return ack.get(); });
    if (!acked) {
        EXPECT_TRUE(acked.error().display().starts_with("Failed to ack message: ")) << acked.error().display();
    }
    expect_failure(within(limit, "statistics behind it", [&] { return stats.get(); }), "RabbitMQ error: ",
                   "statistics behind it");
    expect_failure(within(limit, "a queue deletion behind it", [&] { return dropped.get(); }), "RabbitMQ error: ",
                   "a queue deletion behind it");
    EXPECT_TRUE(within(limit, "a consumer's release behind it", [&] { return released.get(); }));
    const auto took = steady::now() - stopped;
    EXPECT_LT(took, limit) << "the calls ended only after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Given up two heartbeats into the silence.
    EXPECT_TRUE(wait_until([&] { return !connection.alive(); }, limit));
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
        if (!acked) {
            EXPECT_TRUE(found_held) << "the unacknowledged message was not delivered again";
        }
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

// One call made while the broker blocks: how it ended and how long it took.
struct Timed {
    std::optional<std::string> error;  // none: it succeeded
    std::chrono::milliseconds took{0};
};

template <class F>
Timed timed(F&& call) {
    const auto start = steady::now();
    auto r = call();
    Timed t;
    if (!r) t.error = r.error().display();
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
    return t;
}

// A queue that goes through the alarm as an application would: one delivery
// received before it and left unacknowledged; during it four messages of
// `payload` bytes sent back to back, and statistics and the acknowledgement
// of the held delivery from threads of their own, 1.5 s in or once the
// broker has blocked the connection, whichever comes later (a large
// message takes a while to turn into JSON on a busy machine).
struct AlarmRun {
    AlarmRun(const std::string& uri, std::size_t payload) : payload(payload) {
        name = services::unique_name("zelk_fault_alarm");
        auto q = ZELKRabbitMQQueue::create(name, uri);
        if (!q) {
            ADD_FAILURE() << error_text(q);
            return;
        }
        queue = *q;
        producer = std::move(*queue->create_producer());
        auto c = queue->create_consumer("bw");
        if (!c) {
            ADD_FAILURE() << error_text(c);
            return;
        }
        consumer = std::move(*c);
        auto first = text_message("held");
        if (auto r = producer->send(first); !r) ADD_FAILURE() << error_text(r);
        held = receive_one(*consumer);
        EXPECT_TRUE(held && held->id == first.id);
    }
    bool ready() const { return queue && producer && consumer && held; }

    // Starts the calls; `done` ends once they all have.
    void start(steady::time_point alarm_on) {
        sending = std::async(std::launch::async, [this] {
            for (int i = 0; i < 4; ++i) {
                auto m = ZELKQueueMessage::create(std::vector<std::uint8_t>(payload, 'x'));
                sends.emplace_back(m.id, timed([&] { return producer->send(m); }));
                // The broker blocks once it has read a message, and says so
                // a moment later: the next sends come after its notice (on a
                // busy machine three small ones were written before it came).
                if (i == 0) wait_until([&] { return queue->channel()->connection().blocked(); }, 5s);
            }
        });
        auto in_the_block = [this, alarm_on] {
            std::this_thread::sleep_until(alarm_on + 1500ms);
            wait_until([&] { return queue->channel()->connection().blocked(); }, 10s);
        };
        asking = std::async(std::launch::async, [this, in_the_block] {
            in_the_block();
            stats = timed([&] { return queue->get_stats(); });
        });
        acking = std::async(std::launch::async, [this, in_the_block] {
            in_the_block();
            ack = timed([&] { return consumer->ack(held->id); });
        });
    }
    // Waits until the calls have ended or `deadline` has come.
    void settle(steady::time_point deadline) const {
        for (const std::future<void>* f : {&sending, &asking, &acking}) f->wait_until(deadline);
    }
    void wait() {
        within(60s, "the calls made during the alarm", [&] {
            sending.get();
            asking.get();
            acking.get();
            return true;
        });
    }

    std::size_t payload;
    std::string name;
    std::shared_ptr<ZELKRabbitMQQueue> queue;
    std::unique_ptr<ZELKQueueProducer> producer;
    std::unique_ptr<ZELKQueueConsumer> consumer;
    std::optional<ZELKQueueMessage> held;
    std::vector<std::pair<std::string, Timed>> sends;  // message id, outcome
    Timed stats, ack;
    std::future<void> sending, asking, acking;
};

TEST(RabbitMQBlocked, EveryCallDuringAMemoryAlarmEndsWithinTheBoundAndNothingIsLost) {
    const std::string uri = rabbitmq_uri();
    ASSERT_FALSE(uri.empty());
    // 256 KiB (about 1 MiB of JSON, written whole before the broker blocks)
    // and 6 MiB (about 24 MiB of JSON, which the broker stops reading in
    // the middle of) side by side, on connections of their own.
    AlarmRun small(uri, 256 << 10), large(uri, 6 << 20);
    ASSERT_TRUE(small.ready() && large.ready());
    const auto bound = small.queue->channel()->connection().stall_bound();
    ASSERT_EQ(bound, 5s) << "the fault set's broker offers a 5 s heartbeat (scripts/faults)";
    // A queue object dropped during the alarm, holding a delivery: it goes
    // within the bound too, and the broker gives the delivery back.
    const std::string dropped_name = services::unique_name("zelk_fault_alarm_drop");
    auto dropped = ZELKRabbitMQQueue::create(dropped_name, uri);
    ASSERT_TRUE(dropped) << error_text(dropped);
    auto dropped_consumer = (*dropped)->create_consumer("drop");
    ASSERT_TRUE(dropped_consumer) << error_text(dropped_consumer);
    auto kept = text_message("kept");
    ASSERT_TRUE((*(*dropped)->create_producer())->send(kept));
    ASSERT_TRUE(receive_one(**dropped_consumer));

    std::optional<MemoryAlarm> alarm;
    alarm.emplace();
    const auto alarm_on = steady::now();
    small.start(alarm_on);
    large.start(alarm_on);
    std::this_thread::sleep_until(alarm_on + 2s);
    const Timed drop = timed([&]() -> Result<void> {
        dropped_consumer->reset();
        dropped->reset();
        return {};
    });
    // The alarm lasts 20 s, and on until every call made during it has
    // ended (four sends of the large message may take a little over 20 s
    // between them; one that ends after the alarm would meet a broker that
    // reads again), at most 45 s.
    std::this_thread::sleep_until(alarm_on + 20s);
    small.settle(alarm_on + 45s);
    large.settle(alarm_on + 45s);
    const bool blocked = small.queue->channel()->connection().blocked();
    alarm->end();
    small.wait();
    large.wait();
    EXPECT_TRUE(blocked) << "the broker did not block the connection";

    // What each call did, for the log.
    for (AlarmRun* run : {&small, &large}) {
        std::string line = std::to_string(run->payload >> 10) + " KiB:";
        auto show = [&](const char* what, const Timed& t) {
            line += std::string(" ") + what + " " + std::to_string(t.took.count()) + " ms " +
                    (t.error ? "(" + *t.error + ")" : "(done)") + ";";
        };
        for (const auto& [id, send] : run->sends) show("send", send);
        show("statistics", run->stats);
        show("ack", run->ack);
        std::printf("%s\n", line.c_str());
    }
    std::printf("queue dropped during the alarm: %lld ms\n", static_cast<long long>(drop.took.count()));

    // Generous for a loaded machine, far below the alarm's 20 s. A send
    // first turns its message into JSON (about 24 MiB for 6 MiB of payload,
    // a second or more on a busy machine), then waits at most the bound.
    const auto limit = bound + 4s;
    EXPECT_LT(drop.took, limit) << "a queue dropped during the alarm";
    for (AlarmRun* run : {&small, &large}) {
        SCOPED_TRACE(std::to_string(run->payload >> 10) + " KiB payloads");
        EXPECT_TRUE(run->queue->channel()->connection().alive());
        const auto serializing = [&] {
            auto m = ZELKQueueMessage::create(std::vector<std::uint8_t>(run->payload, 'x'));
            const auto start = steady::now();
            EXPECT_TRUE(message_to_json(m));
            return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start);
        }();
        for (const auto& [id, send] : run->sends) {
            EXPECT_LT(send.took, limit + 2 * serializing)
                << "a send took " << send.took.count() << " ms (" << serializing.count() << " ms of JSON)";
            if (send.error) {
                EXPECT_TRUE(send.error->starts_with("RabbitMQ error: connection blocked by the broker"))
                    << *send.error;
            }
        }
        EXPECT_LT(run->stats.took, limit) << "statistics took " << run->stats.took.count() << " ms";
        ASSERT_TRUE(run->stats.error) << "statistics succeeded while the broker blocked";
        EXPECT_TRUE(run->stats.error->starts_with("RabbitMQ error: connection blocked by the broker: "))
            << *run->stats.error;
        EXPECT_LT(run->ack.took, limit) << "the ack took " << run->ack.took.count() << " ms";
        if (run->ack.error) {
            EXPECT_TRUE(run->ack.error->starts_with("Failed to ack message: connection blocked by the broker: "))
                << *run->ack.error;
        }
        // The broker blocks once it reads a message after the alarm began
        // and only then says so: a send written before the notice came goes
        // through, the next is refused.
        ASSERT_EQ(run->sends.size(), 4u);
        EXPECT_TRUE(std::any_of(run->sends.begin() + 1, run->sends.end(), [](const auto& s) { return s.second.error; }))
            << "every send went through while the broker blocked";
    }
    // The 24 MiB message was written in part when the broker blocked.
    ASSERT_TRUE(large.sends.front().second.error);
    EXPECT_TRUE(large.sends.front().second.error->ends_with("; the message may still arrive"))
        << *large.sends.front().second.error;

    // Once the alarm is over, the same connections work and nothing is lost:
    // every send reported done arrives once, one that may still arrive at
    // most once, one refused unwritten never.
    for (AlarmRun* run : {&small, &large}) {
        SCOPED_TRACE(std::to_string(run->payload >> 10) + " KiB payloads");
        auto stats = within(kCallLimit, "statistics after the alarm", [&] { return run->queue->get_stats(); });
        EXPECT_TRUE(stats) << error_text(stats);
        EXPECT_TRUE(within(kCallLimit, "the held ack after the alarm", [&] { return run->consumer->ack(run->held->id); }));
        auto marker = text_message("marker");
        auto sent = within(kCallLimit, "a send after the alarm", [&] { return run->producer->send(marker); });
        ASSERT_TRUE(sent) << error_text(sent);
        std::map<std::string, int> arrived;
        for (int i = 0; i < 10; ++i) {
            auto m = receive_one(*run->consumer);
            ASSERT_TRUE(m);
            EXPECT_TRUE(within(kCallLimit, "an ack after the alarm", [&] { return run->consumer->ack(m->id); }));
            if (m->id == marker.id) break;
            ++arrived[m->id];
        }
        for (const auto& [id, send] : run->sends) {
            const int n = arrived.contains(id) ? arrived[id] : 0;
            if (!send.error)
                EXPECT_EQ(n, 1) << "a send reported done";
            else if (send.error->ends_with("; the message may still arrive"))
                EXPECT_LE(n, 1) << "a send that may still arrive";
            else
                EXPECT_EQ(n, 0) << "a send refused unwritten: " << *send.error;
            arrived.erase(id);
        }
        EXPECT_TRUE(arrived.empty()) << arrived.size() << " messages arrived that were never sent";
        EXPECT_TRUE(within(kCallLimit, "a purge after the alarm", [&] { return run->queue->purge(); }));
        run->consumer.reset();
        auto fresh = within(kCallLimit, "a new consumer after the alarm",
                            [&] { return run->queue->create_consumer("bw"); });
        ASSERT_TRUE(fresh) << error_text(fresh);
        auto after = text_message("after");
        ASSERT_TRUE(within(kCallLimit, "a send after the alarm", [&] { return run->producer->send(after); }));
        auto m = receive_one(**fresh);
        ASSERT_TRUE(m && m->id == after.id);
        EXPECT_TRUE((*fresh)->ack(m->id));
        fresh->reset();
        EXPECT_TRUE(within(kCallLimit, "the queue's deletion", [&] { return run->queue->delete_queue(); }));
    }
    // The delivery held by the queue dropped during the alarm is back.
    auto again = within(kCallLimit, "a queue after the alarm", [&] { return ZELKRabbitMQQueue::create(dropped_name, uri); });
    ASSERT_TRUE(again) << error_text(again);
    auto c = (*again)->create_consumer("again");
    ASSERT_TRUE(c) << error_text(c);
    auto back = receive_one(**c);
    ASSERT_TRUE(back && back->id == kept.id);
    EXPECT_TRUE((*c)->ack(back->id));
    c->reset();
    EXPECT_TRUE(within(kCallLimit, "the queue's deletion", [&] { return (*again)->delete_queue(); }));
}

}  // namespace
}  // namespace zelk::testing::faults
