// One AMQP 0-9-1 connection, served by a thread of its own.
//
// rabbitmq-c is synchronous and not thread-safe per connection, so the
// connection state belongs to one I/O thread. Callers post commands
// (publish, ack, declare, consume, ...) and wait for their results; between
// commands the thread reads frames, hands each delivery to the stream of the
// consumer whose tag it carries, answers the broker's heartbeats and notices
// a cancelled consumer, a closed channel or a lost connection.
//
// Errors are the client's own texts: a broker's close as "<code> <text>"
// ("404 NOT_FOUND - no queue 'q' in vhost '/'"), a library failure as
// rabbitmq-c's description. They never contain the URI, which holds the
// password. The queue backend puts its prefixes before them.
//
// rabbitmq-c writes without a deadline, so a broker that stops reading
// (a stopped or wedged process) would hold the I/O thread, and every call
// queued behind it, in one write for ever. A watchdog thread beside it gives
// up the connection (shutdown of the socket, which fails that write) once
// the thread has been stuck in one step for the stall bound while nothing
// came from the broker. A live broker sends heartbeats even while it does
// not read, so a slow or blocked one is not cut off.
//
// A broker short of memory or disk blocks its publishers on purpose and
// says so (connection.blocked, a capability advertised at login): a publish
// then waits for connection.unblocked, up to the stall bound, without
// writing anything, and fails if the block outlasts it. The connection and
// its consumers live on.
//
// The pool keeps idle connections of this type: with no channel open the
// thread only answers heartbeats.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue/connection_pool.hpp"

namespace zelk {

template <class T>
using AmqpResult = std::expected<T, std::string>;

struct AmqpDelivery {
    std::uint64_t tag = 0;
    // The life of the channel the tag belongs to: tags restart on a reopened
    // channel, so an acknowledgement names the life it was given in.
    std::uint64_t epoch = 0;
    std::string body;
};

// The deliveries of one consumer, filled by the I/O thread.
class AmqpDeliveryStream {
public:
    // The next delivery, waiting for one without a time limit. None once the
    // stream has ended; a lost connection gives its error once, then none.
    AmqpResult<std::optional<AmqpDelivery>> next();

    // True once the deliveries handed out can no longer be acknowledged: the
    // channel closed or the connection was lost (the broker requeued them).
    bool invalidated() const noexcept { return invalidated_.load(std::memory_order_acquire); }

    // I/O thread side.
    void push(AmqpDelivery delivery);
    // The broker cancelled the consumer: what is buffered is still handed out.
    void end();
    // The channel closed (no error) or the connection was lost (`error`):
    // buffered deliveries are dropped, their tags being void.
    void invalidate(std::optional<std::string> error);
    std::deque<AmqpDelivery> take_buffered();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<AmqpDelivery> buffer_;
    bool ended_ = false;
    std::optional<std::string> error_;
    std::atomic<bool> invalidated_{false};
};

struct AmqpQueueCounts {
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

class AmqpConnection final : public QueueConnection {
public:
    // The longest queue name and consumer tag the protocol carries.
    static constexpr std::size_t kMaxShortString = 255;

    // Connects to an "amqp://" or "amqps://" URI (rabbitmq-c's parser) and
    // logs in with PLAIN on the URI's virtual host. amqps verifies the peer
    // and its host name against the system's trust store.
    static AmqpResult<std::shared_ptr<AmqpConnection>> open(std::string_view uri);

    // Closes the connection and joins the thread.
    ~AmqpConnection() override;
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // Queue commands that run on a channel opened for the command and closed
    // after it, so a broker error (404 for a missing queue) closes only that
    // channel.
    AmqpResult<AmqpQueueCounts> inspect_queue(std::string_view queue);  // passive declare
    AmqpResult<void> purge_queue(std::string_view queue);
    AmqpResult<void> delete_queue(std::string_view queue);

    // False once the connection is lost; it never comes back.
    bool alive() const noexcept { return !lost_.load(std::memory_order_acquire); }

    // How long the broker may stay silent while the I/O thread waits on it
    // before the connection is given up, and how long a publish waits out a
    // block: the negotiated heartbeat, or 600 s when the broker offers none.
    std::chrono::seconds stall_bound() const noexcept { return stall_bound_; }
    // True while the broker blocks publishes (a resource alarm).
    bool blocked() const noexcept { return blocked_.load(std::memory_order_acquire); }

    struct Io;        // what the I/O thread owns
    struct Command;   // one posted command

private:
    AmqpConnection();
    friend class AmqpChannel;

    template <class F>
    auto call(F&& f);
    void post(Command* command);
    void run_io();
    void watch();
    // I/O thread side of connection.blocked / connection.unblocked.
    void set_blocked(std::optional<std::string> reason);
    // Returns once the broker is not blocking publishes (or the connection
    // is lost); fails once `deadline` passes first. The deadline is set on
    // the first wait, from the stall bound.
    AmqpResult<void> wait_unblocked(std::optional<std::chrono::steady_clock::time_point>& deadline);

    std::unique_ptr<Io> io_;
    int wake_fd_ = -1;
    int socket_fd_ = -1;
    std::chrono::seconds stall_bound_{600};
    std::mutex mu_;
    std::vector<Command*> pending_;
    std::atomic<bool> work_{false};  // pending_ is not empty (read without the lock)
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    std::thread thread_;

    // The watchdog reads these; only the I/O thread writes them. The mark
    // moves whenever the thread finishes a step (a command, a turn of its
    // loop); it stands still while one write or read hangs.
    std::atomic<bool> in_poll_{false};
    std::atomic<std::uint64_t> io_mark_{0};
    std::atomic<bool> stalled_{false};
    std::mutex watch_mu_;
    std::condition_variable watch_cv_;
    bool watch_stop_ = false;
    std::thread watchdog_;

    std::atomic<bool> blocked_{false};
    std::mutex blocked_mu_;
    std::condition_variable blocked_cv_;
    std::string blocked_reason_;
};

// A channel of a connection, shared by a queue and everything made from it.
// The broker may close it (a refused command, an unknown delivery tag): the
// consumers on it end, and the next publish or consume opens it again, so
// one broker error does not fail every later operation.
class AmqpChannel {
public:
    static AmqpResult<std::shared_ptr<AmqpChannel>> open(std::shared_ptr<AmqpConnection> connection);
    ~AmqpChannel();
    AmqpChannel(const AmqpChannel&) = delete;
    AmqpChannel& operator=(const AmqpChannel&) = delete;

    AmqpConnection& connection() const noexcept { return *connection_; }

    // queue.declare, durable, neither exclusive nor auto-deleted.
    AmqpResult<AmqpQueueCounts> declare_durable_queue(std::string_view queue);
    // basic.publish to the default exchange, persistent (delivery mode 2),
    // neither mandatory nor immediate; returns once written. While the
    // broker blocks the connection it waits for the block to end, up to the
    // stall bound, then fails without writing.
    AmqpResult<void> publish(std::string_view routing_key, std::string_view body);
    // basic.consume with explicit acknowledgement; `tag` empty lets the
    // broker choose. Returns the tag in use; deliveries go to `stream`.
    AmqpResult<std::string> consume(std::string_view queue, std::string_view tag,
                                    std::shared_ptr<AmqpDeliveryStream> stream);
    // basic.ack / basic.nack (requeue) of one delivery. A tag of an earlier
    // life of the channel is never sent: it fails.
    AmqpResult<void> ack(const AmqpDelivery& delivery);
    AmqpResult<void> nack(const AmqpDelivery& delivery);
    // Cancels the consumer on the broker, then refuses with requeue what its
    // stream still buffers, every delivery in `held`, and whatever arrives
    // for it until the cancel is confirmed. Nothing is sent for tags of an
    // earlier life of the channel.
    void release_consumer(const std::string& tag, const std::shared_ptr<AmqpDeliveryStream>& stream,
                          const std::vector<AmqpDelivery>& held);

private:
    AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t number)
        : connection_(std::move(connection)), number_(number) {}

    std::shared_ptr<AmqpConnection> connection_;
    std::uint16_t number_;
};

}  // namespace zelk
