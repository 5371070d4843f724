// Topic administration for the Kafka queue, behind an interface so it can be
// replaced in tests (librdkafka's mock cluster answers CreateTopics and
// DeleteTopics only with a time-out). Every error is the Queue error the
// queue operation reports, text complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "queue/backends/kafka_client.hpp"

namespace zelk {

class KafkaTopicAdmin {
public:
    virtual ~KafkaTopicAdmin() = default;

    // Whether the all-topics metadata lists the topic, compared byte for byte.
    virtual Result<bool> topic_listed(const std::string& topic) = 0;
    // Partitions of the first topic in the topic's own metadata; 0 when it
    // lists none.
    virtual Result<std::uint32_t> partition_count(const std::string& topic) = 0;
    // One partition, replication factor 1, no configuration entries.
    virtual Result<void> create_topic(const std::string& topic) = 0;
    virtual Result<void> delete_topic(const std::string& topic) = 0;
    // The wait after a creation or deletion, which the cluster propagates
    // asynchronously.
    virtual void settle() = 0;
};

// The per-topic results of a CreateTopics or DeleteTopics answer: the first
// failure becomes "<what>: Admin operation error: NAME (description)". A
// topic that already exists (create) or no longer exists (delete) is the
// race the queue tolerates, not a failure.
Result<void> check_topic_results(std::string_view what, rd_kafka_resp_err_t tolerated,
                                 const std::vector<std::pair<std::string, rd_kafka_resp_err_t>>& results);

// The implementation over the queue's clients: metadata through the
// consumer, topic changes through the admin handle.
class RdKafkaTopicAdmin final : public KafkaTopicAdmin {
public:
    // `request_timeout`: the admin request time-out; none keeps librdkafka's
    // default options (tests shorten it).
    RdKafkaTopicAdmin(kafka::Clients clients, std::optional<std::chrono::milliseconds> request_timeout = {});

    Result<bool> topic_listed(const std::string& topic) override;
    Result<std::uint32_t> partition_count(const std::string& topic) override;
    Result<void> create_topic(const std::string& topic) override;
    Result<void> delete_topic(const std::string& topic) override;
    void settle() override;

private:
    kafka::Clients clients_;
    std::optional<std::chrono::milliseconds> request_timeout_;
};

}  // namespace zelk
