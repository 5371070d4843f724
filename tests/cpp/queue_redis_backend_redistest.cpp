// The Redis list queue against the redis-server of scripts/services: the
// conformance suite, then what is particular to Redis. Each test works in a
// database of its own under queue names of its own, and removes its keys.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/diagnostics.hpp"
#include "queue/backends/redis_backend.hpp"
#include "queue/message_json.hpp"
#include "queue_conformance.hpp"
#include "redis_test_db.hpp"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;
using redis::Reply;

// The diagnostics target that the queue's log lines carry. The tests pass it to the capture sink
// to pick out the queue's own messages, so it has to match the backend's target exactly.
constexpr std::string_view kTarget = "zelk::queue::backends::redis_backend";

// Goes through create(), so two messages with the same text still get different ids. The tests
// tell messages apart by id, not by payload.
ZELKQueueMessage text_message(std::string_view text) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Gives the exact text expected on the list. Comparing whole strings catches a change in any
// field, not just in the one a test is about. value() throws if the message cannot be written, so
// use it with writable messages only.
std::string json_of(const ZELKQueueMessage& m) { return message_to_json(m).value(); }

// The nack waits, recorded instead of slept.
struct RecordedWaits {
    // Held by shared pointer because the sleep callback keeps a reference too: the queue writes to
    // the same vector the test reads and clears. Nothing locks it, so use it where nacks run on
    // the test's own thread.
    std::shared_ptr<std::vector<std::int64_t>> waits = std::make_shared<std::vector<std::int64_t>>();
    RedisQueueOptions options() const {
        RedisQueueOptions o;
        // Takes its own copy of the pointer, so the vector lives as long as any queue holding
        // these options. It returns at once, which lets a 4000 ms delay be checked without waiting
        // for it.
        o.sleep = [w = waits](std::chrono::milliseconds d) { w->push_back(d.count()); };
        return o;
    }
};

// A queue's four keys, removed at the end.
void remove_keys(RedisTestDb& db, const std::string& name) {
    // Cleanup runs even when the database could not be opened, and the name may still be empty
    // then, so there is nothing to delete.
    if (!db.ready()) return;
    db.cmd({"DEL", name, ZELKRedisQueue::meta_key(name), ZELKRedisQueue::dlq_key(name),
            ZELKRedisQueue::dlq_messages_key(name)});
}

// Adapts the Redis queue to the shared suite. The database, the name and the recorded waits belong
// to the fixture, so queues made by one fixture share a list and a wait log, while another fixture
// gets a fresh name.
class RedisFixture : public QueueFixture {
public:
    RedisFixture() : name_(services::unique_name("zelk_q")) { db_.open(); }

    std::shared_ptr<ZELKQueue> make_queue() override {
        // A null queue reports that the database is not usable. Returning here also keeps
        // parse_url(...).value() from running on a URL that was never set up.
        if (!db_.ready()) return nullptr;
        return ZELKRedisQueue::new_with_client(name_, redis::parse_url(db_.url()).value(), waits_.options());
    }
    std::string queue_name() const override { return name_; }
    void cleanup() override { remove_keys(db_, name_); }
    // An empty receive waits 5 s: look at the list instead.
    void expect_drained(ZELKQueue& queue, ZELKQueueConsumer&) override {
        // The length alone decides, so the consumer is not used. This proves the list is empty,
        // not that the consumer has settled what it received.
        auto stats = queue.get_stats();
        ASSERT_TRUE(stats.has_value()) << stats.error().display();
        EXPECT_EQ(stats->message_count, 0u);
    }

private:
    RedisTestDb db_;
    std::string name_;
    RecordedWaits waits_;
};

// The suite takes a factory rather than an object, so every test builds its own fixture, with its
// own database handle and queue name.
INSTANTIATE_TEST_SUITE_P(Redis, QueueConformance,
                         ::testing::Values(QueueBackendParam{"redis", [] { return std::make_unique<RedisFixture>(); }}),
                         QueueConformance::param_name);

class RedisQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A write to a closed socket must not end the process.
        ::signal(SIGPIPE, SIG_DFL);
        db_.open();
        // A fatal failure in open() returns to here without stopping SetUp, so it must be checked
        // before the URL is used. The test body is then skipped, but TearDown still runs with an
        // empty name.
        if (HasFatalFailure()) return;
        name_ = services::unique_name("zelk_q");
        queue_ = make_queue(waits_.options());
    }
    void TearDown() override { remove_keys(db_, name_); }

    // An empty name means the test's own queue. Calling this twice gives two queue objects over
    // the same Redis list, which lets a test mix options on one queue.
    std::shared_ptr<ZELKRedisQueue> make_queue(RedisQueueOptions options, const std::string& name = {}) {
        return ZELKRedisQueue::new_with_client(name.empty() ? name_ : name, redis::parse_url(db_.url()).value(),
                                               std::move(options));
    }
    std::unique_ptr<ZELKQueueProducer> producer() {
        auto p = queue_->create_producer();
        // The streamed error() is evaluated only when the expectation fails, so it is not touched
        // on success. The failure is not fatal: the caller gets null and has to assert on it
        // before use.
        EXPECT_TRUE(p.has_value()) << p.error().display();
        return p ? std::move(*p) : nullptr;
    }
    std::unique_ptr<ZELKQueueConsumer> consumer(ZELKQueue* queue = nullptr) {
        // Without an argument the consumer comes from the test's queue with recorded waits. Pass
        // another queue to get a consumer that follows that queue's options.
        auto c = (queue ? queue : queue_.get())->create_consumer("group");
        EXPECT_TRUE(c.has_value()) << c.error().display();
        return c ? std::move(*c) : nullptr;
    }
    std::vector<std::string> list(const std::string& key) {
        std::vector<std::string> out;
        // The range 0 to -1 is the whole list from head to tail, that is, oldest message first. A
        // missing key gives an empty list, so callers cannot tell an absent key from an empty one.
        for (auto& e : db_.cmd({"LRANGE", key, "0", "-1"}).elements) out.push_back(e.str);
        return out;
    }
    std::string meta_count() {
        // Read over the test's own connection, so it works while the consumer's connection is
        // busy. A missing field becomes "(none)", which keeps it distinct from a field holding an
        // empty string.
        Reply r = db_.cmd({"HGET", ZELKRedisQueue::meta_key(name_), "retry_count"});
        return r.type == Reply::Type::Nil ? "(none)" : r.str;
    }
    // The other client on the database, when exactly one is there (a
    // connection an earlier holder of this database closed can linger in
    // the server's list for a moment, so wait for it to go).
    std::string only_client() {
        auto clients = db_.other_clients_when(1);
        EXPECT_EQ(clients.size(), 1u);
        return clients.empty() ? std::string() : clients[0];
    }

    RedisTestDb db_;
    std::string name_;
    RecordedWaits waits_;
    std::shared_ptr<ZELKRedisQueue> queue_;
};

// Follows one message through its whole life: three refusals put it back with a growing count and
// a doubling delay, the fourth moves it to the dead letters. Lists, hashes and log lines are all
// checked against that path.
TEST_F(RedisQueueTest, ListHoldsTheWritersJsonAndFourRefusalsDeadLetter) {
    // Has to exist before the first nack, since the full sequence of log lines is compared at the
    // end.
    diag::CaptureSink capture;
    auto p = producer();
    auto c = consumer();
    ASSERT_TRUE(p && c);
    const auto m = text_message("hello");
    ASSERT_TRUE(p->send(m).has_value());
    EXPECT_EQ(list(name_), std::vector<std::string>{json_of(m)});

    // Each refusal after receiving: the wait, the count, what comes back.
    struct Step {
        std::optional<std::int64_t> wait;
        std::string count;
        std::uint32_t retry_count_back;  // of the message put back
    };
    // The delay is 1000 ms doubled for each earlier refusal: counts 0, 1 and 2 give 1000, 2000 and
    // 4000. At count 3 the limit is reached, so there is no wait and the count is removed.
    const Step steps[] = {{1000, "1", 1}, {2000, "2", 2}, {4000, "3", 3}, {std::nullopt, "(none)", 0}};
    std::string last_received_json;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        auto got = c->receive();
        ASSERT_TRUE(got.has_value() && got->has_value()) << "step " << i;
        EXPECT_EQ((*got)->id, m.id);
        // The count travels inside the message: what the nack of step i - 1 wrote is what this
        // receive reads, so step 0 sees 0 and step 3 sees 3.
        EXPECT_EQ((*got)->retry_count, i);
        // Kept from every round because the dead letter stores the last received text, with
        // retry_count 3, and not the text first sent.
        last_received_json = json_of(**got);
        // Clears the shared vector, so the comparison below sees the wait of this step alone.
        waits_.waits->clear();
        ASSERT_TRUE(c->nack(m.id).has_value()) << "step " << i;
        EXPECT_EQ(meta_count(), s.count) << "step " << i;
        if (s.wait) {
            EXPECT_EQ(*waits_.waits, std::vector<std::int64_t>{*s.wait}) << "step " << i;
            // Starts from the original and changes the count only. Comparing the full JSON shows
            // that id, payload and timestamp survive the round trip unchanged.
            auto back = m;
            back.retry_count = s.retry_count_back;
            EXPECT_EQ(list(name_), std::vector<std::string>{json_of(back)}) << "step " << i;
            EXPECT_TRUE(list(ZELKRedisQueue::dlq_key(name_)).empty());
        } else {
            EXPECT_TRUE(waits_.waits->empty());
            EXPECT_TRUE(list(name_).empty());
        }
    }
    // The dead letter: the id on the list, the text it was received as in
    // the hash; the meta hash keeps no count.
    EXPECT_EQ(list(ZELKRedisQueue::dlq_key(name_)), std::vector<std::string>{m.id});
    EXPECT_EQ(db_.cmd({"HGET", ZELKRedisQueue::dlq_messages_key(name_), m.id}).str, last_received_json);
    // Redis drops a hash when its last field goes, so removing the count leaves no meta key at
    // all. The next refusal on this queue would start again from zero.
    EXPECT_EQ(db_.cmd({"EXISTS", ZELKRedisQueue::meta_key(name_)}).integer, 0);
    EXPECT_EQ(db_.cmd({"TYPE", ZELKRedisQueue::meta_key(name_)}).str, "none");

    const std::string id = m.id;
    EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{
                                             "Message negatively acknowledged: " + id,
                                             "Message " + id + " scheduled for retry 1/3 after 1000ms delay",
                                             "Message negatively acknowledged: " + id,
                                             "Message " + id + " scheduled for retry 2/3 after 2000ms delay",
                                             "Message negatively acknowledged: " + id,
                                             "Message " + id + " scheduled for retry 3/3 after 4000ms delay",
                                             "Message negatively acknowledged: " + id,
                                             "Message " + id +
                                                 " exceeded max retries (3), moving to dead letter queue",
                                         }));
    auto entries = capture.entries();
    // entries() is not filtered by target, so this also shows that nothing else logged meanwhile.
    // It is fatal because the indexes below depend on it: two lines per nack put the first retry
    // at 1 and the dead letter at 7.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[1].level, diag::Level::Info);
    EXPECT_EQ(entries[7].level, diag::Level::Warn);
}

// The retry count belongs to the queue and not to a message. Three refusals of different ids use
// up the limit together, and the fourth goes to the dead letters although that id was never
// refused before.
TEST_F(RedisQueueTest, TheCountIsPerQueueAndUnknownIdsPushNothing) {
    auto c = consumer();
    ASSERT_TRUE(c);
    // Nothing held: counted and waited for, nothing goes back.
    ASSERT_TRUE(c->nack("nobody").has_value());
    ASSERT_TRUE(c->nack("somebody").has_value());
    // The second id waits 2000 ms although it is new, because the first nack already raised the
    // shared count to 1.
    EXPECT_EQ(*waits_.waits, (std::vector<std::int64_t>{1000, 2000}));
    EXPECT_EQ(meta_count(), "2");
    EXPECT_TRUE(list(name_).empty());
    // An acknowledged message is no longer held either.
    auto p = producer();
    auto m = text_message("acked");
    ASSERT_TRUE(p->send(m).has_value());
    ASSERT_TRUE(c->receive().value().has_value());
    ASSERT_TRUE(c->ack(m.id).has_value());
    // An id the consumer never received is accepted without an error.
    ASSERT_TRUE(c->ack("never seen").has_value());
    ASSERT_TRUE(c->nack(m.id).has_value());  // the third refusal on this queue
    EXPECT_EQ(meta_count(), "3");
    // The ack dropped the consumer's copy, so the nack had a count to raise but no message to push
    // back.
    EXPECT_TRUE(list(name_).empty());
    // The next refusal dead-letters whatever it names, without a text.
    ASSERT_TRUE(c->nack("fourth").has_value());
    EXPECT_EQ(list(ZELKRedisQueue::dlq_key(name_)), std::vector<std::string>{"fourth"});
    // The text comes from the consumer's held copy. With none there, only the id is recorded and
    // the text hash is never created.
    EXPECT_EQ(db_.cmd({"EXISTS", ZELKRedisQueue::dlq_messages_key(name_)}).integer, 0);
}

TEST_F(RedisQueueTest, AConsumerKeepsAtMostItsLimitOfUnsettledMessages) {
    auto p = producer();
    auto c = consumer();
    ASSERT_TRUE(p && c);
    std::vector<ZELKQueueMessage> sent;
    // The loop runs to kMaxHeld inclusive, which makes one message more than the limit, so exactly
    // one has to be let go.
    for (std::size_t i = 0; i <= RedisQueueConsumer::kMaxHeld; ++i) sent.push_back(text_message("m"));
    ASSERT_TRUE(p->send_batch(sent).has_value());
    diag::CaptureSink capture;
    auto got = c->receive_multi(sent.size());
    ASSERT_TRUE(got.has_value());
    // A short batch shows up as empty slots at the end, so a filled last slot means all of them
    // were received.
    ASSERT_TRUE(got->back().has_value());
    EXPECT_EQ(capture.messages(kTarget),
              std::vector<std::string>{"Consumer of queue " + name_ +
                                       " holds more than 1024 unacknowledged messages; message " + sent[0].id +
                                       " can no longer be negatively acknowledged"});
    // The oldest is no longer held; the next one still is.
    ASSERT_TRUE(c->nack(sent[0].id).has_value());
    // The nack itself succeeds, but the message's copy was dropped, so nothing returns to the
    // list. The message is in neither place now.
    EXPECT_TRUE(list(name_).empty());
    ASSERT_TRUE(c->nack(sent[1].id).has_value());
    EXPECT_EQ(list(name_).size(), 1u);
}

// Each row writes a meta hash by hand, and the wait of the next nack shows which count was read
// from it: 1000 ms means 0, 2000 means 1, 4000 means 2, and no wait means the limit was reached.
// Text that is not a u32 reads as 0.
TEST_F(RedisQueueTest, AnOddMetaHashCountsZero) {
    auto c = consumer();
    ASSERT_TRUE(c);
    const std::string meta = ZELKRedisQueue::meta_key(name_);
    struct Case {
        std::vector<std::string> fields;  // HSET field value ...
        std::optional<std::int64_t> wait; // none: dead-lettered
    };
    const Case cases[] = {
        {{"retry_count", "1", "other", "x"}, 1000},  // a second field
        {{"retry_count", "two"}, 1000},
        {{"retry_count", "-1"}, 1000},
        {{"retry_count", "4294967296"}, 1000},      // beyond u32
        {{"retry_count", ""}, 1000},
        {{"other", "1"}, 2000},                     // one field: its value counts
        {{"retry_count", "2"}, 4000},
        {{"retry_count", "4294967295"}, std::nullopt},
    };
    for (const auto& k : cases) {
        // The previous nack wrote its own count, and HSET adds to an existing hash, so without
        // this a row would inherit fields from the row before.
        db_.cmd({"DEL", meta});
        // The arguments are views into meta and the case table, both of which outlive the call.
        std::vector<std::string_view> args = {"HSET", meta};
        for (const auto& f : k.fields) args.push_back(f);
        std::string joined;
        for (const auto& f : k.fields) joined += f + " ";
        ASSERT_FALSE(db_.cmd(args).is_error()) << joined;
        waits_.waits->clear();
        ASSERT_TRUE(c->nack("id").has_value()) << joined;
        if (k.wait) {
            EXPECT_EQ(*waits_.waits, std::vector<std::int64_t>{*k.wait}) << joined;
        } else {
            EXPECT_TRUE(waits_.waits->empty()) << joined;
        }
    }
}

// Breaks one key after another by giving it the wrong type, and checks that nack stops at that
// step, reports the error and keeps its copy of the message. One receive therefore serves all four
// nacks.
TEST_F(RedisQueueTest, FailuresStopNackWhereTheyHappen) {
    auto p = producer();
    auto c = consumer();
    ASSERT_TRUE(p && c);
    const std::string meta = ZELKRedisQueue::meta_key(name_);
    const std::string dlq = ZELKRedisQueue::dlq_key(name_);
    const std::string texts = ZELKRedisQueue::dlq_messages_key(name_);
    const auto m = text_message("kept");
    ASSERT_TRUE(p->send(m).has_value());
    ASSERT_TRUE(c->receive().value().has_value());

    // The meta key is a list: HGETALL counts 0, HSET fails; no wait.
    db_.cmd({"RPUSH", meta, "x"});
    auto r = c->nack(m.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
    EXPECT_TRUE(waits_.waits->empty());
    EXPECT_TRUE(list(name_).empty());

    // At the limit with the text hash unusable: nothing dead-lettered, the
    // count stays.
    db_.cmd({"DEL", meta});
    db_.cmd({"HSET", meta, "retry_count", "3"});
    db_.cmd({"SET", texts, "string"});
    r = c->nack(m.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
    // The text is stored before the id is listed, so a failure on the text leaves no id pointing
    // at a missing entry.
    EXPECT_EQ(db_.cmd({"EXISTS", dlq}).integer, 0);
    EXPECT_EQ(meta_count(), "3");

    // The id list unusable: the count stays too.
    db_.cmd({"DEL", texts});
    db_.cmd({"SET", dlq, "string"});
    r = c->nack(m.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
    // The count is removed only once both dead letter writes have succeeded. A failed attempt
    // stays at the limit, and the next nack tries the dead letters again.
    EXPECT_EQ(meta_count(), "3");

    // The message was held throughout: the next refusal can still retry it.
    db_.cmd({"DEL", dlq, meta});
    ASSERT_TRUE(c->nack(m.id).has_value());
    auto back = m;
    back.retry_count = 1;
    EXPECT_EQ(list(name_), std::vector<std::string>{json_of(back)});
}

TEST_F(RedisQueueTest, ANameWhoseKeyHasAnotherTypeChangesNothing) {
    // Another queue's meta hash, used as a queue name.
    const std::string other = name_ + "_other";
    const std::string taken = ZELKRedisQueue::meta_key(other);
    db_.cmd({"HSET", taken, "retry_count", "1"});
    auto q = make_queue(waits_.options(), taken);
    auto p = q->create_producer();
    ASSERT_TRUE(p.has_value());
    auto sent = (*p)->send(text_message("x"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().display().starts_with("Redis error: WRONGTYPE")) << sent.error().display();
    auto stats = q->get_stats();
    ASSERT_FALSE(stats.has_value());
    EXPECT_TRUE(stats.error().display().starts_with("Redis error: WRONGTYPE"));
    // The failed send and the failed statistics left the hash as it was.
    EXPECT_EQ(db_.cmd({"HGET", taken, "retry_count"}).str, "1");
    // TearDown knows only the test's own name, so the keys of the second name are removed here.
    remove_keys(db_, other);
}

// The nack sleeps while it holds the connection it shares with receive. A receive on another
// thread is therefore blocked for the whole delay, and then finds the message that was put back.
TEST_F(RedisQueueTest, ARealDelayHoldsTheConsumersConnection) {
    auto q = make_queue(RedisQueueOptions{});  // sleeps for real
    auto p = producer();
    auto c = consumer(q.get());
    ASSERT_TRUE(p && c);
    const auto m = text_message("slow");
    ASSERT_TRUE(p->send(m).has_value());
    ASSERT_TRUE(c->receive().value().has_value());

    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point nack_done;
    // If an assertion leaves the test early, the future's destructor waits for this thread. It is
    // declared after the objects the lambda refers to, so they are still alive then.
    auto nacking = std::async(std::launch::async, [&] {
        auto r = c->nack(m.id);
        nack_done = std::chrono::steady_clock::now();
        return r;
    });
    // Once the count is written the nack is in its wait.
    while (meta_count() != "1" && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
    auto got = c->receive();  // waits for the nack, then finds the message
    const auto received = std::chrono::steady_clock::now();
    // get() must come before nack_done is read: it waits for the thread and makes its write
    // visible here.
    ASSERT_TRUE(nacking.get().has_value());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->id, m.id);
    EXPECT_EQ((*got)->retry_count, 1u);
    // The receive waited out the nack's delay (the nacking thread reads its
    // own clock only after it returns, so the two instants are not ordered).
    EXPECT_GE(received - start, 900ms);
    EXPECT_GE(nack_done - start, 900ms);
}

TEST_F(RedisQueueTest, MalformedElementsAreConsumedByTheFailingReceive) {
    auto p = producer();
    auto c = consumer();
    ASSERT_TRUE(p && c);
    // 100,000 nested arrays are valid JSON, yet must come back as an error and not exhaust the
    // stack of a recursive parser.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    auto valid = text_message("ok");
    valid.retry_count = 7;
    std::string too_big = json_of(valid);
    // The 15 characters replaced are the key with its quotes, the colon and the 7. The new value
    // is 2^32, one more than a u32 can hold, in an otherwise valid message.
    too_big.replace(too_big.find("\"retry_count\":7"), 15, "\"retry_count\":4294967296");
    for (const std::string& bad : {std::string("not json"), deep, too_big, std::string("{\"id\":1}")}) {
        db_.cmd({"RPUSH", name_, bad});
        auto r = c->receive();
        ASSERT_FALSE(r.has_value()) << bad.substr(0, 40);
        EXPECT_TRUE(r.error().display().starts_with("Serialization error: ")) << r.error().display();
        // The element leaves the list before it is parsed, so a bad one cannot block the queue,
        // but its text is gone from the list too.
        EXPECT_EQ(db_.cmd({"LLEN", name_}).integer, 0);
    }

    // Inside receive_multi, what was taken before the bad element comes back.
    const auto a = text_message("a"), b = text_message("b"), after = text_message("after");
    ASSERT_TRUE(p->send_batch({a, b}).has_value());
    db_.cmd({"RPUSH", name_, "garbage"});
    ASSERT_TRUE(p->send(after).has_value());
    // The error is not reported here: the batch stops at the bad element and the remaining slots
    // stay empty. That element is consumed, while the message behind it is left on the list.
    auto taken = c->receive_multi(4);
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    ASSERT_EQ(taken->size(), 4u);
    EXPECT_EQ((*taken)[0]->id, a.id);
    EXPECT_EQ((*taken)[1]->id, b.id);
    EXPECT_FALSE((*taken)[2].has_value());
    EXPECT_FALSE((*taken)[3].has_value());
    EXPECT_EQ(list(name_), std::vector<std::string>{json_of(after)});
}

TEST_F(RedisQueueTest, AnEmptyReceiveWaitsFiveSecondsAPausedOneNothing) {
    auto c = consumer();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->pause().has_value());
    const auto start = std::chrono::steady_clock::now();
    auto paused = c->receive();
    ASSERT_TRUE(paused.has_value());
    EXPECT_FALSE(paused->has_value());
    // Well below the 5 s of an empty receive, so a paused consumer cannot have waited on the list.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The consumer's connection has sent nothing since its handshake.
    EXPECT_EQ(RedisTestDb::field(only_client(), "cmd"), "select");
    // Acknowledging sends nothing either.
    ASSERT_TRUE(c->ack("anything").has_value());
    EXPECT_EQ(RedisTestDb::field(only_client(), "cmd"), "select");

    ASSERT_TRUE(c->resume().has_value());
    const auto waited_from = std::chrono::steady_clock::now();
    auto empty = c->receive();
    const auto waited = std::chrono::steady_clock::now() - waited_from;
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_FALSE(empty->has_value());
    // The wait is 5 s in Redis itself; the bounds leave room for timer and scheduling differences
    // on either side.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 8s);
    EXPECT_EQ(RedisTestDb::field(only_client(), "cmd"), "blpop");
}

TEST_F(RedisQueueTest, SendBatchStopsAtTheFirstFailure) {
    auto p = producer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->send_batch({}).has_value());
    EXPECT_EQ(RedisTestDb::field(only_client(), "cmd"), "select");  // nothing sent

    auto first = text_message("1"), second = text_message("2"), third = text_message("3");
    // A time before 1970 makes this message fail when it is turned into JSON, while the ones
    // around it are fine.
    second.timestamp = QueueTimestamp::from_unix_millis(-1000);  // cannot be written
    auto r = p->send_batch({first, second, third});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Serialization error: ")) << r.error().display();
    // Messages are written one by one and not as a unit: the first stays on the list after the
    // error, and the third is never tried. A caller that repeats the whole batch sends the first
    // again.
    EXPECT_EQ(list(name_), std::vector<std::string>{json_of(first)});
    // A lone send of it sends nothing either.
    ASSERT_FALSE(p->send(second).has_value());
    EXPECT_EQ(db_.cmd({"LLEN", name_}).integer, 1);
}

TEST_F(RedisQueueTest, StatsPurgeAndDeleteTouchTheListOnly) {
    auto p = producer();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->send_batch({text_message("1"), text_message("2"), text_message("3")}).has_value());
    auto stats = queue_->get_stats();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    // Only the list length is filled in; the other counters stay 0.
    EXPECT_EQ(*stats, (ZELKQueueStats{name_, 3, 0, 0, 0, 0}));

    ASSERT_TRUE(queue_->purge().has_value());
    EXPECT_EQ(queue_->get_stats().value().message_count, 0u);
    ASSERT_TRUE(p->send(text_message("4")).has_value());
    db_.cmd({"HSET", ZELKRedisQueue::meta_key(name_), "retry_count", "1"});
    db_.cmd({"RPUSH", ZELKRedisQueue::dlq_key(name_), "dead"});
    ASSERT_TRUE(queue_->delete_queue().has_value());
    EXPECT_EQ(db_.cmd({"EXISTS", name_}).integer, 0);
    // EXISTS returns how many of the named keys exist, so 2 means both outlived the deletion. A
    // queue created again under this name would find the old count and dead letters.
    EXPECT_EQ(db_.cmd({"EXISTS", ZELKRedisQueue::meta_key(name_), ZELKRedisQueue::dlq_key(name_)}).integer, 2);
    // Statistics and purge opened connections of their own and dropped them.
    EXPECT_EQ(db_.other_clients_when(1).size(), 1u);
}

// The group name does not split or copy the stream. Two consumers of different groups take turns
// on one list, and each message goes to one of them.
TEST_F(RedisQueueTest, ConsumersOfAnyGroupShareTheList) {
    auto p = producer();
    auto a = queue_->create_consumer("a");
    auto b = queue_->create_consumer("b");
    ASSERT_TRUE(p && a && b);
    std::vector<ZELKQueueMessage> sent = {text_message("1"), text_message("2")};
    ASSERT_TRUE(p->send_batch(sent).has_value());
    auto first = (*a)->receive(), second = (*b)->receive();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->id, sent[0].id);
    EXPECT_EQ((*second)->id, sent[1].id);
    EXPECT_EQ(db_.cmd({"LLEN", name_}).integer, 0);
}

TEST_F(RedisQueueTest, AKilledConnectionStaysFailed) {
    auto c = consumer();
    ASSERT_TRUE(c);
    const std::string id = RedisTestDb::field(only_client(), "id");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(db_.cmd({"CLIENT", "KILL", "ID", id}).integer, 1);
    // Twice, because the first call may be the one that discovers the closed connection. The
    // second shows that the consumer does not reconnect on its own.
    for (int i = 0; i < 2; ++i) {
        auto r = c->receive();
        ASSERT_FALSE(r.has_value()) << "receive " << i;
        EXPECT_TRUE(r.error().display().starts_with("Redis error: ")) << r.error().display();
    }
    auto r = c->nack("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("Redis error: "));
    // Nothing connected again.
    EXPECT_TRUE(db_.other_clients_when(0).empty());
}

TEST_F(RedisQueueTest, UnreachableOrRefusedServersFailEveryOpening) {
    // Tries the four operations that open a connection. A success is recorded as an empty string,
    // which cannot start with the expected text and so fails the check below.
    auto check = [](ZELKRedisQueue& q, std::string_view expected_start) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> errors;
        auto p = q.create_producer();
        errors.push_back(p ? "" : p.error().display());
        auto c = q.create_consumer("g");
        errors.push_back(c ? "" : c.error().display());
        auto s = q.get_stats();
        errors.push_back(s ? "" : s.error().display());
        auto g = q.purge();
        errors.push_back(g ? "" : g.error().display());
        for (const auto& e : errors) EXPECT_TRUE(e.starts_with(expected_start)) << e;
        // The bound covers all four attempts together, so none of them may sit in a long
        // connection timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    };
    redis::RedisUrl closed;
    closed.host = "127.0.0.1";
    closed.port = static_cast<std::uint16_t>(services::closed_port());
    check(*ZELKRedisQueue::new_with_client(name_, closed), "Redis error: Connection refused");

    // Same server and database, so the connection itself succeeds and the failure comes from the
    // login.
    auto wrong = redis::parse_url(db_.url()).value();
    wrong.password = "not the password";
    check(*ZELKRedisQueue::new_with_client(name_, wrong), "Redis error: WRONGPASS");
}

}  // namespace
}  // namespace zelk::testing
