// send_multi, receive_multi and ack_multi against a producer and consumer
// that follow a script and fail at a chosen call.
#include <gtest/gtest.h>

#include <deque>

#include "core/diagnostics.hpp"
#include "queue/queue.hpp"

namespace zelk {
namespace {

ZELKQueueMessage msg(std::string id) {
    ZELKQueueMessage m;
    m.id = std::move(id);
    return m;
}

// Fails call number `fail_at` (1-based; 0: never) with "call k".
struct Script {
    int fail_at = 0;
    int calls = 0;
    bool next(Result<void>& r) {
        ++calls;
        if (calls != fail_at) return true;
        r = Unexpected(ZELKError::queue("call " + std::to_string(calls)));
        return false;
    }
};

class ScriptedProducer : public ZELKQueueProducer {
public:
    Script script;
    std::vector<std::string> sent;
    Result<void> send(ZELKQueueMessage m) override {
        Result<void> r;
        if (script.next(r)) sent.push_back(m.id);
        return r;
    }
    Result<void> send_batch(std::vector<ZELKQueueMessage>) override { return {}; }
};

class ScriptedConsumer : public ZELKQueueConsumer {
public:
    Script script;
    std::deque<std::optional<ZELKQueueMessage>> replies;
    std::vector<std::string> acked;
    Result<std::optional<ZELKQueueMessage>> receive() override {
        Result<void> r;
        if (!script.next(r)) return Unexpected(r.error());
        if (replies.empty()) return std::nullopt;
        auto m = std::move(replies.front());
        replies.pop_front();
        return m;
    }
    Result<void> ack(std::string_view id) override {
        Result<void> r;
        if (script.next(r)) acked.emplace_back(id);
        return r;
    }
    Result<void> nack(std::string_view) override { return {}; }
    Result<void> pause() override { return {}; }
    Result<void> resume() override { return {}; }
};

TEST(QueueProvidedOps, SendMultiStopsAtTheFirstFailure) {
    std::vector<ZELKQueueMessage> batch = {msg("a"), msg("b"), msg("c")};
    ScriptedProducer p;
    p.script.fail_at = 2;
    auto r = p.send_multi(batch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Queue error: call 2");
    EXPECT_EQ(p.sent, std::vector<std::string>{"a"});
    EXPECT_EQ(p.script.calls, 2);

    ScriptedProducer empty;
    EXPECT_TRUE(empty.send_multi({}).has_value());
    EXPECT_EQ(empty.script.calls, 0);
    EXPECT_EQ(batch.size(), 3u);  // the caller's messages are copied, not taken
    EXPECT_EQ(batch[0].id, "a");
}

TEST(QueueProvidedOps, AckMultiStopsAtTheFirstFailure) {
    std::vector<std::string> ids = {"a", "b", "c"};
    ScriptedConsumer c;
    c.script.fail_at = 3;
    auto r = c.ack_multi(ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Queue error: call 3");
    EXPECT_EQ(c.acked, (std::vector<std::string>{"a", "b"}));

    ScriptedConsumer empty;
    EXPECT_TRUE(empty.ack_multi({}).has_value());
    EXPECT_EQ(empty.script.calls, 0);
}

TEST(QueueProvidedOps, ReceiveMultiKeepsOneEntryPerReceive) {
    ScriptedConsumer none;
    auto zero = none.receive_multi(0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(zero->empty());
    EXPECT_EQ(none.script.calls, 0);

    auto three = none.receive_multi(3);
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    for (const auto& m : *three) EXPECT_FALSE(m.has_value());

    // An absent result does not end the loop.
    ScriptedConsumer gaps;
    gaps.replies = {msg("a"), std::nullopt, msg("b")};
    auto got = gaps.receive_multi(4);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[0]->id, "a");
    EXPECT_FALSE((*got)[1].has_value());
    EXPECT_EQ((*got)[2]->id, "b");
    EXPECT_FALSE((*got)[3].has_value());
    EXPECT_EQ(gaps.script.calls, 4);
}

TEST(QueueProvidedOps, ReceiveMultiReturnsWhatItTookBeforeAFailure) {
    diag::CaptureSink sink;
    ScriptedConsumer c;
    c.replies = {std::nullopt, msg("a"), msg("b"), msg("c")};
    c.script.fail_at = 4;
    auto got = c.receive_multi(6);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 6u);
    EXPECT_FALSE((*got)[0].has_value());
    EXPECT_EQ((*got)[1]->id, "a");
    EXPECT_EQ((*got)[2]->id, "b");
    for (std::size_t i = 3; i < 6; ++i) EXPECT_FALSE((*got)[i].has_value()) << i;
    EXPECT_EQ(c.script.calls, 4);  // no receive after the failure
    auto warnings = sink.entries();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].target, "zelk::queue::core");
    EXPECT_EQ(warnings[0].message,
              "receive_multi stopped after 3 of 6 receives with 2 message(s) taken: Queue error: call 4");

    // Nothing taken yet: the failure is the result.
    ScriptedConsumer early;
    early.replies = {std::nullopt};
    early.script.fail_at = 2;
    auto failed = early.receive_multi(3);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Queue error: call 2");
}

}  // namespace
}  // namespace zelk
