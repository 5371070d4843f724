// The Redis list queue: a queue named Q is the Redis list Q, each element one
// message's JSON form, oldest at the head. Producers RPUSH, consumers BLPOP
// (5 s server-side), so all consumers of a queue compete for its messages,
// whatever their group.
//
// Keys of a queue Q (every key is sent as an argument, whatever its bytes):
//   Q                  list of message JSON texts
//   "Q_meta"           hash, field "retry_count": refusals since the last
//                      dead-lettering, counted per queue, not per message
//   "Q_dlq"            list of dead-lettered message ids
//   "Q_dlq_messages"   hash, id -> the dead-lettered message's JSON text
// Only Q is ever removed (purge, delete); the other keys stay.
//
// Connections: every producer and consumer opens one of its own, and its
// commands take turns under its mutex. A connection is opened with one
// attempt and never re-established: once it fails, every later command on
// it fails, so a BLPOP whose reply was lost is never sent again. A command
// waits for its reply up to `command_timeout` (a BLPOP that long beyond its
// own 5 s): a server silent for that long is taken as gone, since waiting
// for ever hangs the caller. Only a reply the server sends after that limit
// is lost with its message.
//
// `nack` counts a retry in "Q_meta", waits 1, 2, then 4 s holding the
// consumer's connection, and puts the message back at the tail with
// retry_count + 1; the fourth refusal in a row dead-letters it instead. A
// consumer keeps the text of each message it received and has neither
// acknowledged nor refused (at most 1024, oldest dropped first), since the
// list no longer holds it: that is what goes back, or to the dead letters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "queue/queue.hpp"
#include "redis/redis_connection.hpp"
#include "redis/redis_url.hpp"

namespace zelk {

struct RedisQueueOptions {
    // One attempt, covering the TCP connect and AUTH/SELECT.
    std::chrono::milliseconds connect_timeout{5000};
    // How long a command may wait for its reply, beyond BLPOP's own wait;
    // past it the connection is dropped for good and the call fails.
    std::chrono::milliseconds command_timeout{5000};
    // The wait before a refused message goes back (tests record it);
    // defaults to sleeping.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// What a queue hands its producers and consumers: the address and options.
struct RedisQueueClient {
    std::string name;
    redis::RedisUrl url;
    RedisQueueOptions options;
};

// A producer's or consumer's own connection; commands take turns under `mu`.
struct RedisQueueLink {
    std::mutex mu;
    std::shared_ptr<redis::Connection> connection;
};

class ZELKRedisQueue final : public ZELKQueue {
public:
    // Refusals counted before a message is dead-lettered.
    static constexpr std::uint32_t kMaxRetries = 3;
    // BLPOP's server-side timeout, as sent and as waited for.
    static constexpr std::string_view kReceiveTimeoutSecs = "5";
    static constexpr std::chrono::seconds kReceiveTimeout{5};

    // Keeps the name and the parsed address; opens nothing.
    static std::shared_ptr<ZELKRedisQueue> new_with_client(std::string name, redis::RedisUrl client,
                                                           RedisQueueOptions options = {});

    explicit ZELKRedisQueue(std::shared_ptr<const RedisQueueClient> client) : client_(std::move(client)) {}

    Result<std::unique_ptr<ZELKQueueProducer>> create_producer() override;
    // The group is not used: every consumer of the queue pops the same list.
    Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view consumer_group) override;
    // LLEN on a connection of its own; consumer and producer counts 0.
    Result<ZELKQueueStats> get_stats() override;
    // DEL of the list on a connection of its own.
    Result<void> purge() override;
    // The same DEL; the meta and dead-letter keys stay.
    Result<void> delete_queue() override;

    static std::string meta_key(std::string_view queue) { return std::string(queue) + "_meta"; }
    static std::string dlq_key(std::string_view queue) { return std::string(queue) + "_dlq"; }
    static std::string dlq_messages_key(std::string_view queue) { return std::string(queue) + "_dlq_messages"; }

private:
    std::shared_ptr<const RedisQueueClient> client_;
};

class RedisQueueProducer final : public ZELKQueueProducer {
public:
    RedisQueueProducer(std::string queue, std::unique_ptr<RedisQueueLink> link)
        : queue_(std::move(queue)), link_(std::move(link)) {}

    // Serialises, then RPUSH; a message that cannot be written sends nothing.
    Result<void> send(ZELKQueueMessage message) override;
    // One RPUSH per message under one lock; the first failure ends the batch
    // and what was pushed before it stays.
    Result<void> send_batch(std::vector<ZELKQueueMessage> messages) override;

private:
    std::string queue_;
    std::unique_ptr<RedisQueueLink> link_;
};

class RedisQueueConsumer final : public ZELKQueueConsumer {
public:
    // Received messages kept for `nack`; past this the oldest is dropped
    // with a warning.
    static constexpr std::size_t kMaxHeld = 1024;

    RedisQueueConsumer(std::shared_ptr<const RedisQueueClient> client, std::unique_ptr<RedisQueueLink> link)
        : client_(std::move(client)), link_(std::move(link)) {}

    // None at once when paused (nothing sent); otherwise BLPOP, none after
    // its 5 s. An element that is not a message fails with the reader's
    // error and is gone from the list.
    Result<std::optional<ZELKQueueMessage>> receive() override;
    // Forgets the kept message; sends nothing.
    Result<void> ack(std::string_view message_id) override;
    // Counts the retry and waits, then puts the kept message back; at the
    // count's limit dead-letters it instead. An id this consumer does not
    // hold puts nothing back, though counting and waiting happen as for
    // any other.
    Result<void> nack(std::string_view message_id) override;
    Result<void> pause() override;
    Result<void> resume() override;

private:
    struct Held {
        std::string id;
        std::string text;  // the element as it was popped
    };
    std::optional<Held> find_held(std::string_view id) const;
    void forget_held(std::string_view id);

    std::shared_ptr<const RedisQueueClient> client_;
    std::unique_ptr<RedisQueueLink> link_;
    std::atomic<bool> paused_{false};
    // Never taken while waiting on Redis.
    mutable std::mutex held_mu_;
    std::deque<Held> held_;  // oldest first
};

}  // namespace zelk
