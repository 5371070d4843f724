// The AMQP 0-9-1 queue: one durable broker queue, named after the queue,
// reached through a connection and one channel of its own. Producers publish
// the message's JSON form through the default exchange (persistent, so a
// durable queue keeps its messages across a broker restart); each consumer is
// a broker consumer that needs explicit acknowledgement.
//
// Rules beyond the plain protocol mapping:
// - A queue name or consumer tag the broker would answer by closing the
//   whole connection (longer than 255 bytes, or not UTF-8) is refused with
//   "RabbitMQ error: ..." before anything is sent.
// - Consumer tags are unique on the channel: a second consumer of one group
//   gets the group text + "-2" (then "-3", ...), since reusing a tag is a
//   connection error that would end every producer and consumer of the queue.
// - A released consumer cancels itself on the broker and gives back, with
//   requeue, every delivery it still holds, so other consumers get them at
//   once rather than when the queue object ends.
// - No call waits on the broker longer than the connection's stall bound
//   (its heartbeat): while the broker blocks the connection (a resource
//   alarm), statistics, purge, delete and new consumers fail at once, sends
//   fail once the bound passes without writing (or, when the message was
//   already partly written, saying it may still arrive), and acks are
//   written while the socket takes them (see AmqpConnection).
// - Statistics, purge and delete run on a channel of their own: a broker
//   error there (404 for a missing queue) closes only that channel.
// - When the broker closes the shared channel anyway (a consumer refused:
//   another application holds the queue exclusively, no read rights, the
//   queue is gone), that consumer fails with the broker's reason and the
//   queue goes on: the sends written behind the refused consume, which the
//   broker threw away, go out again (on the channel opened again, or on one
//   of their own when the queue was dropped meanwhile), so every send
//   reported done arrives, once. So that they stay few, a send waits for
//   the broker's answer, within the bound, while a consume still unanswered
//   has more than AmqpChannel::kMaxKept behind it. Consumers on the channel
//   end and their delivery tags are forgotten (the broker requeued what
//   they named); a refusal for those reasons finds none of this queue's
//   consumers alive. A close for another reason (a send the broker refuses,
//   such as one larger than it takes; a delivery left unacknowledged past
//   its limit) loses the sends it threw away, though reported done: without
//   publisher confirms nothing tells which ones it read.
// - `ack` and `nack` take the tag out of the map before sending it, so two
//   calls for one id never send it twice (a second one would close the
//   channel); a failed send puts it back.
// - A received message whose channel closed (or whose connection was lost)
//   before it was settled cannot be settled any more: `ack` and `nack` of
//   it fail, since the broker delivers it again. Only ids never received
//   (or already settled) succeed with a warning.
//
// There is no prefetch limit: the broker pushes a consumer the whole backlog,
// which waits in the consumer's stream, paused or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "queue/backends/amqp_connection.hpp"
#include "queue/queue.hpp"

namespace zelk {

// What a queue shares with its producers and consumers.
struct RabbitMQQueueShared {
    std::string name;
    std::shared_ptr<AmqpChannel> channel;
    std::mutex tags_mu;
    std::set<std::string, std::less<>> consumer_tags;  // held by live consumers
};

// The tag for a new consumer of `group`: the group text while no live
// consumer holds it, else the text + "-" + the lowest free number from 2.
// Empty for an empty group (the broker chooses).
std::string rabbitmq_consumer_tag(std::string_view group, const std::set<std::string, std::less<>>& in_use);

class ZELKRabbitMQQueue final : public ZELKQueue {
public:
    // Connects to the AMQP URI, opens the channel and declares the queue
    // durable. Any failure: Other "RabbitMQ error: ...", with nothing left
    // open; a name the protocol cannot carry fails before connecting.
    static Result<std::shared_ptr<ZELKRabbitMQQueue>> create(std::string name, std::string_view uri);
    static Result<std::shared_ptr<ZELKRabbitMQQueue>> create_with_connection(
        std::string name, std::shared_ptr<AmqpConnection> connection);

    explicit ZELKRabbitMQQueue(std::shared_ptr<RabbitMQQueueShared> shared) : shared_(std::move(shared)) {}

    Result<std::unique_ptr<ZELKQueueProducer>> create_producer() override;
    Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view consumer_group) override;
    // The broker's ready messages and consumers (a passive declare); every
    // other count 0.
    Result<ZELKQueueStats> get_stats() override;
    Result<void> purge() override;
    // Deletes the broker queue; this object keeps its connection and
    // channel (a later send is dropped by the broker).
    Result<void> delete_queue() override;

    // Statistics from the broker's management API. No constructor sets its
    // address and credentials, so it always fails with the not-configured
    // error and get_stats falls back to the passive declare.
    Result<ZELKQueueStats> fetch_rabbitmq_stats();

    const std::string& name() const noexcept { return shared_->name; }
    // The channel the queue, its producers and its consumers share.
    const std::shared_ptr<AmqpChannel>& channel() const noexcept { return shared_->channel; }

private:
    std::shared_ptr<RabbitMQQueueShared> shared_;
};

class RabbitMQProducer final : public ZELKQueueProducer {
public:
    RabbitMQProducer(std::string name, std::shared_ptr<AmqpChannel> channel)
        : name_(std::move(name)), channel_(std::move(channel)) {}

    Result<void> send(ZELKQueueMessage message) override;
    // One at a time; the first failure ends the batch.
    Result<void> send_batch(std::vector<ZELKQueueMessage> messages) override;

private:
    std::string name_;
    std::shared_ptr<AmqpChannel> channel_;
};

class RabbitMQConsumer final : public ZELKQueueConsumer {
public:
    RabbitMQConsumer(std::shared_ptr<RabbitMQQueueShared> queue, std::string tag,
                     std::shared_ptr<AmqpDeliveryStream> stream)
        : queue_(std::move(queue)), tag_(std::move(tag)), stream_(std::move(stream)) {}
    // Why `ack` or `nack` of a message received before its channel went fails.
    static constexpr std::string_view kVoidedDelivery =
        "the delivery was lost with its channel; the broker delivers the message again";

    // Cancels the broker consumer and gives back what it holds.
    ~RabbitMQConsumer() override;
    RabbitMQConsumer(const RabbitMQConsumer&) = delete;
    RabbitMQConsumer& operator=(const RabbitMQConsumer&) = delete;

    // None at once when paused; otherwise waits, without a time limit, for
    // the next delivery (none once the consumer was cancelled or its channel
    // closed). A body that is not a message fails with the reader's error
    // and stays unacknowledged.
    Result<std::optional<ZELKQueueMessage>> receive() override;
    Result<void> ack(std::string_view message_id) override;
    Result<void> nack(std::string_view message_id) override;
    Result<void> pause() override;
    Result<void> resume() override;

    // The tag the broker knows this consumer by.
    const std::string& tag() const noexcept { return tag_; }

private:
    struct Held {
        std::string id;
        std::uint64_t epoch;
    };
    Result<void> settle(std::string_view message_id, bool positive);
    // Forgets every tag once the channel they belong to has gone (tags_mu_).
    void forget_void_tags();

    std::shared_ptr<RabbitMQQueueShared> queue_;
    std::string tag_;
    std::shared_ptr<AmqpDeliveryStream> stream_;
    std::mutex stream_mu_;  // one receive at a time
    std::atomic<bool> paused_{false};
    std::mutex tags_mu_;
    std::map<std::uint64_t, Held> tags_;   // delivery tag -> message id, oldest first
    std::vector<AmqpDelivery> unparsed_;   // deliveries whose body was not a message
    // Ids of received messages whose channel closed or connection was lost
    // before they were settled: acknowledging one fails (the broker delivers
    // it again) rather than succeeding as an unknown id does.
    std::set<std::string, std::less<>> voided_;
};

}  // namespace zelk
