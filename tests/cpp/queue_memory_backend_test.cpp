// The in-process backend on its own: groups, nack, pause, statistics, purge,
// and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/diagnostics.hpp"
#include "queue/backends/memory_backend.hpp"

namespace zelk {
namespace {

// Drives the in-process queue through its producer and consumer handles and checks what each call
// does to delivery order, to the per-group record of unsettled messages and to the statistics. A
// message waits in one queue shared by the groups; receive moves it into the record of the
// receiving group, ack drops it from there, and nack puts it back in the queue with a higher
// retry_count. The single-threaded tests build a Scene, which owns the queue and one producer. The
// last test runs producers and consumers on ten threads and compares the ids sent with the ids
// received.
ZELKQueueMessage text_message(std::string_view text) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Member order matters: initialisers run in declaration order, and the producer is made from the
// queue. An error result makes value() throw, which fails the test at once.
struct Scene {
    std::shared_ptr<ZELKMemoryQueue> queue = std::make_shared<ZELKMemoryQueue>("orders");
    std::unique_ptr<ZELKQueueProducer> producer = queue->create_producer().value();
    // Gives a new handle on each call. Two calls with the same name yield two consumers that share
    // one group.
    std::unique_ptr<ZELKQueueConsumer> consumer(std::string_view group) {
        return queue->create_consumer(group).value();
    }
    // Sends a copy and returns the original, so a test can compare the delivered message, id
    // included, with what it sent.
    ZELKQueueMessage send(std::string_view text) {
        auto m = text_message(text);
        EXPECT_TRUE(producer->send(m).has_value());
        return m;
    }
    ZELKQueueStats stats() { return queue->get_stats().value(); }
};

// value() strips the error layer and leaves the optional: nullopt means there was nothing to
// deliver, not that the call failed.
std::optional<ZELKQueueMessage> take(ZELKQueueConsumer& c) { return c.receive().value(); }

// The backend's edge cases, one scenario each.
TEST(MemoryQueue, EdgeCases) {
    // An ASSERT inside run leaves that lambda alone, so the cases after a failed one are still
    // tried.
    struct Case {
        const char* name;
        std::function<void(Scene&)> run;
    } cases[] = {
        {"one message: received, then counted under its group",
         [](Scene& s) {
             auto m = s.send("M");
             auto c = s.consumer("g");
             // Whole messages are compared, so this also checks that a first delivery leaves
             // retry_count at 0.
             EXPECT_EQ(take(*c), m);
             auto st = s.stats();
             // message_count covers waiting messages: M is still unsettled here, yet it no longer
             // counts.
             EXPECT_EQ(st.message_count, 0u);
             EXPECT_EQ(st.consumer_count, 1u);
         }},
        {"groups compete; a later group sees only what is left",
         [](Scene& s) {
             auto m1 = s.send("M1");
             auto m2 = s.send("M2");
             auto g1 = s.consumer("G1");
             auto g2 = s.consumer("G2");
             EXPECT_EQ(take(*g1), m1);
             EXPECT_EQ(take(*g2), m2);
             // G2 gets nothing although it never saw M1. A message goes to one group and is not
             // copied to the others.
             EXPECT_EQ(take(*g2), std::nullopt);
         }},
        {"nack right after receive: back of the queue, retry_count 1, group list emptied",
         [](Scene& s) {
             auto m = s.send("M");
             auto c = s.consumer("g");
             ASSERT_EQ(take(*c), m);
             ASSERT_TRUE(c->nack(m.id).has_value());
             EXPECT_EQ(s.stats().message_count, 1u);
             ASSERT_TRUE(c->nack(m.id).has_value());  // no longer held: nothing moves
             EXPECT_EQ(s.stats().message_count, 1u);
             auto again = take(*c);
             ASSERT_TRUE(again.has_value());
             // Id and payload are compared one by one because the raised retry_count makes the
             // whole message differ from m.
             EXPECT_EQ(again->id, m.id);
             EXPECT_EQ(again->payload, m.payload);
             EXPECT_EQ(again->retry_count, 1u);
         }},
        {"nack of an unknown id or by a group that never received, and any ack: nothing changes",
         [](Scene& s) {
             auto m = s.send("M");
             auto fresh = s.consumer("never");
             // M is still waiting at this point. The nack succeeds without adding a second copy,
             // and g later receives M with its count unchanged.
             EXPECT_TRUE(fresh->nack(m.id).has_value());
             EXPECT_TRUE(fresh->ack("anything").has_value());
             auto c = s.consumer("g");
             EXPECT_EQ(take(*c), m);
             EXPECT_TRUE(c->nack("unknown").has_value());
             EXPECT_TRUE(c->ack("").has_value());
             auto st = s.stats();
             EXPECT_EQ(st.message_count, 0u);
             // Two groups have consumers, but "never" has received nothing and is not counted.
             EXPECT_EQ(st.consumer_count, 1u);
         }},
        {"a paused consumer gets nothing and changes nothing; its group goes on",
         [](Scene& s) {
             auto m1 = s.send("M1");
             auto m2 = s.send("M2");
             auto paused = s.consumer("g");
             auto other = s.consumer("g");
             // Pausing belongs to the handle, not to the group: "other" has the same group name
             // and still receives M1 below.
             ASSERT_TRUE(paused->pause().has_value());
             EXPECT_EQ(take(*paused), std::nullopt);
             EXPECT_EQ(s.stats().message_count, 2u);
             // Two consumer handles exist, but the count stays 0 until a receive delivers
             // something.
             EXPECT_EQ(s.stats().consumer_count, 0u);
             EXPECT_EQ(take(*other), m1);
             ASSERT_TRUE(paused->resume().has_value());
             EXPECT_EQ(take(*paused), m2);
         }},
        {"receive on an empty queue answers at once",
         [](Scene& s) {
             auto c = s.consumer("g");
             EXPECT_EQ(take(*c), std::nullopt);
         }},
        {"statistics of a new queue, whatever producers exist",
         [](Scene& s) {
             // Two producers now exist, the scene's and this one, yet the expected record equals
             // the one in the purge case, where there is one.
             auto extra = s.queue->create_producer().value();
             EXPECT_EQ(s.stats(), (ZELKQueueStats{"orders", 0, 0, 0, 0, 1}));
         }},
        {"purge and delete empty the queue and its groups; it stays usable",
         [](Scene& s) {
             // Both operations have the same signature, so one loop can run them through a member
             // pointer.
             for (auto op : {&ZELKQueue::purge, &ZELKQueue::delete_queue}) {
                 s.send("a");
                 s.send("b");
                 auto c = s.consumer("g");
                 // Leaves one message waiting and one held by g, so the operation has to clear
                 // both places.
                 take(*c);
                 ASSERT_TRUE(((*s.queue).*op)().has_value());
                 EXPECT_EQ(s.stats(), (ZELKQueueStats{"orders", 0, 0, 0, 0, 1}));
                 auto m = s.send("after");
                 EXPECT_EQ(take(*c), m);
                 // Clears the record of "after", which g still holds, before the next round. In
                 // the second round it also shows that purge works after delete_queue.
                 ASSERT_TRUE(s.queue->purge().has_value());
             }
         }},
        {"a batch of three goes out in order, one to each of three groups",
         [](Scene& s) {
             std::vector<ZELKQueueMessage> batch = {text_message("1"), text_message("2"), text_message("3")};
             ASSERT_TRUE(s.producer->send_batch(batch).has_value());
             ASSERT_TRUE(s.producer->send_batch({}).has_value());
             // The consumer is a temporary and is gone after this statement. The three groups are
             // still counted below, so a group's record outlives its handles.
             for (int g = 0; g < 3; ++g) EXPECT_EQ(take(*s.consumer("g" + std::to_string(g))), batch[g]);
             EXPECT_EQ(s.stats().consumer_count, 3u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new queue for each case keeps messages and groups of one case out of the next.
        Scene s;
        c.run(s);
    }
}

// Two consumers of one group: refusing the older message must not lose it,
// whatever the group took since.
TEST(MemoryQueue, NackOfAnOlderMessageBringsItBack) {
    Scene s;
    auto a = s.send("A");
    auto b = s.send("B");
    auto c1 = s.consumer("g");
    auto c2 = s.consumer("g");
    ASSERT_EQ(take(*c1), a);
    ASSERT_EQ(take(*c2), b);
    // The group's record is now A, B, so this refuses an entry that is not the latest one.
    ASSERT_TRUE(c1->nack(a.id).has_value());
    auto again = take(*c2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, a.id);
    EXPECT_EQ(again->retry_count, 1u);
    // B is still held for the group; once acknowledged, it can no longer be refused.
    ASSERT_TRUE(c2->ack(b.id).has_value());
    // Succeeds like the nack of an unknown id, but the ack has already dropped B, so nothing
    // returns to the queue.
    ASSERT_TRUE(c2->nack(b.id).has_value());
    EXPECT_EQ(s.stats().message_count, 0u);
    // A was taken again, so a nack puts it back once more.
    ASSERT_TRUE(c1->nack(a.id).has_value());
    // The record belongs to the group: c2 received A the second time, yet c1 could refuse it. The
    // count travels with the message, 0 to 1 to 2.
    EXPECT_EQ(take(*c1)->retry_count, 2u);
}

TEST(MemoryQueue, AGroupHoldsAtMost1024UnsettledMessages) {
    diag::CaptureSink sink;
    Scene s;
    std::vector<ZELKQueueMessage> sent;
    // 1026 is the limit of 1024 plus two, so exactly two messages must fall out of the record.
    for (int i = 0; i < 1026; ++i) sent.push_back(text_message(std::to_string(i)));
    ASSERT_TRUE(s.producer->send_batch(sent).has_value());
    auto c = s.consumer("slow");
    // Nothing is settled here. The receive of sent[1024] pushes out sent[0], and that of
    // sent[1025] pushes out sent[1].
    for (int i = 0; i < 1026; ++i) ASSERT_TRUE(take(*c).has_value());
    auto warnings = sink.messages("zelk::queue::backends::memory_backend");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Consumer group slow holds more than 1024 unacknowledged messages; message " + sent[0].id +
                               " can no longer be negatively acknowledged");
    // The two oldest were dropped from the record; the rest can still be refused.
    for (int i : {0, 1}) ASSERT_TRUE(c->nack(sent[i].id).has_value());
    EXPECT_EQ(s.stats().message_count, 0u);
    // Index 2 is the oldest message still held and 1025 the newest, so both ends of the record are
    // tried. They come back in the order they were refused.
    ASSERT_TRUE(c->nack(sent[2].id).has_value());
    ASSERT_TRUE(c->nack(sent[1025].id).has_value());
    EXPECT_EQ(take(*c)->id, sent[2].id);
    EXPECT_EQ(take(*c)->id, sent[1025].id);
}

TEST(MemoryQueue, ProducersAndConsumersOnManyThreadsDeliverEachMessageOnce) {
    constexpr int kProducers = 4, kConsumers = 6, kPerProducer = 2000;
    auto queue = std::make_shared<ZELKMemoryQueue>("busy");
    std::atomic<int> producers_left{kProducers};
    std::mutex mu;
    // A multiset keeps duplicates, so a message delivered and acknowledged twice would raise the
    // size checked at the end.
    std::multiset<std::string> received;
    std::set<std::string> sent_ids;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        // p is captured by value because the loop changes it while the thread runs. The captured
        // references stay valid because the threads are joined before the function ends.
        threads.emplace_back([&, p] {
            auto producer = queue->create_producer().value();
            for (int i = 0; i < kPerProducer; ++i) {
                auto m = text_message(std::to_string(p) + ":" + std::to_string(i));
                {
                    std::lock_guard lock(mu);
                    // The id has to be noted before the send, which moves m away.
                    sent_ids.insert(m.id);
                }
                // Some go out in pairs, through send_batch.
                if (i % 2 == 0) {
                    ASSERT_TRUE(producer->send(std::move(m)).has_value());
                } else {
                    // Odd numbers take this path, as a batch holding one message.
                    ASSERT_TRUE(producer->send_batch({std::move(m)}).has_value());
                }
            }
            // Comes after this thread's last send, so zero means that every message has already
            // entered the queue.
            --producers_left;
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            // Six consumers share three groups, two in each, so threads compete both within a
            // group and between groups.
            auto consumer = queue->create_consumer("group" + std::to_string(c % 3)).value();
            for (;;) {
                // Must be read before receive. Read afterwards, a producer could send its last
                // message and finish between the two steps, and the consumer would leave with that
                // message waiting.
                bool done = producers_left.load() == 0;
                auto m = consumer->receive().value();
                if (!m) {
                    if (done) return;
                    std::this_thread::yield();
                    continue;
                }
                // Every fifth message is refused once and must come back.
                if (m->retry_count == 0 && m->payload.back() % 5 == 0) {
                    // The last payload byte is a digit character: '2' is 50 and '7' is 55, both
                    // divisible by 5. That makes 400 refusals per producer, 1600 in all. The
                    // refusing thread loops again, so it cannot leave while the message is
                    // waiting.
                    ASSERT_TRUE(consumer->nack(m->id).has_value());
                    continue;
                }
                ASSERT_TRUE(consumer->ack(m->id).has_value());
                std::lock_guard lock(mu);
                received.insert(m->id);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    // The size check alone would miss a lost message offset by a duplicate; comparing the distinct
    // ids finds it.
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), sent_ids);
    EXPECT_EQ(queue->get_stats()->message_count, 0u);
}

}  // namespace
}  // namespace zelk
