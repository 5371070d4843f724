// The three interfaces every queue backend implements. Operations block until
// done and return Result; a queue is shared (std::shared_ptr) and used from
// many threads at once, while producers and consumers belong to the caller
// that created them and may move between threads.
//
// `send_multi`, `receive_multi` and `ack_multi` are built here on the
// backend's own operations; no backend replaces them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "queue/message.hpp"

namespace zelk {

class ZELKQueueProducer {
public:
    virtual ~ZELKQueueProducer() = default;

    virtual Result<void> send(ZELKQueueMessage message) = 0;
    virtual Result<void> send_batch(std::vector<ZELKQueueMessage> messages) = 0;

    // Sends a copy of each message in order; the first failure is returned
    // and the messages before it stay sent.
    Result<void> send_multi(std::span<const ZELKQueueMessage> messages);
};

class ZELKQueueConsumer {
public:
    virtual ~ZELKQueueConsumer() = default;

    // One message, or none when nothing is available (or, where the backend
    // says so, the consumer is paused).
    virtual Result<std::optional<ZELKQueueMessage>> receive() = 0;
    virtual Result<void> ack(std::string_view message_id) = 0;
    virtual Result<void> nack(std::string_view message_id) = 0;
    virtual Result<void> pause() = 0;
    virtual Result<void> resume() = 0;

    // `max_messages` receives in a row; the list always has that many
    // entries, absent where a receive found nothing. A receive that fails
    // after messages were taken ends the loop without losing them: they are
    // returned, the rest of the list absent, and the failure logged. A
    // failure before any message was taken is returned.
    Result<std::vector<std::optional<ZELKQueueMessage>>> receive_multi(std::size_t max_messages);

    // Acknowledges each id in order; the first failure is returned.
    Result<void> ack_multi(std::span<const std::string> message_ids);
};

class ZELKQueue {
public:
    virtual ~ZELKQueue() = default;

    virtual Result<std::unique_ptr<ZELKQueueProducer>> create_producer() = 0;
    // The backend reads `consumer_group` as its group or subscription name.
    virtual Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view consumer_group) = 0;
    virtual Result<ZELKQueueStats> get_stats() = 0;
    // Removes every waiting message.
    virtual Result<void> purge() = 0;
    // Removes the queue's data from its backend (the operation the manager's
    // delete_queue calls; `delete` itself is a keyword).
    virtual Result<void> delete_queue() = 0;
};

}  // namespace zelk
