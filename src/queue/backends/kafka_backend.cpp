/*
 * Runs a queue on one Kafka topic with clients shared by its producers and consumers. create makes
 * the clients, then the topic if it is not listed. Sending goes through kafka::produce_and_wait.
 * receive polls the shared consumer and keeps a copy of each record it hands out in held_, from
 * which ack removes it and nack produces it again. A consumer's mutex covers held_ and paused_ and
 * is never held across a Kafka call.
 */
#include "queue/backends/kafka_backend.hpp"

#include <algorithm>

#include "core/diagnostics.hpp"

namespace zelk {

namespace {

// Makes the C destroy function part of the type, so the smart pointer stores no function pointer.
// unique_ptr skips it for null, as when a poll brings no record.
template <class T, void (*Destroy)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Destroy(p); }
};
using PartitionList =
    std::unique_ptr<rd_kafka_topic_partition_list_t, Deleter<rd_kafka_topic_partition_list_t,
                                                             &rd_kafka_topic_partition_list_destroy>>;
using Record = std::unique_ptr<rd_kafka_message_t, Deleter<rd_kafka_message_t, &rd_kafka_message_destroy>>;

// Borrows the vector's bytes, so the vector must outlive the view.
std::string_view bytes_of(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue

Result<std::shared_ptr<ZELKKafkaQueue>> ZELKKafkaQueue::create(std::string topic, std::string brokers,
                                                               const AdminFactory& admin) {
    auto clients = kafka::create_clients(topic, brokers);
    if (!clients) return Unexpected(std::move(clients.error()));
    // Made while the clients are still in place: the next statement moves them into the queue.
    std::shared_ptr<KafkaTopicAdmin> topics =
        admin ? admin(*clients) : std::make_shared<RdKafkaTopicAdmin>(*clients);
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<ZELKKafkaQueue> queue(
        new ZELKKafkaQueue(std::move(topic), std::move(brokers), std::move(*clients), std::move(topics)));
    if (auto r = queue->ensure_topic_exists(); !r) return Unexpected(std::move(r.error()));
    return queue;
}

Result<void> ZELKKafkaQueue::ensure_topic_exists() {
    auto listed = admin_->topic_listed(topic_);
    if (!listed) return Unexpected(std::move(listed.error()));
    if (*listed) return {};
    if (auto r = admin_->create_topic(topic_); !r) return r;
    // Only a topic just created costs this wait; one already listed returns above.
    admin_->settle();
    return {};
}

Result<std::unique_ptr<ZELKQueueProducer>> ZELKKafkaQueue::create_producer() {
    return std::make_unique<KafkaQueueProducer>(topic_, clients_.producer);
}

Result<std::unique_ptr<ZELKQueueConsumer>> ZELKKafkaQueue::create_consumer(std::string_view consumer_group) {
    auto count = admin_->partition_count(topic_);
    if (!count) return Unexpected(std::move(count.error()));
    // A count of 0 still assigns partition 0; a count of 3 assigns 0, 1 and 2. Partitions added
    // later are read once another consumer is created.
    std::uint32_t n = std::max<std::uint32_t>(*count, 1);
    PartitionList list(rd_kafka_topic_partition_list_new(static_cast<int>(n)));
    for (std::uint32_t p = 0; p < n; ++p) rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), static_cast<int32_t>(p));
    // The entries carry no offset, so reading starts at the committed position, or where
    // auto.offset.reset says if there is none. librdkafka copies the list, which is freed on
    // return.
    if (rd_kafka_resp_err_t err = rd_kafka_assign(clients_.consumer.get(), list.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR)
        return Unexpected(kafka::queue_error("Failed to assign partitions", "Subscription error", err));
    return std::make_unique<KafkaQueueConsumer>(topic_, std::string(consumer_group), clients_.consumer,
                                                clients_.producer);
}

Result<ZELKQueueStats> ZELKKafkaQueue::get_stats() {
    auto count = admin_->partition_count(topic_);
    if (!count) return Unexpected(std::move(count.error()));
    ZELKQueueStats stats;
    stats.queue_name = topic_;
    stats.consumer_count = 1;
    stats.producer_count = 1;
    return stats;
}

Result<void> ZELKKafkaQueue::purge() {
    if (auto r = admin_->delete_topic(topic_); !r) return r;
    // The wait must come before the check: a deleted topic still listed in the metadata would pass
    // for an existing one and not be created again.
    admin_->settle();
    return ensure_topic_exists();
}

Result<void> ZELKKafkaQueue::delete_queue() { return purge(); }

// ---------------------------------------------------------------------------
// Producer

Result<void> KafkaQueueProducer::send(ZELKQueueMessage message) {
    // The payload is passed as a view into message, which lives until this call has seen the
    // delivery.
    return kafka::produce_and_wait(producer_.get(), topic_, {message.id, bytes_of(message.payload)});
}

Result<void> KafkaQueueProducer::send_batch(std::vector<ZELKQueueMessage> messages) {
    // If the third of five fails, the first two are already delivered and the last two are not
    // tried.
    for (auto& m : messages)
        if (auto r = send(std::move(m)); !r) return r;
    return {};
}

// ---------------------------------------------------------------------------
// Consumer

Result<std::optional<ZELKQueueMessage>> KafkaQueueConsumer::receive() {
    {
        // Locked for the flag alone, since the poll below can block for seconds and would hold up
        // pause, ack and nack. A receive already polling when pause is called can still return a
        // message.
        std::lock_guard lock(mu_);
        if (paused_) return std::nullopt;
    }
    Record record(rd_kafka_consumer_poll(consumer_.get(), kafka::kReceiveTimeoutMs));
    if (!record) return std::nullopt;
    // Consumer errors arrive as a record with err set, so this comes before any use of its
    // contents.
    if (record->err != RD_KAFKA_RESP_ERR_NO_ERROR)
        return Unexpected(kafka::queue_error("Kafka receive error", "Message consumption error", record->err));
    kafka::RecordView view = kafka::view_of(record.get());
    ZELKQueueMessage message = kafka::record_to_message(view);

    // The raw bytes are kept because the message cannot give them back: its text is made valid
    // UTF-8 and headers without a value are left out. The id is the message's form, since that is
    // what ack and nack are given.
    Held held{message.id, {}, {}, {}};
    if (view.key) held.key.emplace(*view.key);
    if (view.value) held.value.emplace(*view.value);
    for (const auto& [name, value] : view.headers)
        held.headers.emplace_back(std::string(name), value ? std::optional<std::string>(*value) : std::nullopt);
    // Carries the id out of the lock, so that logging does not hold it. The 1025th record held
    // pushes out the first.
    std::optional<std::string> dropped;
    {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(held));
        if (held_.size() > kMaxHeld) {
            dropped = std::move(held_.front().id);
            held_.pop_front();
        }
    }
    if (dropped)
        diag::log(diag::Level::Warn, kafka::kTarget,
                  "Consumer holds more than {} unacknowledged records; message {} can no longer be negatively "
                  "acknowledged",
                  kMaxHeld, *dropped);
    return message;
}

// Finding and removing happen under one lock, so two nacks of one id cannot both produce the same
// held record. If several share the id, the oldest goes.
std::optional<KafkaQueueConsumer::Held> KafkaQueueConsumer::take_held(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; });
    if (it == held_.end()) return std::nullopt;
    Held h = std::move(*it);
    held_.erase(it);
    return h;
}

Result<void> KafkaQueueConsumer::ack(std::string_view message_id) {
    // A null list commits the current position of every assigned partition, and 0 makes the call
    // wait for the result. The id plays no part in it.
    rd_kafka_resp_err_t err = rd_kafka_commit(consumer_.get(), nullptr, 0);
    // Everything consumed may already be committed (the second id of a
    // batch acknowledged one by one): nothing is left to do.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET)
        return Unexpected(kafka::queue_error("Failed to commit offset", "Consumer commit error", err));
    // After the commit, so a failed ack leaves the record available to nack.
    take_held(message_id);
    return {};
}

Result<void> KafkaQueueConsumer::nack(std::string_view message_id) {
    diag::log(diag::Level::Info, kafka::kTarget, "Message negatively acknowledged: {}", message_id);
    auto held = take_held(message_id);
    // An id acknowledged before, dropped as the oldest or not received by this consumer counts as
    // success.
    if (!held) return {};
    // Points into held, which must stay in place until the produce returns.
    kafka::OutgoingRecord record{held->key, held->value, &held->headers};
    if (auto r = kafka::produce_and_wait(producer_.get(), topic_, record); !r) {
        // Kept, so a later nack can try again.
        std::lock_guard lock(mu_);
        // At the front it is again the oldest, and so the first to go when receive finds too many.
        held_.push_front(std::move(*held));
        return r;
    }
    return {};
}

Result<void> KafkaQueueConsumer::pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
    return {};
}

Result<void> KafkaQueueConsumer::resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    return {};
}

}  // namespace zelk
