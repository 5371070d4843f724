// The WebSocket vocabulary without a network: errors, the bounded outgoing
// queue with its three kinds of producer, sessions and their registry.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ws/outgoing_queue.hpp"
#include "ws/session.hpp"
#include "ws/session_manager.hpp"
#include "ws/ws_error.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using ws::OutgoingMessage;
using ws::OutgoingQueue;
using Push = OutgoingQueue::Push;

// Takes the text by value and moves it into the message, so a test can compare what a pop returns
// with the literal it pushed.
OutgoingMessage bin(std::string s) { return {OutgoingMessage::Kind::Binary, std::move(s)}; }

// Stands in for the network connection behind a session. The count tells a dropped connection from
// a queued Close message, and the test keeps its own shared_ptr to read it afterwards.
struct CountingLink : ZELKWSSession::Link {
    std::atomic<int> aborts{0};
    void abort() noexcept override { ++aborts; }
};

// A test that needs to fill, drain or close the queue passes its own and keeps the pointer;
// otherwise the session gets a fresh queue with the default capacity. Without a link the session
// holds a null one.
std::shared_ptr<ZELKWSSession> make_session(std::string id, std::shared_ptr<OutgoingQueue> q = nullptr,
                                            std::shared_ptr<ZELKWSSession::Link> link = nullptr) {
    if (!q) q = std::make_shared<OutgoingQueue>();
    return std::make_shared<ZELKWSSession>(std::move(id), std::move(q), std::move(link), "127.0.0.1:1");
}

// The braces select the vector's iterator-range constructor, as iterators cannot convert to bytes.
// The view drops a literal's terminating zero, so "abc" gives 3 bytes, which the byte counts below
// rely on.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WSErrorTest, DisplaysAndConverts) {
    struct Case {
        WSError e;
        const char* shown;
    };
    const Case cases[] = {
        {WSError::server("x"), "Server error: x"},
        {WSError::session("Max connections reached: 1000"), "Session error: Max connections reached: 1000"},
        {WSError::connection("y"), "Connection error: y"},
        {WSError::message_too_large(70000, 65536), "Message too large: 70000 bytes (max: 65536)"},
        {WSError::session_not_found("s1"), "Session not found: s1"},
        {WSError::invalid_message_format(), "Invalid message format"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.shown);
        // Conversion keeps the whole shown text and adds one more prefix, so a session error reads
        // "WebSocket error: Session error: ..." wherever the tests below check a ZELKError.
        ZELKError z = c.e.to_error();
        EXPECT_EQ(z.kind(), ZELKError::Kind::Other);
        EXPECT_EQ(z.display(), std::string("WebSocket error: ") + c.shown);
    }
}

TEST(OutgoingQueueTest, TryOnceProducerSeesFullAndClosed) {
    OutgoingQueue q(2);
    int wakes = 0;
    q.set_waker([&] { ++wakes; });
    auto a = bin("a"), b = bin("b"), c = bin("c");
    EXPECT_EQ(q.try_push(a), Push::Queued);
    EXPECT_EQ(q.try_push(b), Push::Queued);
    EXPECT_EQ(q.try_push(c), Push::Full);
    EXPECT_EQ(c.data, "c");  // a refused message is left to its producer
    // Only a and b woke the consumer; the refused c did not.
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(q.try_pop()->data, "a");
    EXPECT_EQ(q.try_push(c), Push::Queued);
    q.close();
    // Pushes a, b and the retried c make 3 and the close makes 4, so the pop in between added
    // none.
    EXPECT_EQ(wakes, 4);  // the close wakes the consumer too
    EXPECT_FALSE(q.try_pop().has_value());  // pending items go with the receiving end
    auto d = bin("d");
    EXPECT_EQ(q.try_push(d), Push::Closed);
}

TEST(OutgoingQueueTest, BlockingProducerWaitsForRoomUntilItsDeadline) {
    OutgoingQueue q(1);
    auto first = bin("1");
    ASSERT_EQ(q.try_push(first), Push::Queued);
    auto t0 = std::chrono::steady_clock::now();
    auto late = bin("late");
    EXPECT_EQ(q.push_until(late, t0 + 100ms), Push::Full);
    // Only a lower bound is checked, since the scheduler may resume the thread well after the
    // deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // The sleep gives the push below time to start waiting. If the pop came first the push would
    // still be queued, so the result does not depend on timing.
    auto consumer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        return q.try_pop();
    });
    auto second = bin("2");
    EXPECT_EQ(q.push_until(second, std::chrono::steady_clock::now() + 10s), Push::Queued);
    EXPECT_EQ(consumer.get()->data, "1");

    // Message "2" now fills the single slot and nobody pops it, so only the close can end the
    // third push before its 10 s are over.
    auto closer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        q.close();
    });
    auto third = bin("3");
    EXPECT_EQ(q.push_until(third, std::chrono::steady_clock::now() + 10s), Push::Closed);
    closer.get();
}

TEST(OutgoingQueueTest, CallbackProducerIsToldWhenRoomFreesOrTheQueueCloses) {
    OutgoingQueue q(1);
    int called = 0;
    EXPECT_FALSE(q.when_room([&] { ++called; }));  // room now: nothing kept
    auto a = bin("a");
    ASSERT_EQ(q.try_push(a), Push::Queued);
    EXPECT_TRUE(q.when_room([&] { ++called; }));
    // Both callbacks wait for the same single slot and one pop calls both, so being called is a
    // hint to try again, not a reserved place.
    EXPECT_TRUE(q.when_room([&] { ++called; }));
    (void)q.try_pop();
    EXPECT_EQ(called, 2);
    auto b = bin("b");
    ASSERT_EQ(q.try_push(b), Push::Queued);
    EXPECT_TRUE(q.when_room([&] { ++called; }));
    q.close();
    // Callbacks run once: the two called by the pop are gone, so the close adds 1 to the 2, not 3.
    EXPECT_EQ(called, 3);
    EXPECT_FALSE(q.when_room([&] { ++called; }));
}

TEST(WSSessionTest, SendCloseAndInfo) {
    auto q = std::make_shared<OutgoingQueue>();
    auto s = make_session("s1", q);
    auto info = s->get_info();
    EXPECT_EQ(info.session_id, "s1");
    EXPECT_EQ(info.remote_addr, "127.0.0.1:1");
    EXPECT_TRUE(info.is_active);
    EXPECT_EQ(info.last_heartbeat, info.connected_at);

    ASSERT_TRUE(s->send(bytes("abc")));
    ASSERT_TRUE(s->send({}));  // an empty message still counts as one
    info = s->get_info();
    // Two sends of 3 and 0 bytes. The info is a snapshot, so it is fetched again after each
    // change.
    EXPECT_EQ(info.messages_sent, 2u);
    EXPECT_EQ(info.bytes_sent, 3u);
    auto m = q->try_pop();
    EXPECT_EQ(m->kind, OutgoingMessage::Kind::Binary);
    EXPECT_EQ(m->data, "abc");

    ASSERT_TRUE(s->close());
    info = s->get_info();
    EXPECT_FALSE(info.is_active);
    // The queued Close message is not counted as a sent message.
    EXPECT_EQ(info.messages_sent, 2u);
    EXPECT_TRUE(s->send(bytes("x")));  // the queue is still open

    q->close();
    auto sent = s->send(bytes("y"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "WebSocket error: Session error: Failed to send message: channel closed");
    auto closed = s->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "WebSocket error: Session error: Failed to close session: channel closed");
    // "abc", the empty message and "x" make 3; the refused "y" leaves the count alone.
    EXPECT_EQ(s->get_info().messages_sent, 3u);
}

TEST(WSSessionTest, CloseNowNeverWaitsAndDropsAStuckConnection) {
    auto q = std::make_shared<OutgoingQueue>(1);
    auto link = std::make_shared<CountingLink>();
    auto s = make_session("s", q, link);
    // With a free slot the Close message is queued and the link is left alone.
    EXPECT_TRUE(s->close_now());
    EXPECT_EQ(link->aborts.load(), 0);
    EXPECT_EQ(q->try_pop()->kind, OutgoingMessage::Kind::Close);

    auto full = bin("x");
    ASSERT_EQ(q->try_push(full), Push::Queued);
    EXPECT_TRUE(s->close_now());  // full: the connection is dropped instead
    EXPECT_EQ(link->aborts.load(), 1);
    EXPECT_FALSE(s->get_info().is_active);
    q->close();
    EXPECT_FALSE(s->close_now());
}

TEST(WSSessionManagerTest, LimitReplaceRemoveAndBroadcast) {
    // A limit of 0 admits nobody; it does not mean unlimited.
    ZELKWSSessionManager none(0);
    auto refused = none.add_session(make_session("a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "WebSocket error: Session error: Max connections reached: 0");

    ZELKWSSessionManager m(3);
    EXPECT_EQ(m.broadcast(bytes("abc")), 0u);
    auto closed_q = std::make_shared<OutgoingQueue>();
    auto a = make_session("a"), b = make_session("b"), c = make_session("c", closed_q);
    ASSERT_TRUE(m.add_session(a));
    ASSERT_TRUE(m.add_session(make_session("b")));
    ASSERT_TRUE(m.add_session(b));  // replaces the first "b"
    EXPECT_EQ(m.get_session_count(), 2u);
    // Compares pointers, not ids, so the discarded first "b" would not pass.
    EXPECT_EQ(m.get_session("b"), b);
    ASSERT_TRUE(m.add_session(c));
    // Full: the limit is tested before the id.
    auto again = m.add_session(make_session("a"));
    // Replacing "a" would not raise the count of 3, yet it is refused: at the limit, the old
    // session must be removed first.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "WebSocket error: Session error: Max connections reached: 3");

    closed_q->close();
    // Counts the sessions that took the message: a and b. The closed queue of c neither stops the
    // broadcast nor removes c, which stays registered below.
    EXPECT_EQ(m.broadcast(bytes("abc")), 2u);
    EXPECT_EQ(a->get_info().messages_sent, 1u);
    EXPECT_EQ(b->get_info().bytes_sent, 3u);
    EXPECT_EQ(c->get_info().messages_sent, 0u);
    EXPECT_EQ(m.get_all_sessions().size(), 3u);

    m.remove_session("c");
    m.remove_session("nope");
    EXPECT_EQ(m.get_session_count(), 2u);
    EXPECT_EQ(m.get_session("c"), nullptr);
}

TEST(WSSessionManagerTest, BroadcastWaitsForRoomOnlyUntilItsDeadline) {
    ZELKWSSessionManager m(10);
    auto q = std::make_shared<OutgoingQueue>(1);
    auto s = make_session("s", q);
    ASSERT_TRUE(m.add_session(s));
    // Fills the only slot, and nothing drains it, so the next broadcast has to wait.
    EXPECT_EQ(m.broadcast(bytes("1")), 1u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.broadcast(bytes("2"), t0 + 100ms), 0u);  // still full: not counted
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 100ms);
    // The upper bound is loose enough for a slow machine but still catches a broadcast that waits
    // far past the deadline it was given.
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(s->get_info().messages_sent, 1u);
}

}  // namespace
}  // namespace zelk
