// The shared behaviour of every queue backend (see queue_conformance.hpp).
// Compiled into every test binary that instantiates the suite.
#include "queue_conformance.hpp"

#include <set>

namespace zelk::testing {
namespace {

// Sends recognisable messages through whichever backend the fixture supplies and checks by id what
// comes back. Each test starts from the fresh queue_ made in SetUp, draws a producer and consumers
// from it, and stops early if one is missing. Reads go through the fixture, because backends
// differ in how they answer while a message travels or when nothing is left. Where a test checks
// that the queue is drained, it first acknowledges what it received.
ZELKQueueMessage numbered(int i) {
    std::string text = "message " + std::to_string(i);
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// An ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
// returned; the caller's ASSERT_TRUE then ends the test before the pointer is used.
std::unique_ptr<ZELKQueueProducer> producer_of(ZELKQueue& q) {
    auto p = q.create_producer();
    EXPECT_TRUE(p.has_value()) << p.error().display();
    return p ? std::move(*p) : nullptr;
}

// Null on failure, as with producer_of. Consumers given the same group name are expected to divide
// the messages between them.
std::unique_ptr<ZELKQueueConsumer> consumer_of(ZELKQueue& q, std::string_view group) {
    auto c = q.create_consumer(group);
    EXPECT_TRUE(c.has_value()) << c.error().display();
    return c ? std::move(*c) : nullptr;
}

TEST_P(QueueConformance, MessagesArriveOnceInSendOrder) {
    auto producer = producer_of(*queue_);
    auto consumer = consumer_of(*queue_, "conformance");
    ASSERT_TRUE(producer && consumer);
    std::vector<ZELKQueueMessage> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(numbered(i));
    // Message 0 goes by send, 1 to 4 by send_multi and 5 to 9 by send_batch, so the order has to
    // hold across all three ways of sending.
    ASSERT_TRUE(producer->send(sent[0]).has_value());
    ASSERT_TRUE(producer->send_multi(std::span(sent).subspan(1, 4)).has_value());
    ASSERT_TRUE(producer->send_batch({sent.begin() + 5, sent.end()}).has_value());
    std::vector<std::string> ids;
    for (const auto& expected : sent) {
        auto m = fixture_->receive_sent(*consumer);
        ASSERT_TRUE(m.has_value()) << "missing " << expected.id;
        EXPECT_EQ(m->id, expected.id);
        EXPECT_EQ(m->payload, expected.payload);
        ids.push_back(m->id);
    }
    // Acknowledged only now, so that all ten were outstanding at once and none may be delivered
    // again in the meantime.
    ASSERT_TRUE(consumer->ack_multi(ids).has_value());
    fixture_->expect_drained(*queue_, *consumer);
    auto stats = queue_->get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(stats->queue_name, fixture_->queue_name());
}

TEST_P(QueueConformance, ANackedMessageComesBackOnce) {
    auto producer = producer_of(*queue_);
    auto consumer = consumer_of(*queue_, "conformance");
    ASSERT_TRUE(producer && consumer);
    auto older = numbered(1), newer = numbered(2);
    ASSERT_TRUE(producer->send(older).has_value());
    ASSERT_TRUE(producer->send(newer).has_value());
    auto first = fixture_->receive_sent(*consumer);
    auto second = fixture_->receive_sent(*consumer);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->id, older.id);
    ASSERT_EQ(second->id, newer.id);
    // The older one is refused after a newer one was received.
    ASSERT_TRUE(consumer->nack(older.id).has_value());
    // Acknowledging the newer id must settle that message alone. A backend that settled everything
    // up to it would lose the older one, and the next receive would find nothing.
    ASSERT_TRUE(consumer->ack(newer.id).has_value());
    auto again = fixture_->receive_sent(*consumer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, older.id);
    EXPECT_EQ(again->payload, older.payload);
    ASSERT_TRUE(consumer->ack(older.id).has_value());
    fixture_->expect_drained(*queue_, *consumer);
}

TEST_P(QueueConformance, ConsumersOfOneGroupShareTheMessages) {
    auto producer = producer_of(*queue_);
    auto a = consumer_of(*queue_, "shared");
    auto b = consumer_of(*queue_, "shared");
    ASSERT_TRUE(producer && a && b);
    std::set<std::string> sent;
    std::vector<ZELKQueueMessage> batch;
    for (int i = 0; i < 8; ++i) {
        batch.push_back(numbered(i));
        sent.insert(batch.back().id);
    }
    ASSERT_TRUE(producer->send_multi(batch).has_value());
    std::multiset<std::string> received;
    for (int i = 0; i < 8; ++i) {
        // Even turns read from a and odd turns from b, so each consumer has to be given four of
        // the eight messages. The one that received a message also acknowledges it.
        ZELKQueueConsumer& c = i % 2 == 0 ? *a : *b;
        auto m = fixture_->receive_sent(c);
        ASSERT_TRUE(m.has_value()) << "receive " << i;
        received.insert(m->id);
        ASSERT_TRUE(c.ack(m->id).has_value());
    }
    // A message delivered twice would leave at most seven distinct ids among the eight receives,
    // and the sets would differ.
    EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), sent);
    EXPECT_EQ(received.size(), sent.size());
    fixture_->expect_drained(*queue_, *a);
}

TEST_P(QueueConformance, AckMultiOfEverythingReceivedSucceeds) {
    auto producer = producer_of(*queue_);
    auto consumer = consumer_of(*queue_, "conformance");
    ASSERT_TRUE(producer && consumer);
    std::vector<ZELKQueueMessage> batch = {numbered(1), numbered(2), numbered(3)};
    ASSERT_TRUE(producer->send_batch(batch).has_value());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto m = fixture_->receive_sent(*consumer);
        ASSERT_TRUE(m.has_value());
        // Ids are taken from what arrived, not from batch, so no particular order is required
        // here.
        ids.push_back(m->id);
    }
    auto r = consumer->ack_multi(ids);
    EXPECT_TRUE(r.has_value()) << r.error().display();
}

}  // namespace
}  // namespace zelk::testing
