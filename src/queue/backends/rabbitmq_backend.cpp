#include "queue/backends/rabbitmq_backend.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/diagnostics.hpp"
#include "core/text.hpp"
#include "queue/message_json.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::queue::backends::rabbitmq_backend";

Unexpected amqp_error(std::string_view text) { return Unexpected(ZELKError::from_amqp(text)); }

// Names and tags travel as the protocol's short strings. The broker answers
// one it cannot take (longer than 255 bytes, or not UTF-8) by closing the
// whole connection, which would end every producer and consumer on it and
// never come back, so they are refused here first. `what` names the field.
std::optional<Unexpected> refused_short_string(std::string_view what, std::string_view text) {
    if (text.size() > AmqpConnection::kMaxShortString)
        return amqp_error(fmt::format("{} longer than {} bytes", what, AmqpConnection::kMaxShortString));
    if (!text::is_utf8(text)) return amqp_error(fmt::format("{} is not valid UTF-8", what));
    return std::nullopt;
}

}  // namespace

std::string rabbitmq_consumer_tag(std::string_view group, const std::set<std::string, std::less<>>& in_use) {
    if (group.empty() || !in_use.contains(group)) return std::string(group);
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", group, n);
        if (!in_use.contains(candidate)) return candidate;
    }
}

// ---------------------------------------------------------------------------
// The queue

Result<std::shared_ptr<ZELKRabbitMQQueue>> ZELKRabbitMQQueue::create(std::string name, std::string_view uri) {
    // Refused before connecting: the broker would only say so after a
    // round trip (and rabbitmq-c cannot encode an overlong one).
    if (auto refused = refused_short_string("queue name", name)) return *refused;
    auto connection = AmqpConnection::open(uri);
    if (!connection) return amqp_error(connection.error());
    return create_with_connection(std::move(name), std::move(*connection));
}

Result<std::shared_ptr<ZELKRabbitMQQueue>> ZELKRabbitMQQueue::create_with_connection(
    std::string name, std::shared_ptr<AmqpConnection> connection) {
    if (auto refused = refused_short_string("queue name", name)) return *refused;
    auto channel = AmqpChannel::open(std::move(connection));
    if (!channel) return amqp_error(channel.error());
    if (auto declared = (*channel)->declare_durable_queue(name); !declared) return amqp_error(declared.error());
    auto shared = std::make_shared<RabbitMQQueueShared>();
    shared->name = std::move(name);
    shared->channel = std::move(*channel);
    return std::make_shared<ZELKRabbitMQQueue>(std::move(shared));
}

Result<std::unique_ptr<ZELKQueueProducer>> ZELKRabbitMQQueue::create_producer() {
    return std::make_unique<RabbitMQProducer>(shared_->name, shared_->channel);
}

Result<std::unique_ptr<ZELKQueueConsumer>> ZELKRabbitMQQueue::create_consumer(std::string_view consumer_group) {
    std::string tag;
    {
        std::lock_guard lock(shared_->tags_mu);
        tag = rabbitmq_consumer_tag(consumer_group, shared_->consumer_tags);
        // A tag whose consume was given up may still become a consumer on
        // the broker until it is cancelled again: passed over too.
        if (!tag.empty() && shared_->channel->tag_held(tag)) {
            auto taken = shared_->consumer_tags;
            while (!tag.empty() && shared_->channel->tag_held(tag)) {
                taken.insert(tag);
                tag = rabbitmq_consumer_tag(consumer_group, taken);
            }
        }
        if (auto refused = refused_short_string("consumer tag", tag)) return *refused;
        if (!tag.empty()) shared_->consumer_tags.insert(tag);
    }
    auto stream = std::make_shared<AmqpDeliveryStream>();
    auto in_use = shared_->channel->consume(shared_->name, tag, stream);
    std::lock_guard lock(shared_->tags_mu);
    if (!in_use) {
        if (!tag.empty()) shared_->consumer_tags.erase(tag);
        return amqp_error(in_use.error());
    }
    // A tag the broker chose is held too, so no group text can reuse it.
    shared_->consumer_tags.insert(*in_use);
    return std::make_unique<RabbitMQConsumer>(shared_, std::move(*in_use), std::move(stream));
}

Result<ZELKQueueStats> ZELKRabbitMQQueue::fetch_rabbitmq_stats() {
    return Unexpected(ZELKError::other("Management API not configured. Use new_with_management() to enable."));
}

Result<ZELKQueueStats> ZELKRabbitMQQueue::get_stats() {
    if (auto managed = fetch_rabbitmq_stats()) return managed;
    auto counts = shared_->channel->connection().inspect_queue(shared_->name);
    if (!counts) return amqp_error(counts.error());
    ZELKQueueStats stats;
    stats.queue_name = shared_->name;
    stats.message_count = counts->message_count;
    stats.consumer_count = counts->consumer_count;
    return stats;
}

Result<void> ZELKRabbitMQQueue::purge() {
    if (auto r = shared_->channel->connection().purge_queue(shared_->name); !r) return amqp_error(r.error());
    return {};
}

Result<void> ZELKRabbitMQQueue::delete_queue() {
    if (auto r = shared_->channel->connection().delete_queue(shared_->name); !r) return amqp_error(r.error());
    return {};
}

// ---------------------------------------------------------------------------
// The producer

Result<void> RabbitMQProducer::send(ZELKQueueMessage message) {
    auto body = message_to_json(message);
    if (!body) return Unexpected(std::move(body.error()));
    if (auto r = channel_->publish(name_, *body); !r) return amqp_error(r.error());
    return {};
}

Result<void> RabbitMQProducer::send_batch(std::vector<ZELKQueueMessage> messages) {
    for (auto& message : messages)
        if (auto r = send(std::move(message)); !r) return r;
    return {};
}

// ---------------------------------------------------------------------------
// The consumer

RabbitMQConsumer::~RabbitMQConsumer() {
    std::vector<AmqpDelivery> held;
    {
        std::lock_guard lock(tags_mu_);
        forget_void_tags();
        held.reserve(tags_.size() + unparsed_.size());
        for (const auto& [tag, entry] : tags_) held.push_back(AmqpDelivery{tag, entry.epoch, {}});
        held.insert(held.end(), unparsed_.begin(), unparsed_.end());
    }
    // Bounded: when the broker cannot confirm the cancel in time (it blocks
    // the connection), the cancel and the refusals still go out later.
    (void)queue_->channel->release_consumer(tag_, stream_, held);
    std::lock_guard lock(queue_->tags_mu);
    queue_->consumer_tags.erase(tag_);
}

void RabbitMQConsumer::forget_void_tags() {
    if (!stream_->invalidated()) return;
    for (auto& [tag, entry] : tags_) voided_.insert(std::move(entry.id));
    tags_.clear();
    unparsed_.clear();
}

Result<std::optional<ZELKQueueMessage>> RabbitMQConsumer::receive() {
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard stream_lock(stream_mu_);
    auto next = stream_->next();
    if (!next) return Unexpected(ZELKError::other("Consumer error: " + next.error()));
    if (!*next) return std::nullopt;
    AmqpDelivery& delivery = **next;
    auto message = message_from_json(delivery.body);
    std::lock_guard tags_lock(tags_mu_);
    forget_void_tags();
    if (!message) {
        // Left unacknowledged; given back when this consumer is released.
        unparsed_.push_back(AmqpDelivery{delivery.tag, delivery.epoch, {}});
        return Unexpected(std::move(message.error()));
    }
    if (auto v = voided_.find(message->id); v != voided_.end()) voided_.erase(v);
    tags_.insert_or_assign(delivery.tag, Held{message->id, delivery.epoch});
    return std::optional<ZELKQueueMessage>(std::move(*message));
}

Result<void> RabbitMQConsumer::settle(std::string_view message_id, bool positive) {
    diag::log(diag::Level::Debug, kTarget, "{} message: {}", positive ? "Acknowledging" : "Negatively acknowledging",
              message_id);
    std::uint64_t tag = 0;
    Held entry;
    {
        std::lock_guard lock(tags_mu_);
        forget_void_tags();
        auto it = tags_.begin();
        while (it != tags_.end() && it->second.id != message_id) ++it;
        if (it == tags_.end()) {
            // Received here, but its channel has gone since: the broker has
            // taken it back and delivers it again, so it is not settled.
            if (voided_.contains(message_id))
                return Unexpected(ZELKError::other(fmt::format(
                    "Failed to {} message: {}", positive ? "ack" : "nack", kVoidedDelivery)));
            diag::log(diag::Level::Warn, kTarget, "Message ID not found for {}: {}",
                      positive ? "acknowledgment" : "negative acknowledgment", message_id);
            return {};
        }
        // Out of the map before the send: a second call for the id finds
        // nothing instead of sending the tag again.
        tag = it->first;
        entry = std::move(it->second);
        tags_.erase(it);
    }
    const AmqpDelivery delivery{tag, entry.epoch, {}};
    auto sent = positive ? queue_->channel->ack(delivery) : queue_->channel->nack(delivery);
    if (!sent) {
        std::lock_guard lock(tags_mu_);
        if (!stream_->invalidated())
            tags_.emplace(tag, std::move(entry));
        else
            voided_.insert(std::move(entry.id));
        return Unexpected(ZELKError::other(
            fmt::format("Failed to {} message: {}", positive ? "ack" : "nack", sent.error())));
    }
    if (positive)
        diag::log(diag::Level::Debug, kTarget, "Message {} acknowledged successfully", message_id);
    else
        diag::log(diag::Level::Debug, kTarget, "Message {} negatively acknowledged (will be requeued)", message_id);
    return {};
}

Result<void> RabbitMQConsumer::ack(std::string_view message_id) { return settle(message_id, true); }

Result<void> RabbitMQConsumer::nack(std::string_view message_id) { return settle(message_id, false); }

Result<void> RabbitMQConsumer::pause() {
    paused_.store(true, std::memory_order_release);
    return {};
}

Result<void> RabbitMQConsumer::resume() {
    paused_.store(false, std::memory_order_release);
    return {};
}

}  // namespace zelk
