/*
 * Looks up, creates and deletes Kafka topics through librdkafka and turns failures into Queue
 * errors. Lookups send a metadata request over the consumer handle and read the answer directly.
 * Creation and deletion share one path: each builds a topic object and passes two callbacks to a
 * common routine, which starts the request on the admin handle, waits for one result event and
 * judges the per-topic results, where one given code counts as success.
 */
#include "queue/backends/kafka_topic_admin.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

namespace zelk {

namespace {

constexpr std::string_view kMetadataFailure = "Failed to get Kafka metadata";
constexpr std::string_view kCreateFailure = "Failed to create Kafka topic";
constexpr std::string_view kPurgeFailure = "Failed to purge Kafka topic";
constexpr std::string_view kAdminError = "Admin operation error";
// librdkafka's admin requests default to socket.timeout.ms (60 s) and always
// answer by then; the margin only guards against an answer that never comes.
constexpr auto kDefaultAdminWait = std::chrono::seconds(70);

struct MetadataDeleter {
    void operator()(const rd_kafka_metadata_t* m) const noexcept { rd_kafka_metadata_destroy(m); }
};
using Metadata = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;

// With `only` null the request covers all topics of the cluster, otherwise that topic alone.
// librdkafka hands over an answer only on success, so ownership is taken after the error check.
Result<Metadata> fetch_metadata(rd_kafka_t* rk, rd_kafka_topic_t* only) {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, only ? 0 : 1, only, &md, kafka::kMetadataTimeoutMs);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
        return Unexpected(kafka::queue_error(kMetadataFailure, "Meta data fetch error", err));
    return Metadata(md);
}

template <class T, void (*Destroy)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Destroy(p); }
};
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

using Queue = Owned<rd_kafka_queue_t, &rd_kafka_queue_destroy>;
using Event = Owned<rd_kafka_event_t, &rd_kafka_event_destroy>;
using Options = Owned<rd_kafka_AdminOptions_t, &rd_kafka_AdminOptions_destroy>;

// Runs one admin request through a private queue and waits for its result
// event; its own failure and its per-topic results become `what`'s errors.
template <class Start, class Topics>
Result<void> admin_request(rd_kafka_t* admin, rd_kafka_admin_op_t op, std::optional<std::chrono::milliseconds> timeout,
                           std::string_view what, rd_kafka_resp_err_t tolerated, Start start, Topics topics_of) {
    // Declared before the event so that it is destroyed after it.
    Queue queue(rd_kafka_queue_new(admin));
    // Stays null without a time-out, which librdkafka takes as its default options.
    Options options;
    if (timeout) {
        options.reset(rd_kafka_AdminOptions_new(admin, op));
        char errstr[256];
        rd_kafka_AdminOptions_set_request_timeout(options.get(), static_cast<int>(timeout->count()), errstr,
                                                  sizeof errstr);
    }
    start(options.get(), queue.get());
    // The poll outlasts the request's own time-out, so that librdkafka can report the time-out
    // itself: a time-out of 2000 ms polls for 12000 ms, none for 70000 ms.
    auto wait = timeout ? *timeout + std::chrono::seconds(10) : std::chrono::milliseconds(kDefaultAdminWait);
    Event event(rd_kafka_queue_poll(queue.get(), static_cast<int>(wait.count())));
    if (!event) return Unexpected(kafka::queue_error(what, kAdminError, RD_KAFKA_RESP_ERR__TIMED_OUT));
    // The event's error covers the request as a whole; a single topic's failure shows up in the
    // per-topic results below.
    if (rd_kafka_resp_err_t err = rd_kafka_event_error(event.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR)
        return Unexpected(kafka::queue_error(what, kAdminError, err));
    std::size_t count = 0;
    // The array and the names in it belong to the event, which lives until this function returns;
    // the names are copied into strings.
    const rd_kafka_topic_result_t** results = topics_of(event.get(), &count);
    std::vector<std::pair<std::string, rd_kafka_resp_err_t>> per_topic;
    for (std::size_t i = 0; i < count; ++i)
        per_topic.emplace_back(rd_kafka_topic_result_name(results[i]), rd_kafka_topic_result_error(results[i]));
    return check_topic_results(what, tolerated, per_topic);
}

}  // namespace

// Works on plain pairs, without a librdkafka event. With TOPIC_ALREADY_EXISTS tolerated, the
// results no error, TOPIC_ALREADY_EXISTS and a third code skip the first two and return the
// third's error; later entries are not looked at. An empty list is a success.
Result<void> check_topic_results(std::string_view what, rd_kafka_resp_err_t tolerated,
                                 const std::vector<std::pair<std::string, rd_kafka_resp_err_t>>& results) {
    for (const auto& [topic, err] : results) {
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == tolerated) continue;
        return Unexpected(kafka::queue_error(what, kAdminError, err));
    }
    return {};
}

RdKafkaTopicAdmin::RdKafkaTopicAdmin(kafka::Clients clients, std::optional<std::chrono::milliseconds> request_timeout)
    : clients_(std::move(clients)), request_timeout_(request_timeout) {}

Result<bool> RdKafkaTopicAdmin::topic_listed(const std::string& topic) {
    auto md = fetch_metadata(clients_.consumer.get(), nullptr);
    if (!md) return Unexpected(std::move(md.error()));
    for (int i = 0; i < (*md)->topic_cnt; ++i)
        if ((*md)->topics[i].topic == topic) return true;
    return false;
}

Result<std::uint32_t> RdKafkaTopicAdmin::partition_count(const std::string& topic) {
    Owned<rd_kafka_topic_t, &rd_kafka_topic_destroy> handle(rd_kafka_topic_new(clients_.consumer.get(), topic.c_str(), nullptr));
    // Read at once, because a later librdkafka call on this thread can overwrite the last error.
    if (!handle) return Unexpected(kafka::queue_error(kMetadataFailure, "Meta data fetch error", rd_kafka_last_error()));
    auto md = fetch_metadata(clients_.consumer.get(), handle.get());
    if (!md) return Unexpected(std::move(md.error()));
    if ((*md)->topic_cnt == 0) return 0u;
    return static_cast<std::uint32_t>((*md)->topics[0].partition_cnt);
}

Result<void> RdKafkaTopicAdmin::create_topic(const std::string& topic) {
    char errstr[512];
    // librdkafka checks the arguments here, before anything is sent, and explains a refusal in
    // errstr. The object stays owned by this function; the lambda below runs before admin_request
    // returns, so its captured references are still valid.
    Owned<rd_kafka_NewTopic_t, &rd_kafka_NewTopic_destroy> new_topic(
        rd_kafka_NewTopic_new(topic.c_str(), 1, 1, errstr, sizeof errstr));
    if (!new_topic)
        return Unexpected(ZELKError::queue(fmt::format("{}: Admin operation creation error: {}", kCreateFailure, errstr)));
    rd_kafka_t* admin = clients_.admin.get();
    return admin_request(
        admin, RD_KAFKA_ADMIN_OP_CREATETOPICS, request_timeout_, kCreateFailure, RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS,
        [&](rd_kafka_AdminOptions_t* options, rd_kafka_queue_t* queue) {
            rd_kafka_NewTopic_t* topics[] = {new_topic.get()};
            rd_kafka_CreateTopics(admin, topics, 1, options, queue);
        },
        [](rd_kafka_event_t* event, std::size_t* count) {
            return rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event), count);
        });
}

// Failures carry the purge text, and a topic the cluster does not know counts as deleted.
Result<void> RdKafkaTopicAdmin::delete_topic(const std::string& topic) {
    Owned<rd_kafka_DeleteTopic_t, &rd_kafka_DeleteTopic_destroy> doomed(rd_kafka_DeleteTopic_new(topic.c_str()));
    rd_kafka_t* admin = clients_.admin.get();
    return admin_request(
        admin, RD_KAFKA_ADMIN_OP_DELETETOPICS, request_timeout_, kPurgeFailure,
        RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
        [&](rd_kafka_AdminOptions_t* options, rd_kafka_queue_t* queue) {
            rd_kafka_DeleteTopic_t* topics[] = {doomed.get()};
            rd_kafka_DeleteTopics(admin, topics, 1, options, queue);
        },
        [](rd_kafka_event_t* event, std::size_t* count) {
            return rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(event), count);
        });
}

// Blocks the calling thread for a fixed second; the cluster is not asked.
void RdKafkaTopicAdmin::settle() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace zelk
