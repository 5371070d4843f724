// A queue on one Kafka topic named after it. Records carry the message id as
// key and the payload as value (not the JSON form). Every producer of the
// queue shares its producer client; every consumer shares its one consumer
// client, which reads all partitions by manual assignment under the group
// "zelk.queue.<topic>", so committed positions outlive the process.
//
// As the queue's design has it: `ack` commits everything consumed on every
// partition, whichever consumer took it; a new consumer restarts the shared
// assignment from the committed positions; consumers share one position per
// partition; a send waits for its delivery before the next starts.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "queue/backends/kafka_client.hpp"
#include "queue/backends/kafka_topic_admin.hpp"
#include "queue/queue.hpp"

namespace zelk {

class ZELKKafkaQueue final : public ZELKQueue {
public:
    // Topic administration over the queue's clients (tests give a fake).
    using AdminFactory = std::function<std::shared_ptr<KafkaTopicAdmin>(const kafka::Clients&)>;

    // Creates the producer, consumer and admin clients, then makes sure the
    // topic exists (creating it and waiting 1 s when the metadata does not
    // list it). `brokers` goes to librdkafka as given.
    static Result<std::shared_ptr<ZELKKafkaQueue>> create(std::string topic, std::string brokers,
                                                          const AdminFactory& admin = {});

    Result<std::unique_ptr<ZELKQueueProducer>> create_producer() override;
    // Assigns partitions 0..n-1 of the topic (n its partition count, at
    // least 1) to the shared consumer, replacing its assignment.
    Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view consumer_group) override;
    // queue_name the topic, one consumer and one producer, no counts.
    Result<ZELKQueueStats> get_stats() override;
    // Deletes the topic, waits 1 s and makes sure it exists again.
    Result<void> purge() override;
    Result<void> delete_queue() override;

    const std::string& topic() const noexcept { return topic_; }

private:
    ZELKKafkaQueue(std::string topic, std::string brokers, kafka::Clients clients,
                   std::shared_ptr<KafkaTopicAdmin> admin)
        : brokers_(std::move(brokers)), topic_(std::move(topic)), clients_(std::move(clients)), admin_(std::move(admin)) {}

    Result<void> ensure_topic_exists();

    std::string brokers_;
    std::string topic_;
    kafka::Clients clients_;
    std::shared_ptr<KafkaTopicAdmin> admin_;
};

class KafkaQueueProducer final : public ZELKQueueProducer {
public:
    KafkaQueueProducer(std::string topic, kafka::Client producer)
        : topic_(std::move(topic)), producer_(std::move(producer)) {}

    Result<void> send(ZELKQueueMessage message) override;
    // One record at a time, each delivery awaited; the first error ends it.
    Result<void> send_batch(std::vector<ZELKQueueMessage> messages) override;

private:
    std::string topic_;
    kafka::Client producer_;
};

class KafkaQueueConsumer final : public ZELKQueueConsumer {
public:
    // Received records a consumer keeps for `nack`; past this the oldest is
    // dropped with a warning.
    static constexpr std::size_t kMaxHeld = 1024;

    KafkaQueueConsumer(std::string topic, std::string consumer_group, kafka::Client consumer, kafka::Client producer)
        : topic_(std::move(topic)),
          consumer_group_(std::move(consumer_group)),
          consumer_(std::move(consumer)),
          producer_(std::move(producer)) {}

    // None at once when paused; else the next record within 5 s, or none.
    Result<std::optional<ZELKQueueMessage>> receive() override;
    // Commits the whole assignment; nothing new to commit is success.
    Result<void> ack(std::string_view message_id) override;
    // Produces the held record with this id again (same key, value and
    // headers), so it comes back after those before it.
    Result<void> nack(std::string_view message_id) override;
    // Local only: the client keeps fetching, receive stops taking.
    Result<void> pause() override;
    Result<void> resume() override;

    const std::string& consumer_group() const noexcept { return consumer_group_; }

private:
    // A received record as it came, for producing it again.
    struct Held {
        std::string id;
        std::optional<std::string> key;
        std::optional<std::string> value;
        std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    };

    std::optional<Held> take_held(std::string_view id);

    std::string topic_;
    std::string consumer_group_;  // kept; the group is the queue's
    kafka::Client consumer_;
    kafka::Client producer_;
    std::mutex mu_;
    bool paused_ = false;
    std::deque<Held> held_;  // oldest first
};

}  // namespace zelk
