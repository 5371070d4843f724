// The Kafka queue against librdkafka's mock cluster (no broker, no service),
// and its topic administration against a fake.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>

#include "core/diagnostics.hpp"
#include "kafka_mock.hpp"
#include "queue/backends/kafka_backend.hpp"
#include "queue/manager.hpp"
#include "queue_conformance.hpp"

namespace zelk::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Tests below tell messages apart by id alone, so they rely on each created message having an id
// of its own.
ZELKQueueMessage text_message(std::string_view text) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A failed open is recorded as a test failure and returned as null, so callers assert on the
// pointer before using it. The streamed error() is evaluated only when the expectation fails, so
// it is not touched on success.
std::shared_ptr<ZELKKafkaQueue> open_queue(const std::string& topic, const ZELKKafkaQueue::AdminFactory& admin = {}) {
    auto q = ZELKKafkaQueue::create(topic, mock_bootstraps(), admin);
    EXPECT_TRUE(q.has_value()) << q.error().display();
    return q ? *q : nullptr;
}

// A record sent moments ago: the consumer may need another poll for it.
std::optional<ZELKQueueMessage> receive_sent(ZELKQueueConsumer& c) {
    // An empty receive leads to another try, while an error fails the test and ends the search.
    // With an empty receive taking about 5 s, three empty ones take about 15 s before the caller
    // gets nullopt.
    for (int i = 0; i < 3; ++i) {
        auto r = c.receive();
        EXPECT_TRUE(r.has_value()) << r.error().display();
        if (!r) return std::nullopt;
        if (*r) return std::move(*r);
    }
    return std::nullopt;
}

// A plain client of the test's own on the mock cluster.
struct RawClient {
    rd_kafka_t* rk = nullptr;
    // An empty group leaves group.id unset, which is enough for producing and for watermark
    // queries. A successful rd_kafka_new takes over conf, so it is not destroyed here.
    RawClient(rd_kafka_type_t type, const std::string& group = {}) {
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        char errstr[256];
        rd_kafka_conf_set(conf, "bootstrap.servers", mock_bootstraps().c_str(), errstr, sizeof errstr);
        if (!group.empty()) rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr);
        rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
        EXPECT_NE(rk, nullptr) << errstr;
    }
    ~RawClient() {
        if (rk) {
            // A producer waits here up to 10 s for its deliveries, so records produced inside a
            // scope are with the broker when the scope ends. On a consumer the flush returns an
            // error at once, which is ignored.
            rd_kafka_flush(rk, 10000);
            rd_kafka_destroy(rk);
        }
    }
    // The high watermark is the offset the next record will get. For a partition that started
    // empty and holds plain records, it is therefore the number of records written.
    std::int64_t high_watermark(const std::string& topic, int partition) {
        std::int64_t lo = 0, hi = 0;
        EXPECT_EQ(rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &lo, &hi, 5000),
                  RD_KAFKA_RESP_ERR_NO_ERROR);
        return hi;
    }
};

// ---------------------------------------------------------------------------
// Conformance

class KafkaFixture : public QueueFixture {
public:
    // The topic is remembered because queue_name and expect_drained need the one that belongs to
    // the queue made last.
    std::shared_ptr<ZELKQueue> make_queue() override {
        topic_ = mock_topic("conformance");
        return open_queue(topic_);
    }
    std::string queue_name() const override { return topic_; }
    std::optional<ZELKQueueMessage> receive_sent(ZELKQueueConsumer& consumer) override {
        // The qualifier is needed: the member hides the free function of the same name, and a
        // plain call would call this method again. Inside this namespace, testing means
        // zelk::testing and not GoogleTest.
        return testing::receive_sent(consumer);
    }
    // An empty receive waits 5 s here; instead, everything the topic holds
    // must be committed for the queue's group.
    void expect_drained(ZELKQueue&, ZELKQueueConsumer&) override {
        // Never subscribed, this client just reads the group's offsets. The group name has to
        // match the one the queue derives from its topic, or the query would look at a group that
        // never committed.
        RawClient group(RD_KAFKA_CONSUMER, "zelk.queue." + topic_);
        rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(parts, topic_.c_str(), 0);
        ASSERT_EQ(rd_kafka_committed(group.rk, parts, 5000), RD_KAFKA_RESP_ERR_NO_ERROR);
        std::int64_t committed = parts->elems[0].offset;
        rd_kafka_topic_partition_list_destroy(parts);
        // A committed offset is the next one to read. After acknowledging the records at offsets 0
        // and 1 it is 2, equal to the watermark. A group without a commit reports a negative
        // marker, so an unacknowledged topic does not pass as drained.
        EXPECT_EQ(committed, group.high_watermark(topic_, 0));
    }

private:
    std::string topic_;
};

// The parameter carries a factory instead of a fixture, so a fixture with its own topic can be
// made for a test when it runs.
INSTANTIATE_TEST_SUITE_P(Kafka, QueueConformance,
                         ::testing::Values(QueueBackendParam{"kafka", [] { return std::make_unique<KafkaFixture>(); }}),
                         QueueConformance::param_name);

// ---------------------------------------------------------------------------
// Topic administration through a fake

struct FakeAdmin : KafkaTopicAdmin {
    // Each call is noted before its failure is looked up, so a refused operation shows in the list
    // too and the tests can see where a sequence stopped.
    std::vector<std::string> calls;
    bool listed = true;
    std::uint32_t partitions = 1;
    // An error set here is returned on every later call of that operation until it is cleared;
    // tests set them after opening a queue to fail a later step.
    std::optional<ZELKError> fail_listed, fail_partitions, fail_create, fail_delete;

    Result<bool> topic_listed(const std::string&) override {
        calls.push_back("listed");
        if (fail_listed) return Unexpected(*fail_listed);
        return listed;
    }
    Result<std::uint32_t> partition_count(const std::string&) override {
        calls.push_back("partitions");
        if (fail_partitions) return Unexpected(*fail_partitions);
        return partitions;
    }
    Result<void> create_topic(const std::string&) override {
        calls.push_back("create");
        if (fail_create) return Unexpected(*fail_create);
        // A created topic is listed from now on, as a later lookup would expect.
        listed = true;
        return {};
    }
    // Leaves listed as it was, so the lookup that follows a purge still finds the topic and no
    // create appears in the recorded calls.
    Result<void> delete_topic(const std::string&) override {
        calls.push_back("delete");
        if (fail_delete) return Unexpected(*fail_delete);
        return {};
    }
    void settle() override { calls.push_back("settle"); }
};

// The factory ignores the real clients and hands out the caller's own fake. Since both share it, a
// test can read the calls and change the answers while the queue is in use.
ZELKKafkaQueue::AdminFactory use(const std::shared_ptr<FakeAdmin>& fake) {
    return [fake](const kafka::Clients&) { return fake; };
}

// The single lookup is the whole sequence: opening a queue neither waits for a listed topic nor
// asks for its partitions.
TEST(KafkaQueue, AnExistingTopicIsNeitherCreatedNorAwaited) {
    auto fake = std::make_shared<FakeAdmin>();
    ASSERT_NE(open_queue(mock_topic("present"), use(fake)), nullptr);
    EXPECT_EQ(fake->calls, std::vector<std::string>{"listed"});
}

// The wait comes after a successful creation. When creation is refused, the open fails with the
// error passed on unchanged and there is no wait.
TEST(KafkaQueue, AnAbsentTopicIsCreatedThenAwaited) {
    auto fake = std::make_shared<FakeAdmin>();
    fake->listed = false;
    ASSERT_NE(open_queue(mock_topic("absent"), use(fake)), nullptr);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"listed", "create", "settle"}));

    auto failing = std::make_shared<FakeAdmin>();
    failing->listed = false;
    failing->fail_create = ZELKError::queue("Failed to create Kafka topic: Admin operation error: x");
    auto r = ZELKKafkaQueue::create(mock_topic("refused"), mock_bootstraps(), use(failing));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Queue error: Failed to create Kafka topic: Admin operation error: x");
    EXPECT_EQ(failing->calls, (std::vector<std::string>{"listed", "create"}));
}

TEST(KafkaQueue, PurgeAndDeleteAreDeleteWaitEnsure) {
    auto fake = std::make_shared<FakeAdmin>();
    auto q = open_queue(mock_topic("purge"), use(fake));
    ASSERT_NE(q, nullptr);
    // Drops the lookup made while opening, so the list below holds the calls of purge and
    // delete_queue alone.
    fake->calls.clear();
    ASSERT_TRUE(q->purge().has_value());
    ASSERT_TRUE(q->delete_queue().has_value());
    // Both operations run the same three calls, three entries each. The last is the lookup that
    // would create the topic again if it were missing; the fake still lists it, so no create
    // follows.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"delete", "settle", "listed", "delete", "settle", "listed"}));
    fake->fail_delete = ZELKError::queue("Failed to purge Kafka topic: Admin operation error: y");
    fake->calls.clear();
    auto r = q->purge();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Queue error: Failed to purge Kafka topic: Admin operation error: y");
    // A refused delete ends the purge at once, with neither a wait nor a new lookup.
    EXPECT_EQ(fake->calls, std::vector<std::string>{"delete"});
}

TEST(KafkaQueue, NoPartitionsInTheMetadataStillAssignsPartitionZero) {
    auto fake = std::make_shared<FakeAdmin>();
    // The fake claims no partitions while the records go through the mock's real topic. A consumer
    // that took the 0 literally would have nothing assigned and would never see the message.
    fake->partitions = 0;
    auto q = open_queue(mock_topic("zero"), use(fake));
    ASSERT_NE(q, nullptr);
    auto consumer = q->create_consumer("g").value();
    auto producer = q->create_producer().value();
    auto m = text_message("on partition 0");
    ASSERT_TRUE(producer->send(m).has_value());
    auto got = receive_sent(*consumer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, m.id);
}

TEST(KafkaQueue, StatisticsNameTheTopicAndPassMetadataErrors) {
    auto fake = std::make_shared<FakeAdmin>();
    std::string topic = mock_topic("stats");
    auto q = open_queue(topic, use(fake));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->get_stats().value(), (ZELKQueueStats{topic, 0, 0, 0, 1, 1}));
    // Set after the statistics above succeeded, so the same queue now fails. Creating a consumer
    // fails with the same text, which shows that it asks for the partition count as well.
    fake->fail_partitions = ZELKError::queue("Failed to get Kafka metadata: Meta data fetch error: z");
    EXPECT_EQ(q->get_stats().error().display(), "Queue error: Failed to get Kafka metadata: Meta data fetch error: z");
    EXPECT_EQ(q->create_consumer("g").error().display(),
              "Queue error: Failed to get Kafka metadata: Meta data fetch error: z");
}

TEST(KafkaTopicAdmin, PerTopicResults) {
    using Results = std::vector<std::pair<std::string, rd_kafka_resp_err_t>>;
    // A case passes when there are no results, or when the topic reports no error or the tolerated
    // code. Any other code must give the operation's name, the code's name and its description.
    struct Case {
        // What is tolerated depends on the operation: TOPIC_ALREADY_EXISTS is success in the third
        // case but an error in the last, where only an unknown topic is accepted.
        rd_kafka_resp_err_t tolerated;
        Results results;
        std::string error;  // empty: success
    } cases[] = {
        {RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, {}, ""},
        {RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, {{"t", RD_KAFKA_RESP_ERR_NO_ERROR}}, ""},
        {RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, {{"t", RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS}}, ""},
        {RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS, {{"t", RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION}},
         "Queue error: op: Admin operation error: TOPIC_EXCEPTION (Broker: Invalid topic)"},
        {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, {{"t", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART}}, ""},
        {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, {{"t", RD_KAFKA_RESP_ERR_TOPIC_DELETION_DISABLED}},
         "Queue error: op: Admin operation error: TOPIC_DELETION_DISABLED (Broker: Topic deletion is disabled)"},
        {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, {{"t", RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS}},
         "Queue error: op: Admin operation error: TOPIC_ALREADY_EXISTS (Broker: Topic already exists)"},
    };
    for (const auto& c : cases) {
        auto r = check_topic_results("op", c.tolerated, c.results);
        // An empty text stands for success because an expected failure here has a message. The
        // texts are compared in full, so a change in wording fails the case.
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// The real administration against the mock, whose CreateTopics and
// DeleteTopics never answer: both failures surface with their texts.
TEST(KafkaTopicAdmin, RealRequestsAgainstTheMock) {
    auto clients = kafka::create_clients("admin-probe", mock_bootstraps());
    ASSERT_TRUE(clients.has_value()) << clients.error().display();
    // The 2 s limit bounds each request. The create and the delete below both run into it, so a
    // longer limit would lengthen the test directly.
    RdKafkaTopicAdmin admin(*clients, milliseconds(2000));
    std::string three = mock_topic("three", 3);
    EXPECT_EQ(admin.topic_listed(three).value(), true);
    // Asking about a topic nobody made must answer false without an error, since opening a queue
    // relies on that answer to decide on creation.
    EXPECT_EQ(admin.topic_listed("zelk-test-never-made").value(), false);
    EXPECT_EQ(admin.partition_count(three).value(), 3u);
    auto created = admin.create_topic("zelk-test-created");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(),
              "Queue error: Failed to create Kafka topic: Admin operation error: _TIMED_OUT (Local: Timed out)");
    // This topic was listed above, so the failure comes from the unanswered request and not from a
    // missing topic.
    auto deleted = admin.delete_topic(three);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().display(),
              "Queue error: Failed to purge Kafka topic: Admin operation error: _TIMED_OUT (Local: Timed out)");
}

// ---------------------------------------------------------------------------
// Against the mock

TEST(KafkaQueue, RoundTripKeepsIdAndPayload) {
    clock::FakeClock fake;
    auto q = open_queue(mock_topic("roundtrip"));
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    auto consumer = q->create_consumer("g").value();
    ZELKQueueMessage m = text_message("payload");
    // These three fields get values that differ from what a received message carries, so the
    // checks below prove that they do not travel: headers come back empty, retry_count as 0 and
    // max_retries as 3.
    m.headers = {{"not", "sent"}};
    m.retry_count = 7;
    m.max_retries = 9;
    ASSERT_TRUE(producer->send(m).has_value());
    auto got = receive_sent(*consumer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, m.id);
    EXPECT_EQ(got->payload, m.payload);
    EXPECT_TRUE(got->headers.empty());
    EXPECT_EQ(got->retry_count, 0u);
    EXPECT_EQ(got->max_retries, 3u);
    // librdkafka stamps the record with the real time, not the fake clock's.
    EXPECT_GT(got->timestamp.secs, 1'700'000'000 + 10'000'000);
}

TEST(KafkaQueue, RecordsFromOtherProducersMapAsTheTableSays) {
    std::string topic = mock_topic("foreign");
    auto q = open_queue(topic);
    ASSERT_NE(q, nullptr);
    auto consumer = q->create_consumer("g").value();
    {
        // The inner scope matters: leaving it destroys the raw producer, which flushes, so both
        // records are delivered before the first receive.
        RawClient raw(RD_KAFKA_PRODUCER);
        rd_kafka_headers_t* h = rd_kafka_headers_new(4);
        // Covers three header rules: a null value drops the header, a repeated name keeps its last
        // value, and a byte that is not UTF-8 becomes U+FFFD, which is EF BF BD in the expected
        // map.
        rd_kafka_header_add(h, "none", -1, nullptr, 0);
        rd_kafka_header_add(h, "rep", -1, "1", 1);
        rd_kafka_header_add(h, "rep", -1, "2", 1);
        rd_kafka_header_add(h, "bad", -1, "\xfe", 1);
        // Sent without a key, so the id comes back empty. The time 1'500 ms splits into 1 s and
        // 500'000'000 ns. A successful producev takes over the headers, so they are not freed
        // here.
        ASSERT_EQ(rd_kafka_producev(raw.rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_VALUE(const_cast<char*>("v1"), 2),
                                    RD_KAFKA_V_HEADERS(h), RD_KAFKA_V_TIMESTAMP(1'500), RD_KAFKA_V_END),
                  RD_KAFKA_RESP_ERR_NO_ERROR);
        // No value gives an empty payload. The key is split into two literals because the compiler
        // would otherwise read the b as a further hex digit of the escape.
        ASSERT_EQ(rd_kafka_producev(raw.rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY("a\xff" "b", 3),
                                    RD_KAFKA_V_TIMESTAMP(1'700'000'000'123), RD_KAFKA_V_END),
                  RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    auto first = receive_sent(*consumer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "");
    EXPECT_EQ(first->payload, (std::vector<std::uint8_t>{'v', '1'}));
    EXPECT_EQ(first->headers, (std::map<std::string, std::string>{{"rep", "2"}, {"bad", "\xef\xbf\xbd"}}));
    EXPECT_EQ(first->timestamp, (QueueTimestamp{1, 500'000'000}));
    auto second = receive_sent(*consumer);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, "a\xef\xbf\xbd" "b");
    EXPECT_TRUE(second->payload.empty());
    EXPECT_TRUE(second->headers.empty());
    EXPECT_EQ(second->timestamp, (QueueTimestamp{1'700'000'000, 123'000'000}));

    // The mock stamps every record: the rules for none and -1 directly.
    kafka::RecordView bare;
    EXPECT_EQ(kafka::record_to_message(bare).timestamp, QueueTimestamp{});
    // Kafka's marker for a record without a timestamp, which maps to the default timestamp and not
    // to 1 ms before the epoch.
    bare.timestamp_ms = -1;
    EXPECT_EQ(kafka::record_to_message(bare).timestamp, QueueTimestamp{});
    // Seconds round down so that the nanoseconds stay positive: -1500 ms is -2 s plus 500'000'000
    // ns.
    bare.timestamp_ms = -1500;
    EXPECT_EQ(kafka::record_to_message(bare).timestamp, (QueueTimestamp{-2, 500'000'000}));
}

TEST(KafkaQueue, EveryRecordOfAThreePartitionTopicArrivesOnce) {
    auto q = open_queue(mock_topic("three", 3));
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    auto consumer = q->create_consumer("g").value();
    std::set<std::string> sent;
    std::vector<ZELKQueueMessage> batch;
    for (int i = 0; i < 30; ++i) {
        batch.push_back(text_message(std::to_string(i)));
        // Ids are collected as a set because records from different partitions may arrive in
        // another order than they were sent.
        sent.insert(batch.back().id);
    }
    ASSERT_TRUE(producer->send_batch(batch).has_value());
    std::multiset<std::string> got;
    for (int i = 0; i < 30; ++i) {
        auto m = receive_sent(*consumer);
        ASSERT_TRUE(m.has_value()) << i;
        got.insert(m->id);
    }
    EXPECT_EQ(got.size(), 30u);
    // Exactly 30 receives are made for 30 distinct ids, so a duplicate would take the place of
    // another record and leave the sets unequal.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
}

TEST(KafkaQueue, PausedReceivesNothingAtOnceAndAnEmptyReceiveWaitsFiveSeconds) {
    auto q = open_queue(mock_topic("pause"));
    ASSERT_NE(q, nullptr);
    auto consumer = q->create_consumer("g").value();
    auto producer = q->create_producer().value();
    ASSERT_TRUE(producer->send(text_message("waiting")).has_value());
    ASSERT_TRUE(consumer->pause().has_value());
    auto t0 = steady_clock::now();
    // The record is already in the topic, so an empty result shows that pausing holds it back. The
    // 500 ms bound tells this immediate return from an ordinary wait of 5 s.
    EXPECT_FALSE(consumer->receive().value().has_value());
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
    ASSERT_TRUE(consumer->resume().has_value());
    ASSERT_TRUE(receive_sent(*consumer).has_value());  // fetched meanwhile, now taken
    // The topic's one record has been taken, so this receive runs its full wait. The window of 4.5
    // to 8 s leaves room for timer slack and a slow machine.
    t0 = steady_clock::now();
    EXPECT_FALSE(consumer->receive().value().has_value());
    auto waited = steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(4500));
    EXPECT_LT(waited, milliseconds(8000));
}

TEST(KafkaQueue, AckMultiAfterReceiveMultiSucceeds) {
    auto q = open_queue(mock_topic("ackmulti"));
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    auto consumer = q->create_consumer("g").value();
    std::vector<ZELKQueueMessage> batch = {text_message("1"), text_message("2"), text_message("3")};
    ASSERT_TRUE(producer->send_batch(batch).has_value());
    ASSERT_TRUE(receive_sent(*consumer).has_value());  // the first arrival, then the rest in one go
    auto rest = consumer->receive_multi(2);
    ASSERT_TRUE(rest.has_value());
    // The first arrival is entered as batch[0] without a look at its id. If another record had
    // come first, batch[0] would be among the rest and the comparison below would fail.
    std::vector<std::string> ids = {batch[0].id};
    for (const auto& m : *rest) {
        ASSERT_TRUE(m.has_value());
        ids.push_back(m->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{batch[0].id, batch[1].id, batch[2].id}));
    // The first commit covers all three; the later ones have nothing new.
    auto r = consumer->ack_multi(ids);
    EXPECT_TRUE(r.has_value()) << r.error().display();
}

// The first queue acknowledges a and leaves b, then goes out of scope with its consumer. The
// commit is thus at offset 1 when the second queue opens.
TEST(KafkaQueue, ASecondQueueOfTheSameNameResumesAfterTheCommit) {
    std::string topic = mock_topic("resume");
    std::vector<ZELKQueueMessage> sent = {text_message("a"), text_message("b")};
    {
        auto first = open_queue(topic);
        ASSERT_NE(first, nullptr);
        auto producer = first->create_producer().value();
        auto consumer = first->create_consumer("g").value();
        ASSERT_TRUE(producer->send_batch(sent).has_value());
        auto m = receive_sent(*consumer);
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->id, sent[0].id);
        ASSERT_TRUE(consumer->ack(m->id).has_value());
    }
    auto second = open_queue(topic);
    ASSERT_NE(second, nullptr);
    // A different group argument still resumes at b, so the position belongs to a group derived
    // from the queue's name and not to this text.
    auto consumer = second->create_consumer("other group text").value();
    auto m = receive_sent(*consumer);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, sent[1].id);
}

TEST(KafkaQueue, SendBatchStopsAtTheFirstFailedDelivery) {
    std::string topic = mock_topic("batchfail");
    auto q = open_queue(topic);
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    // The first produce request goes through, the second is refused for good.
    rd_kafka_mock_push_request_errors(mock_cluster(), 0 /* Produce */, 2, RD_KAFKA_RESP_ERR_NO_ERROR,
                                      RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
    // The batch is delivered one message at a time: 1 is stored, 2 is refused with an error that
    // is not retried, and 3 is never sent.
    auto r = producer->send_batch({text_message("1"), text_message("2"), text_message("3")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Queue error: Failed to send message to Kafka: Message production error: MSG_SIZE_TOO_LARGE (Broker: "
              "Message size too large)");
    RawClient raw(RD_KAFKA_PRODUCER);
    // One record proves that the batch stopped. Had it gone on after the failure, message 3 would
    // have raised the watermark to 2.
    EXPECT_EQ(raw.high_watermark(topic, 0), 1);
}

TEST(KafkaQueue, NackProducesTheRecordAgainAndLogs) {
    // Set up before the queue opens, so that it also captures the configuration warning logged
    // while the clients are made.
    diag::CaptureSink sink;
    std::string topic = mock_topic("nack");
    auto q = open_queue(topic);
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    auto consumer = q->create_consumer("g").value();
    auto m = text_message("again");
    ASSERT_TRUE(producer->send(m).has_value());
    // The record has to be received first, because the nack below can produce again just what this
    // consumer has taken.
    ASSERT_TRUE(receive_sent(*consumer).has_value());
    ASSERT_TRUE(consumer->nack(m.id).has_value());
    ASSERT_TRUE(consumer->nack("unknown").has_value());  // only logged
    auto again = receive_sent(*consumer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id, m.id);
    EXPECT_EQ(again->payload, m.payload);
    RawClient raw(RD_KAFKA_PRODUCER);
    // One record from the send and one from the nack. The nack of the unknown id added nothing, or
    // this would be 3.
    EXPECT_EQ(raw.high_watermark(topic, 0), 2);

    std::vector<std::string> infos;
    bool confwarn = false;
    for (const auto& e : sink.entries()) {
        // Other parts of the program may log into the same sink, so entries for other targets are
        // passed over.
        if (e.target != kafka::kTarget) continue;
        if (e.level == diag::Level::Info && e.message.starts_with("Message negatively")) infos.push_back(e.message);
        // The consumer is given producer properties: librdkafka warns, here and not on stderr.
        if (e.level == diag::Level::Warn && e.message.find("CONFWARN") != std::string::npos) confwarn = true;
    }
    // Both nacks leave the same message, in call order, so the log alone does not tell whether a
    // record was produced again.
    EXPECT_EQ(infos, (std::vector<std::string>{"Message negatively acknowledged: " + m.id,
                                               "Message negatively acknowledged: unknown"}));
    EXPECT_TRUE(confwarn);
}

TEST(KafkaQueue, TheManagerBuildsOnTheBrokerListWithTheNameAsTopic) {
    ZELKQueueConfig config;
    config.backend_type = ZELKQueueBackendType::Kafka;
    config.connection_string = mock_bootstraps();
    ZELKQueueManager manager(config);
    std::string topic = mock_topic("managed");
    auto q = manager.create_queue(topic);
    ASSERT_TRUE(q.has_value()) << q.error().display();
    // The manager returns the general queue type, so the cast is what proves that the
    // configuration chose the Kafka backend.
    auto* kafka_queue = dynamic_cast<ZELKKafkaQueue*>(q->get());
    ASSERT_NE(kafka_queue, nullptr);
    EXPECT_EQ(kafka_queue->topic(), topic);
    // The Kafka queue is built from the broker list, and creating it leaves no idle connection in
    // the manager's pool.
    EXPECT_EQ(manager.connection_pool()->idle_count(), 0u);
}

// The broker taken down and brought up again: a send during the outage waits
// for its delivery and either fails or is delivered once; it never reports
// success for a record the topic does not then hold. Sends before and after
// arrive once each.
TEST(KafkaQueue, ASendWhileTheBrokerIsDownFailsOrIsDeliveredOnce) {
    std::string topic = mock_topic("brokerdown");
    auto q = open_queue(topic);
    ASSERT_NE(q, nullptr);
    auto producer = q->create_producer().value();
    auto consumer = q->create_consumer("g").value();
    auto before = text_message("before");
    ASSERT_TRUE(producer->send(before).has_value());

    ASSERT_EQ(rd_kafka_mock_broker_set_down(mock_cluster(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    auto during = text_message("during");
    // The send blocks until its delivery is settled, so it needs a thread of its own while this
    // one brings the broker back. The future is declared after producer and during, so on an early
    // return its destructor waits for the task before they are destroyed.
    auto sent = std::async(std::launch::async, [&] { return producer->send(during); });
    // No broker to take it: the send waits for its delivery (or fails).
    const bool ended_early = sent.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
    ASSERT_EQ(rd_kafka_mock_broker_set_up(mock_cluster(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    // The client reconnects after its back-off (at most a few seconds here);
    // message.timeout.ms bounds the send in any case.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "a send outlived its time-out";
    auto during_result = sent.get();
    // With the broker down nothing can be stored, so a send that finished in that time must have
    // failed.
    if (ended_early) EXPECT_FALSE(during_result.has_value()) << "a send was reported as done while the broker was down";

    auto after = text_message("after");
    ASSERT_TRUE(producer->send(after).has_value());

    // Everything the topic holds, read until the record sent last.
    std::map<std::string, int> seen;
    // Reading stops at the record sent last, which comes after the others in the topic. The limit
    // of ten receives keeps a lost record from hanging the test; an empty receive counts as one of
    // them.
    for (int i = 0; i < 10 && !seen.contains(after.id); ++i) {
        auto r = consumer->receive();
        ASSERT_TRUE(r.has_value()) << r.error().display();
        if (*r) ++seen[(*r)->id];
    }
    EXPECT_EQ(seen[before.id], 1);
    EXPECT_EQ(seen[after.id], 1);
    // A failed send may still have been stored, for instance when the answer was lost, so 0 or 1
    // copies are accepted. A send reported as done must be there exactly once.
    if (during_result.has_value())
        EXPECT_EQ(seen[during.id], 1) << "a send reported as done, but the record is not there once";
    else
        EXPECT_LE(seen[during.id], 1) << during_result.error().display();
    RawClient raw(RD_KAFKA_PRODUCER);
    // Compares what was read with what is stored. A successful send means 3 records; after a
    // failed one it is 2 if the record is absent and 3 if it was seen, so a stored copy that the
    // consumer missed shows up here.
    EXPECT_EQ(raw.high_watermark(topic, 0), during_result.has_value() ? 3 : 2 + seen[during.id]);
}

}  // namespace
}  // namespace zelk::testing
