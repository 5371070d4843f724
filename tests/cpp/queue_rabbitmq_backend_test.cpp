// The AMQP queue backend against the RabbitMQ of scripts/services: the
// conformance suite, then what is particular to AMQP. Every test uses queues
// of its own (unique names) and deletes them at the end.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/manager.hpp"
#include "queue/message_json.hpp"
#include "queue_conformance.hpp"
#include "services_env.hpp"
#include "tls_peer.hpp"  // free_loopback_port

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
namespace svc = services;

constexpr std::string_view kTarget = "zelk::queue::backends::rabbitmq_backend";

// The broker's URI, or a failure naming RabbitMQ.
std::string broker_uri() {
    auto s = svc::server("rabbitmq");
    if (!s) {
        ADD_FAILURE() << s.error();
        return {};
    }
    auto url = s->vars.find("AMQP_URL");
    if (url != s->vars.end()) return url->second;
    return "amqp://" + s->user + ":" + s->password + "@" + s->host + ":" + std::to_string(s->port) + "/%2f";
}

// receive() waits without a time limit: a test that would wait for ever
// ends the process instead, naming itself.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: the test still waits after %llds\n",
                             static_cast<long long>(limit.count()));
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

ZELKQueueMessage text_message(std::string_view text) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Polls the broker's counts until `pred` holds (bounded), returning the last.
template <class Pred>
ZELKQueueStats stats_when(ZELKQueue& queue, Pred pred) {
    ZELKQueueStats last;
    for (int i = 0; i < 250; ++i) {
        auto s = queue.get_stats();
        EXPECT_TRUE(s.has_value()) << s.error().display();
        if (!s) break;
        last = *s;
        if (pred(last)) break;
        std::this_thread::sleep_for(20ms);
    }
    return last;
}

// A connection of rabbitmq-c's own, as another application would hold.
class RawClient {
public:
    explicit RawClient(const std::string& uri) {
        std::string buffer = uri;
        amqp_connection_info info;
        if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("raw client: bad URI");
        state_ = amqp_new_connection();
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK)
            throw std::runtime_error("raw client: cannot connect");
        auto r = amqp_login(state_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                            info.password);
        if (r.reply_type != AMQP_RESPONSE_NORMAL || !amqp_channel_open(state_, 1))
            throw std::runtime_error("raw client: cannot log in");
    }
    ~RawClient() {
        amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(state_);
    }

    struct Got {
        std::string body;
        std::uint8_t delivery_mode;
    };
    // basic.get with automatic acknowledgement.
    std::optional<Got> get(const std::string& queue) {
        auto r = amqp_basic_get(state_, 1, amqp_cstring_bytes(queue.c_str()), 1);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("raw client: basic.get failed");
        if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
        amqp_message_t m;
        if (amqp_read_message(state_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL)
            throw std::runtime_error("raw client: cannot read the message");
        Got got{std::string(static_cast<char*>(m.body.bytes), m.body.len),
                (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) ? m.properties.delivery_mode : std::uint8_t{0}};
        amqp_destroy_message(&m);
        return got;
    }
    // A consumer that takes at most `prefetch` unacknowledged deliveries;
    // an exclusive one keeps every other consumer off the queue.
    void consume_with_prefetch(const std::string& queue, std::uint16_t prefetch, bool exclusive = false) {
        if (!amqp_basic_qos(state_, 1, 0, prefetch, 0) ||
            !amqp_basic_consume(state_, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0,
                                exclusive ? 1 : 0, amqp_empty_table))
            throw std::runtime_error("raw client: cannot consume");
    }
    // A queue that is not durable: declaring it durable is refused.
    void declare_transient(const std::string& queue) {
        if (!amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_empty_table))
            throw std::runtime_error("raw client: cannot declare the queue");
    }
    void delete_queue(const std::string& queue) {
        if (!amqp_queue_delete(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0))
            throw std::runtime_error("raw client: cannot delete the queue");
    }

private:
    amqp_connection_state_t state_ = nullptr;
};

// A queue under a unique name, deleted at the end.
class BrokerQueue {
public:
    BrokerQueue() : uri_(broker_uri()), name_(svc::unique_name("zelk_amqp")) {
        if (uri_.empty()) return;
        auto q = ZELKRabbitMQQueue::create(name_, uri_);
        EXPECT_TRUE(q.has_value()) << q.error().display();
        if (q) queue_ = *q;
    }
    // On a connection of the test's own.
    explicit BrokerQueue(std::shared_ptr<AmqpConnection> connection)
        : uri_(broker_uri()), name_(svc::unique_name("zelk_amqp")) {
        auto q = ZELKRabbitMQQueue::create_with_connection(name_, std::move(connection));
        EXPECT_TRUE(q.has_value()) << q.error().display();
        if (q) queue_ = *q;
    }
    ~BrokerQueue() {
        if (queue_) {
            EXPECT_TRUE(queue_->delete_queue().has_value());
        }
    }
    explicit operator bool() const { return queue_ != nullptr; }
    ZELKRabbitMQQueue& operator*() const { return *queue_; }
    ZELKRabbitMQQueue* operator->() const { return queue_.get(); }
    const std::shared_ptr<ZELKRabbitMQQueue>& ptr() const { return queue_; }
    const std::string& name() const { return name_; }
    const std::string& uri() const { return uri_; }

    std::unique_ptr<ZELKQueueProducer> producer() const {
        auto p = queue_->create_producer();
        EXPECT_TRUE(p.has_value());
        return p ? std::move(*p) : nullptr;
    }
    std::unique_ptr<ZELKQueueConsumer> consumer(std::string_view group = "zelk-test") const {
        auto c = queue_->create_consumer(group);
        EXPECT_TRUE(c.has_value()) << c.error().display();
        return c ? std::move(*c) : nullptr;
    }

private:
    std::string uri_;
    std::string name_;
    std::shared_ptr<ZELKRabbitMQQueue> queue_;
};

// ---------------------------------------------------------------------------
// The conformance suite

class RabbitMQFixture : public QueueFixture {
public:
    std::shared_ptr<ZELKQueue> make_queue() override {
        watchdog_ = std::make_unique<Watchdog>(60s);
        queue_ = std::make_unique<BrokerQueue>();
        return queue_->ptr();
    }
    std::string queue_name() const override { return queue_->name(); }
    void cleanup() override {
        queue_.reset();
        watchdog_.reset();
    }
    // Receive waits for a delivery, so emptiness is read from the broker:
    // nothing ready, and nothing unacknowledged either once the consumer
    // is gone.
    void expect_drained(ZELKQueue& queue, ZELKQueueConsumer& consumer) override {
        (void)consumer;
        auto s = stats_when(queue, [](const ZELKQueueStats& s) { return s.message_count == 0; });
        EXPECT_EQ(s.message_count, 0u);
    }

private:
    std::unique_ptr<Watchdog> watchdog_;
    std::unique_ptr<BrokerQueue> queue_;
};

INSTANTIATE_TEST_SUITE_P(RabbitMQ, QueueConformance,
                         ::testing::Values(QueueBackendParam{"rabbitmq",
                                                             [] { return std::make_unique<RabbitMQFixture>(); }}),
                         QueueConformance::param_name);

// ---------------------------------------------------------------------------
// The message on the wire

TEST(RabbitMQBackendTest, PublishesTheWritersJsonPersistentlyAndReadsItBackWhole) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    auto sent = text_message("on the wire");
    sent.headers = {{"k", "v"}, {"quote", "\"\n"}};
    sent.retry_count = 2;
    sent.max_retries = 9;
    ASSERT_TRUE(producer->send(sent).has_value());

    RawClient raw(q.uri());
    std::optional<RawClient::Got> got;
    for (int i = 0; i < 250 && !got; ++i, std::this_thread::sleep_for(20ms)) got = raw.get(q.name());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, *message_to_json(sent));
    EXPECT_EQ(got->delivery_mode, AMQP_DELIVERY_PERSISTENT);

    ASSERT_TRUE(producer->send(sent).has_value());
    auto consumer = q.consumer();
    auto m = consumer->receive();
    ASSERT_TRUE(m.has_value()) << m.error().display();
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ(**m, sent);
    EXPECT_TRUE(consumer->ack(sent.id).has_value());
}

// ---------------------------------------------------------------------------
// Acknowledgements

TEST(RabbitMQBackendTest, AckForgetsTheTagAndNackBringsTheMessageBack) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    diag::CaptureSink capture;
    auto producer = q.producer();
    auto consumer = q.consumer();
    auto first = text_message("first"), second = text_message("second");
    ASSERT_TRUE(producer->send(first).has_value());
    ASSERT_TRUE(producer->send(second).has_value());

    auto m = consumer->receive();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, first.id);
    EXPECT_TRUE(consumer->ack(first.id).has_value());
    EXPECT_TRUE(consumer->ack(first.id).has_value());  // a warning, then success

    m = consumer->receive();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, second.id);
    EXPECT_TRUE(consumer->nack(second.id).has_value());
    EXPECT_TRUE(consumer->nack(second.id).has_value());  // not held any more
    m = consumer->receive();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, second);
    EXPECT_TRUE(consumer->ack(second.id).has_value());

    const std::vector<std::string> expected = {
        "Acknowledging message: " + first.id,
        "Message " + first.id + " acknowledged successfully",
        "Acknowledging message: " + first.id,
        "Message ID not found for acknowledgment: " + first.id,
        "Negatively acknowledging message: " + second.id,
        "Message " + second.id + " negatively acknowledged (will be requeued)",
        "Negatively acknowledging message: " + second.id,
        "Message ID not found for negative acknowledgment: " + second.id,
        "Acknowledging message: " + second.id,
        "Message " + second.id + " acknowledged successfully",
    };
    EXPECT_EQ(capture.messages(kTarget), expected);
    std::vector<diag::Level> levels;
    for (const auto& e : capture.entries())
        if (e.target == kTarget) levels.push_back(e.level);
    using L = diag::Level;
    EXPECT_EQ(levels, (std::vector<L>{L::Debug, L::Debug, L::Debug, L::Warn, L::Debug, L::Debug, L::Debug, L::Warn,
                                      L::Debug, L::Debug}));
    EXPECT_EQ(stats_when(*q, [](const ZELKQueueStats& s) { return s.message_count == 0; }).message_count, 0u);
}

TEST(RabbitMQBackendTest, ConcurrentAcksOfOneIdSendItOnceAndKeepTheChannel) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    auto consumer = q.consumer();
    auto sent = text_message("contended");
    ASSERT_TRUE(producer->send(sent).has_value());
    ASSERT_TRUE(consumer->receive().has_value());
    std::vector<std::future<bool>> acks;
    for (int i = 0; i < 16; ++i)
        acks.push_back(std::async(std::launch::async, [&] { return consumer->ack(sent.id).has_value(); }));
    for (auto& a : acks) EXPECT_TRUE(a.get());
    // A tag sent twice would have closed the channel and ended the consumer.
    auto after = text_message("after");
    ASSERT_TRUE(producer->send(after).has_value());
    auto m = consumer->receive();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, after.id);
    EXPECT_TRUE(consumer->ack(after.id).has_value());
}

// Many threads write through the connection's one writer at once, messages
// of a few bytes beside ones of hundreds of kilobytes (each written in many
// pieces), while a consumer receives and acknowledges: every message
// arrives once, whole.
TEST(RabbitMQBackendTest, ManyThreadsSendingAtOnceEachMessageArrivesOnceWhole) {
    Watchdog dog(120s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto consumer = q.consumer();
    constexpr int kThreads = 8, kEach = 60;
    std::vector<std::future<std::vector<std::string>>> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.push_back(std::async(std::launch::async, [&, t] {
            auto producer = q.producer();
            std::vector<std::string> ids;
            for (int i = 0; i < kEach; ++i) {
                const std::size_t size = (i % 10 == t % 10) ? (64 << 10) + i : 1 + i % 50;
                auto m = ZELKQueueMessage::create(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(t)));
                auto r = producer->send(m);
                EXPECT_TRUE(r.has_value()) << r.error().display();
                ids.push_back(m.id);
            }
            return ids;
        }));
    std::map<std::string, int> arrived;
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto m = consumer->receive();
        ASSERT_TRUE(m && *m) << (m ? "none" : m.error().display());
        for (std::uint8_t b : (*m)->payload) ASSERT_EQ(b, (*m)->payload.front());
        ++arrived[(*m)->id];
        ASSERT_TRUE(consumer->ack((*m)->id).has_value());
    }
    for (auto& s : senders)
        for (const std::string& id : s.get()) EXPECT_EQ(arrived[id], 1);
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---------------------------------------------------------------------------
// Bodies from other publishers

TEST(RabbitMQBackendTest, ABodyThatIsNotAMessageFailsStaysUnackedAndGoesBackOnRelease) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->channel()->publish(q.name(), "not json").has_value());
    {
        auto consumer = q.consumer();
        auto m = consumer->receive();
        ASSERT_FALSE(m.has_value());
        EXPECT_TRUE(m.error().display().starts_with("Serialization error: ")) << m.error().display();
        // Delivered and not acknowledged: not ready, held by the consumer.
        auto s = stats_when(*q, [](const ZELKQueueStats& s) { return s.consumer_count == 1; });
        EXPECT_EQ(s.message_count, 0u);
        EXPECT_EQ(s.consumer_count, 1u);
    }
    // Released: cancelled, and the delivery requeued at once.
    auto s = stats_when(*q, [](const ZELKQueueStats& s) { return s.message_count == 1; });
    EXPECT_EQ(s.message_count, 1u);
    EXPECT_EQ(s.consumer_count, 0u);
    RawClient raw(q.uri());
    auto got = raw.get(q.name());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, "not json");
}

TEST(RabbitMQBackendTest, AReleasedConsumerGivesBackWhatItHolds) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    std::vector<ZELKQueueMessage> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(text_message("held " + std::to_string(i)));
    {
        auto greedy = q.consumer("greedy");
        ASSERT_TRUE(producer->send_batch(sent).has_value());
        // One handed out and not acknowledged, the rest pushed to it by the
        // broker (no prefetch limit) and buffered.
        auto m = greedy->receive();
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->id, sent[0].id);
    }
    auto other = q.consumer("other");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto m = other->receive();
        ASSERT_TRUE(m && *m);
        ids.insert((*m)->id);
        ASSERT_TRUE(other->ack((*m)->id).has_value());
    }
    std::set<std::string> expected;
    for (const auto& m : sent) expected.insert(m.id);
    EXPECT_EQ(ids, expected);
}

// ---------------------------------------------------------------------------
// Waiting, pausing and the broker's cancel

TEST(RabbitMQBackendTest, PausedReceiveAnswersAtOnceAndAWaitingOneWakesOnSendOrCancel) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    auto consumer = q.consumer();
    ASSERT_TRUE(consumer->pause().has_value());
    auto queued = text_message("while paused");
    ASSERT_TRUE(producer->send(queued).has_value());
    auto m = consumer->receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
    ASSERT_TRUE(consumer->resume().has_value());
    m = consumer->receive();  // it waited in the stream
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, queued.id);
    ASSERT_TRUE(consumer->ack(queued.id).has_value());

    // A receive on an empty queue returns when another thread sends.
    auto waiting = std::async(std::launch::async, [&] { return consumer->receive(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    auto later = text_message("later");
    std::thread([&] { EXPECT_TRUE(q->create_producer().value()->send(later).has_value()); }).join();
    m = waiting.get();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->id, later.id);
    ASSERT_TRUE(consumer->ack(later.id).has_value());

    // The queue deleted from another connection: the broker cancels the
    // consumer and the waiting receive answers none.
    waiting = std::async(std::launch::async, [&] { return consumer->receive(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    RawClient(q.uri()).delete_queue(q.name());
    m = waiting.get();
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_FALSE(m->has_value());
    m = consumer->receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
}

// ---------------------------------------------------------------------------
// Consumer tags

TEST(RabbitMQBackendTest, ConsumersOfOneGroupGetTagsOfTheirOwnAndTheConnectionSurvives) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto a = q.consumer("workers");
    auto b = q.consumer("workers");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<RabbitMQConsumer&>(*a).tag(), "workers");
    EXPECT_EQ(static_cast<RabbitMQConsumer&>(*b).tag(), "workers-2");
    b.reset();
    auto c = q.consumer("workers");
    ASSERT_TRUE(c);
    EXPECT_EQ(static_cast<RabbitMQConsumer&>(*c).tag(), "workers-2");
    auto broker_chosen = q.consumer("");
    ASSERT_TRUE(broker_chosen);
    EXPECT_FALSE(static_cast<RabbitMQConsumer&>(*broker_chosen).tag().empty());
    broker_chosen.reset();

    auto producer = q.producer();
    std::set<std::string> sent, received;
    for (int i = 0; i < 4; ++i) {
        auto m = text_message("work " + std::to_string(i));
        sent.insert(m.id);
        ASSERT_TRUE(producer->send(m).has_value());
    }
    for (int i = 0; i < 4; ++i) {
        ZELKQueueConsumer& which = i % 2 == 0 ? *a : *c;
        auto m = which.receive();
        ASSERT_TRUE(m && *m) << i;
        received.insert((*m)->id);
        ASSERT_TRUE(which.ack((*m)->id).has_value());
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(stats_when(*q, [](const ZELKQueueStats& s) { return s.consumer_count == 2; }).consumer_count, 2u);
}

TEST(RabbitMQBackendTest, NamesAndTagsTheBrokerRefusesFailClearly) {
    Watchdog dog(60s);
    const std::string uri = broker_uri();
    ASSERT_FALSE(uri.empty());
    auto reserved = ZELKRabbitMQQueue::create("amq.zelk-reserved", uri);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_TRUE(reserved.error().display().starts_with("RabbitMQ error: 403 ACCESS_REFUSED"))
        << reserved.error().display();

    BrokerQueue q;
    ASSERT_TRUE(q);
    auto long_tag = q->create_consumer(std::string(256, 'g'));
    ASSERT_FALSE(long_tag.has_value());
    EXPECT_EQ(long_tag.error().display(), "RabbitMQ error: consumer tag longer than 255 bytes");
    auto edge = q->create_consumer(std::string(254, 'g'));  // fits; a second one would not
    ASSERT_TRUE(edge.has_value());
    auto over = q->create_consumer(std::string(254, 'g'));
    ASSERT_FALSE(over.has_value());
    // A tag that is not UTF-8 would make the broker close the connection
    // ("501 FRAME_ERROR - Malformed UTF-8 in shortstr") and end every
    // producer and consumer on it for good.
    for (const char* group : {"\xff\xfe", "g\xc3", "g\xed\xa0\x80"}) {
        auto bad = q->create_consumer(group);
        ASSERT_FALSE(bad.has_value()) << group;
        EXPECT_EQ(bad.error().display(), "RabbitMQ error: consumer tag is not valid UTF-8");
    }
    EXPECT_TRUE(q->channel()->connection().alive());
    // A queue name the same way: refused before anything reaches the
    // broker, so the connection it was given lives on.
    auto connection = AmqpConnection::open(q.uri());
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto bad_name = ZELKRabbitMQQueue::create_with_connection("q\xff", *connection);
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().display(), "RabbitMQ error: queue name is not valid UTF-8");
    auto same = ZELKRabbitMQQueue::create_with_connection(q.name(), *connection);
    ASSERT_TRUE(same.has_value()) << same.error().display();
    // The shared channel is still open.
    auto consumer = q.consumer();
    auto m = text_message("still open");
    ASSERT_TRUE(q.producer()->send(m).has_value());
    edge->reset();
    auto got = consumer->receive();
    ASSERT_TRUE(got && *got);
    auto mine = q.consumer("caf\xc3\xa9");  // UTF-8 beyond ASCII is a tag like any other
    ASSERT_TRUE(mine);
    EXPECT_EQ(static_cast<RabbitMQConsumer&>(*mine).tag(), "caf\xc3\xa9");
}

// ---------------------------------------------------------------------------
// Queue commands

TEST(RabbitMQBackendTest, StatsCountReadyMessagesAndConsumers) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    // Another application's consumer that takes one message at a time keeps
    // three of four ready.
    RawClient raw(q.uri());
    raw.consume_with_prefetch(q.name(), 1);
    auto producer = q.producer();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(producer->send(text_message("ready")).has_value());
    auto s = stats_when(*q, [](const ZELKQueueStats& s) { return s.message_count == 3; });
    EXPECT_EQ(s.queue_name, q.name());
    EXPECT_EQ(s.message_count, 3u);
    EXPECT_EQ(s.consumer_count, 1u);
    EXPECT_EQ(s.producer_count, 0u);
    EXPECT_EQ(s.processed_count, 0u);
    EXPECT_EQ(s.redelivered_count, 0u);
    auto managed = q->fetch_rabbitmq_stats();
    ASSERT_FALSE(managed.has_value());
    EXPECT_EQ(managed.error().display(), "Management API not configured. Use new_with_management() to enable.");
}

TEST(RabbitMQBackendTest, PurgeDeleteAndAMissingQueueLeaveTheSharedChannelWorking) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    auto consumer = q.consumer();
    EXPECT_TRUE(q->purge().has_value());  // empty
    ASSERT_TRUE(q->delete_queue().has_value());
    EXPECT_TRUE(producer->send(text_message("dropped by the broker")).has_value());
    auto stats = q->get_stats();
    ASSERT_FALSE(stats.has_value());
    EXPECT_TRUE(stats.error().display().starts_with("RabbitMQ error: 404 NOT_FOUND")) << stats.error().display();
    auto purge = q->purge();
    ASSERT_FALSE(purge.has_value());
    EXPECT_TRUE(purge.error().display().starts_with("RabbitMQ error: 404 NOT_FOUND")) << purge.error().display();

    // The queue back under the same name: the old producer and a new consumer
    // of the old queue object still work over its channel.
    auto again = ZELKRabbitMQQueue::create(q.name(), q.uri());
    ASSERT_TRUE(again.has_value());
    auto fresh = q.consumer("fresh");
    auto m = text_message("after the 404s");
    ASSERT_TRUE(producer->send(m).has_value());
    auto got = fresh->receive();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id, m.id);
    EXPECT_TRUE(fresh->ack(m.id).has_value());
    EXPECT_EQ(q->get_stats().value().message_count, 0u);
}

TEST(RabbitMQBackendTest, ASharedChannelClosedByTheBrokerIsOpenedAgain) {
    Watchdog dog(60s);
    BrokerQueue q;
    ASSERT_TRUE(q);
    auto producer = q.producer();
    auto consumer = q.consumer();
    auto first = text_message("first life");
    ASSERT_TRUE(producer->send(first).has_value());
    auto m = consumer->receive();
    ASSERT_TRUE(m && *m);
    // An unknown delivery tag: the broker closes the channel (406).
    ASSERT_TRUE(q->channel()->ack(AmqpDelivery{999, 1, {}}).has_value());
    m = consumer->receive();  // the stream ended with the channel
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
    // Its tags are void: settling the message it received fails, every
    // time, and nothing is sent; the broker delivers the message again.
    for (int i = 0; i < 2; ++i) {
        auto ack = consumer->ack(first.id);
        ASSERT_FALSE(ack.has_value()) << "an acknowledgement of a voided delivery reported success";
        EXPECT_EQ(ack.error().display(), "Failed to ack message: " + std::string(RabbitMQConsumer::kVoidedDelivery));
    }
    auto nack = consumer->nack(first.id);
    ASSERT_FALSE(nack.has_value());
    EXPECT_EQ(nack.error().display(), "Failed to nack message: " + std::string(RabbitMQConsumer::kVoidedDelivery));
    EXPECT_TRUE(consumer->ack("never received").has_value());  // an unknown id still succeeds

    auto second = text_message("second life");
    ASSERT_TRUE(producer->send(second).has_value());
    auto fresh = q.consumer("fresh");
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto got = fresh->receive();
        ASSERT_TRUE(got && *got);
        ids.insert((*got)->id);
        ASSERT_TRUE(fresh->ack((*got)->id).has_value());
    }
    EXPECT_EQ(ids, (std::set<std::string>{first.id, second.id}));  // the first was requeued
}

// Requests the broker refuses on the queue's shared channel, made again and
// again while four threads send through it: a consumer of a queue another
// application holds with an exclusive consumer, and a declare, on the same
// channel, of a queue that exists with other arguments. The broker closes
// the channel, and throws away what follows the request on it until the
// client has answered the close. Each refusal fails alone; every send
// reported done arrives, once.
TEST(RabbitMQBackendTest, RefusedRequestsBesideSendsFailAloneAndEverySendArrivesOnce) {
    Watchdog dog(180s);
    const std::string uri = broker_uri();
    ASSERT_FALSE(uri.empty());
    const std::string transient = svc::unique_name("zelk_amqp_transient");
    const struct {
        const char* what;
        const char* error;  // how each refusal begins
        std::function<Result<void>(BrokerQueue&)> refused;
    } cases[] = {
        {"a consumer of a queue held exclusively", "RabbitMQ error: 403 ACCESS_REFUSED",
         [](BrokerQueue& q) -> Result<void> {
             auto c = q->create_consumer("refused");
             if (!c) return Unexpected(c.error());
             return {};
         }},
        {"a queue declared with other arguments on the same channel", "RabbitMQ error: 406 PRECONDITION_FAILED",
         [&](BrokerQueue& q) -> Result<void> {
             auto declared = q->channel()->declare_durable_queue(transient);
             if (!declared) return Unexpected(ZELKError::from_amqp(declared.error()));
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = AmqpConnection::open(uri);
        ASSERT_TRUE(connection.has_value()) << connection.error();
        BrokerQueue q(*connection);
        ASSERT_TRUE(q);
        std::optional<RawClient> holder(std::in_place, uri);
        holder->declare_transient(transient);
        holder->consume_with_prefetch(q.name(), 1, true);

        std::atomic<bool> stop{false};
        std::vector<std::future<std::vector<std::string>>> senders;
        for (int t = 0; t < 4; ++t)
            senders.push_back(std::async(std::launch::async, [&] {
                auto producer = q.producer();
                std::vector<std::string> done;
                while (!stop.load()) {
                    auto m = text_message("beside a refusal");
                    if (auto r = producer->send(m)) done.push_back(m.id);
                    else ADD_FAILURE() << r.error().display();
                    std::this_thread::sleep_for(1ms);
                }
                return done;
            }));
        std::this_thread::sleep_for(200ms);
        // A refusal every 20 ms or so, 30 of them (fewer if a loaded machine
        // makes each slow).
        int refusals = 0;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             refusals < 30 && std::chrono::steady_clock::now() < until;) {
            auto r = c.refused(q);
            ASSERT_FALSE(r.has_value()) << "the broker took the request";
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
            ++refusals;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(200ms);
        stop = true;
        std::map<std::string, int> sent;
        for (auto& s : senders)
            for (std::string& id : s.get()) sent[std::move(id)] = 0;
        // The holder goes (its one unacknowledged delivery back to the
        // queue); the broker then holds every message reported sent.
        holder->delete_queue(transient);
        holder.reset();
        ASSERT_GE(refusals, 5);
        ASSERT_FALSE(sent.empty());
        std::printf("%s: %d refusals beside %zu sends\n", c.what, refusals, sent.size());
        auto counted = stats_when(*q, [&](const ZELKQueueStats& s) { return s.message_count >= sent.size(); });
        EXPECT_EQ(counted.message_count, sent.size()) << refusals << " refusals";
        auto consumer = q.consumer("after");
        ASSERT_TRUE(consumer);
        std::size_t unknown = 0;
        for (std::size_t i = 0; i < counted.message_count; ++i) {
            auto m = consumer->receive();
            ASSERT_TRUE(m && *m);
            if (auto it = sent.find((*m)->id); it != sent.end())
                ++it->second;
            else
                ++unknown;
            ASSERT_TRUE(consumer->ack((*m)->id).has_value());
        }
        EXPECT_EQ(unknown, 0u);
        std::size_t lost = 0, twice = 0;
        for (const auto& [id, n] : sent) {
            lost += n == 0;
            twice += n > 1;
        }
        EXPECT_EQ(lost, 0u) << "of " << sent.size() << " sends reported done";
        EXPECT_EQ(twice, 0u) << "of " << sent.size() << " sends reported done";
        EXPECT_TRUE(q->channel()->connection().alive());
    }
}

// ---------------------------------------------------------------------------
// The manager's branch

TEST(RabbitMQBackendTest, ManagerDrawsAndReturnsOnePooledConnectionPerQueue) {
    Watchdog dog(60s);
    const std::string uri = broker_uri();
    ASSERT_FALSE(uri.empty());
    std::atomic<int> opened{0};
    auto openers = QueueConnectionOpeners::builtin();
    auto builtin = openers.get(ZELKQueueBackendType::RabbitMQ);
    ASSERT_TRUE(builtin);
    openers.set(ZELKQueueBackendType::RabbitMQ, [&](std::string_view cs) {
        ++opened;
        return builtin(cs);
    });
    ZELKQueueConfig config;
    config.backend_type = ZELKQueueBackendType::RabbitMQ;
    config.connection_string = uri;
    ZELKQueueManager manager(config, QueueBackends::builtin(), openers);
    const std::string a = svc::unique_name("zelk_amqp_mgr"), b = svc::unique_name("zelk_amqp_mgr");
    for (const auto& name : {a, b, a}) {
        auto q = manager.create_queue(name);
        ASSERT_TRUE(q.has_value()) << q.error().display();
        EXPECT_EQ(manager.connection_pool()->idle_count(), 1u);
    }
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(manager.list_queues(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
    auto queue = manager.get_queue(a);
    ASSERT_TRUE(queue);
    auto producer = queue->create_producer().value();
    auto consumer = queue->create_consumer("mgr").value();
    auto m = text_message("through the manager");
    ASSERT_TRUE(producer->send(m).has_value());
    auto got = consumer->receive();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id, m.id);
    consumer.reset();
    EXPECT_TRUE(manager.delete_queue(a).has_value());
    EXPECT_TRUE(manager.delete_queue(b).has_value());
}

TEST(RabbitMQBackendTest, ManagerWithAnUnreachableBrokerKeepsItsRegistry) {
    ZELKQueueConfig config;
    config.backend_type = ZELKQueueBackendType::RabbitMQ;
    config.connection_string = "amqp://zelk:s3cret@127.0.0.1:" + std::to_string(free_loopback_port()) + "/";
    ZELKQueueManager manager(config);
    auto q = manager.create_queue("zelk-unreachable");
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().display().starts_with("RabbitMQ error: ")) << q.error().display();
    EXPECT_EQ(q.error().display().find("s3cret"), std::string::npos);
    EXPECT_TRUE(manager.list_queues().empty());
    EXPECT_EQ(manager.connection_pool()->idle_count(), 0u);
}

TEST(RabbitMQBackendTest, ARefusedLoginShowsNoPassword) {
    auto s = svc::server("rabbitmq");
    ASSERT_TRUE(s) << s.error();
    auto q = ZELKRabbitMQQueue::create("zelk-refused", "amqp://" + s->user + ":wrong-s3cret@" + s->host + ":" +
                                                           std::to_string(s->port) + "/%2f");
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().display().starts_with("RabbitMQ error: 403 ACCESS_REFUSED")) << q.error().display();
    EXPECT_EQ(q.error().display().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace zelk::testing
