/*
 * Implements a message queue on a Redis list, with each queue call, producer and consumer working
 * on a link from open_link and sending nearly every command through run, which turns lost
 * connections and server error replies into one kind of error. Producers append JSON text; receive
 * pops it and files the text in held_, from which nack later rebuilds the message or dead-letters
 * it, while ack just drops it. Two mutexes are involved: link_->mu orders commands on a
 * connection, held_mu_ guards only the kept texts. Where both are held, link_->mu comes first, so
 * held_mu_ must never be held while taking it.
 */
#include "queue/backends/redis_backend.hpp"

#include <limits>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/number_parse.hpp"
#include "queue/message_json.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::queue::backends::redis_backend";
constexpr std::string_view kRetryField = "retry_count";

using redis::Reply;

// The reply, or RedisError with the connection's own text or the server's
// error reply.
Result<Reply> run(redis::Connection& c, std::initializer_list<std::string_view> args,
                  std::chrono::milliseconds server_wait = {}) {
    auto r = c.command(args, server_wait);
    if (!r) return Unexpected(ZELKError::from_redis(std::move(r.error().message)));
    // An error reply is still a completed round trip, so the check above passes it. Callers of run
    // therefore never see an error reply and test only for the shape they expect.
    if (r->is_error()) return Unexpected(ZELKError::from_redis(std::move(r->str)));
    return std::move(*r);
}

// A connection of the queue's own kind: one attempt, never re-established.
Result<std::unique_ptr<RedisQueueLink>> open_link(const RedisQueueClient& client) {
    redis::ConnectPolicy policy;
    policy.retries = 0;
    policy.attempt_timeout = client.options.connect_timeout;
    policy.command_timeout = client.options.command_timeout;
    policy.never_reconnect = true;
    auto connection = redis::Connection::open(client.url, std::move(policy));
    if (!connection) return Unexpected(ZELKError::from_redis(std::move(connection.error().message)));
    auto link = std::make_unique<RedisQueueLink>();
    link->connection = std::move(*connection);
    return link;
}

// The queue's refusal count: a hash of exactly one field whose value reads
// as u32. Anything else, a failed command included, counts 0.
std::uint32_t read_retry_count(redis::Connection& c, std::string_view meta) {
    // HGETALL answers with field and value in turn, so one field gives two elements and the value
    // is elements[1]: "retry_count", "2" reads as 2. A missing key gives an empty array and so
    // counts 0. The field's name is not checked.
    auto r = c.command({"HGETALL", meta});
    if (!r || r->type != Reply::Type::Array || r->elements.size() != 2) return 0;
    const Reply& value = r->elements[1];
    if (value.type != Reply::Type::String) return 0;
    auto n = parse_u64(value.str);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue

std::shared_ptr<ZELKRedisQueue> ZELKRedisQueue::new_with_client(std::string name, redis::RedisUrl client,
                                                                 RedisQueueOptions options) {
    // nack calls this without testing it, and calling an empty std::function throws, so the
    // default has to be in place before the options are shared as const.
    if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto shared = std::make_shared<RedisQueueClient>(
        RedisQueueClient{std::move(name), std::move(client), std::move(options)});
    return std::make_shared<ZELKRedisQueue>(std::move(shared));
}

Result<std::unique_ptr<ZELKQueueProducer>> ZELKRedisQueue::create_producer() {
    auto link = open_link(*client_);
    if (!link) return Unexpected(std::move(link.error()));
    // The producer gets a copy of the name and its own link, so it does not depend on the queue
    // object staying alive.
    return std::make_unique<RedisQueueProducer>(client_->name, std::move(*link));
}

Result<std::unique_ptr<ZELKQueueConsumer>> ZELKRedisQueue::create_consumer(std::string_view) {
    auto link = open_link(*client_);
    if (!link) return Unexpected(std::move(link.error()));
    return std::make_unique<RedisQueueConsumer>(client_, std::move(*link));
}

Result<ZELKQueueStats> ZELKRedisQueue::get_stats() {
    auto link = open_link(*client_);
    if (!link) return Unexpected(std::move(link.error()));
    auto r = run(*(*link)->connection, {"LLEN", client_->name});
    if (!r) return Unexpected(std::move(r.error()));
    ZELKQueueStats stats;
    stats.queue_name = client_->name;
    // The reply's integer is signed; without the test a negative value would turn into a huge
    // unsigned count.
    stats.message_count = r->integer > 0 ? static_cast<std::uint64_t>(r->integer) : 0;
    return stats;
}

Result<void> ZELKRedisQueue::purge() {
    auto link = open_link(*client_);
    if (!link) return Unexpected(std::move(link.error()));
    // DEL of a key that does not exist is no error, so purging an empty queue succeeds. Messages
    // consumers already popped are untouched, and a nack can still put them back on the list.
    if (auto r = run(*(*link)->connection, {"DEL", client_->name}); !r) return Unexpected(std::move(r.error()));
    return {};
}

// Redis creates a list at its first push and drops it when empty, so removing the key is all there
// is to deleting; a later send simply starts the list again.
Result<void> ZELKRedisQueue::delete_queue() { return purge(); }

// ---------------------------------------------------------------------------
// The producer

Result<void> RedisQueueProducer::send(ZELKQueueMessage message) {
    // Serialised before the lock, so a slow or failing message does not hold up other senders on
    // this link.
    auto text = message_to_json(message);
    if (!text) return Unexpected(std::move(text.error()));
    std::lock_guard lock(link_->mu);
    if (auto r = run(*link_->connection, {"RPUSH", queue_, *text}); !r) return Unexpected(std::move(r.error()));
    return {};
}

Result<void> RedisQueueProducer::send_batch(std::vector<ZELKQueueMessage> messages) {
    // Held for the whole batch, so another send on this producer cannot land between its messages;
    // producers on other connections still can.
    std::lock_guard lock(link_->mu);
    std::string text;
    for (const auto& message : messages) {
        // The buffer is reused and the writer appends, so without this each element would also
        // contain the messages before it.
        text.clear();
        if (auto w = append_message_json(text, message); !w) return w;
        if (auto r = run(*link_->connection, {"RPUSH", queue_, text}); !r) return Unexpected(std::move(r.error()));
    }
    return {};
}

// ---------------------------------------------------------------------------
// The consumer

Result<std::optional<ZELKQueueMessage>> RedisQueueConsumer::receive() {
    // Looked at once, before blocking: a receive already waiting in BLPOP can still return a
    // message after pause.
    if (paused_.load(std::memory_order_acquire)) return std::nullopt;
    Result<Reply> r;
    {
        // Kept through the blocking pop, so a nack from another thread waits until it ends. It is
        // released before held_mu_ is taken.
        std::lock_guard lock(link_->mu);
        r = run(*link_->connection, {"BLPOP", client_->name, ZELKRedisQueue::kReceiveTimeoutSecs},
                ZELKRedisQueue::kReceiveTimeout);
    }
    if (!r) return Unexpected(std::move(r.error()));
    if (r->type == Reply::Type::Nil) return std::nullopt;  // the 5 s passed
    // BLPOP answers with the list's name, then the popped element, hence two elements with the
    // text second.
    if (r->type != Reply::Type::Array || r->elements.size() != 2 || r->elements[1].type != Reply::Type::String)
        return Unexpected(ZELKError::from_redis("unexpected reply to BLPOP"));
    std::string& text = r->elements[1].str;
    // The element is off the list whether or not it reads.
    auto message = message_from_json(text);
    if (!message) return Unexpected(std::move(message.error()));
    std::optional<Held> dropped;
    {
        std::lock_guard lock(held_mu_);
        held_.push_back(Held{message->id, std::move(text)});
        // Checked after the push: the 1025th message moves the oldest out and leaves 1024. Moving
        // it into dropped lets the warning be logged after the lock is released.
        if (held_.size() > kMaxHeld) {
            dropped.emplace(std::move(held_.front()));
            held_.pop_front();
        }
    }
    if (dropped)
        diag::log(diag::Level::Warn, kTarget,
                  "Consumer of queue {} holds more than {} unacknowledged messages; message {} can no longer be "
                  "negatively acknowledged",
                  client_->name, kMaxHeld, dropped->id);
    return std::optional<ZELKQueueMessage>(std::move(*message));
}

// Returns a copy, since another thread may acknowledge or evict the entry once the lock is gone.
// With duplicate ids the oldest entry is found, the same one forget_held removes.
std::optional<RedisQueueConsumer::Held> RedisQueueConsumer::find_held(std::string_view id) const {
    std::lock_guard lock(held_mu_);
    for (const auto& h : held_)
        if (h.id == id) return h;
    return std::nullopt;
}

void RedisQueueConsumer::forget_held(std::string_view id) {
    std::optional<Held> settled;  // released after the lock
    std::lock_guard lock(held_mu_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->id != id) continue;
        settled.emplace(std::move(*it));
        held_.erase(it);
        return;
    }
}

Result<void> RedisQueueConsumer::ack(std::string_view message_id) {
    // BLPOP already took the message off the list, so nothing is left to tell Redis, and an
    // unknown id succeeds too. Without link_->mu this does not wait for a running receive or nack.
    forget_held(message_id);
    return {};
}

Result<void> RedisQueueConsumer::nack(std::string_view message_id) {
    diag::log(diag::Level::Info, kTarget, "Message negatively acknowledged: {}", message_id);
    const std::string& queue = client_->name;
    const std::string meta = ZELKRedisQueue::meta_key(queue);
    // Held until the end, through the wait: nothing else runs on this
    // consumer's connection meanwhile.
    std::lock_guard lock(link_->mu);
    redis::Connection& c = *link_->connection;
    const std::uint32_t count = read_retry_count(c, meta);

    if (count >= ZELKRedisQueue::kMaxRetries) {
        diag::log(diag::Level::Warn, kTarget, "Message {} exceeded max retries ({}), moving to dead letter queue",
                  message_id, ZELKRedisQueue::kMaxRetries);
        // The message's text first, so the id on the list always has it.
        if (auto held = find_held(message_id)) {
            auto r = run(c, {"HSET", ZELKRedisQueue::dlq_messages_key(queue), message_id, held->text});
            if (!r) return Unexpected(std::move(r.error()));
        }
        if (auto r = run(c, {"RPUSH", ZELKRedisQueue::dlq_key(queue), message_id}); !r)
            return Unexpected(std::move(r.error()));
        // Only after both writes succeeded, so a failure above leaves the text available for
        // another nack.
        forget_held(message_id);
        // Starts the count afresh: the next refusal on this queue finds no field and reads 0.
        if (auto r = run(c, {"HDEL", meta, kRetryField}); !r) return Unexpected(std::move(r.error()));
        return {};
    }

    const std::uint32_t next = count + 1;
    // The branch above leaves count at 0, 1 or 2, so the shift gives 1000, 2000 or 4000 ms and
    // cannot overflow.
    const std::chrono::milliseconds delay(1000ull << count);
    diag::log(diag::Level::Info, kTarget, "Message {} scheduled for retry {}/{} after {}ms delay", message_id, next,
              ZELKRedisQueue::kMaxRetries, delay.count());
    if (auto r = run(c, {"HSET", meta, kRetryField, std::to_string(next)}); !r)
        return Unexpected(std::move(r.error()));
    client_->options.sleep(delay);

    // Back at the tail, one retry more. The record stays when the push
    // fails, so a later nack can try again.
    auto held = find_held(message_id);
    // Looked up after the wait, so a message acknowledged meanwhile is not put back.
    if (!held) return {};
    auto message = message_from_json(held->text);
    if (!message) return Unexpected(std::move(message.error()));  // read once already at receive
    // Stops at the maximum, since one more would wrap to 0.
    if (message->retry_count != std::numeric_limits<std::uint32_t>::max()) ++message->retry_count;
    auto text = message_to_json(*message);
    if (!text) return Unexpected(std::move(text.error()));
    if (auto r = run(c, {"RPUSH", queue, *text}); !r) return Unexpected(std::move(r.error()));
    forget_held(message_id);
    return {};
}

Result<void> RedisQueueConsumer::pause() {
    // Affects receive alone; ack and nack go on working for messages already received.
    paused_.store(true, std::memory_order_release);
    return {};
}

Result<void> RedisQueueConsumer::resume() {
    paused_.store(false, std::memory_order_release);
    return {};
}

}  // namespace zelk
