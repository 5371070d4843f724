// One AMQP 0-9-1 connection, served by a thread of its own.
//
// rabbitmq-c is synchronous and not thread-safe per connection, so the
// connection state belongs to one I/O thread. Callers post commands
// (publish, ack, declare, consume, ...) and wait for their results. The
// thread never waits on the broker inside a command: it reads frames
// (deliveries, answers, heartbeats, the broker's notices) and writes what
// is queued, both without blocking, and matches each answer to the request
// that waits for it. rabbitmq-c only encodes and decodes: the socket, with
// TLS over it for amqps, is the connection's own (amqp_wire.hpp), and so
// are the login and the heartbeats. Frames are encoded here (rabbitmq-c's
// method and property encoders) into a queue of write units, written as far
// as the socket takes them (send on the non-blocking socket, or SSL_write
// in partial-write mode over TLS); what is read is decoded by rabbitmq-c.
//
// Every command ends within the stall bound, the negotiated heartbeat (at
// most the 600 s asked for at login, which is taken when the broker offers
// none):
// - a broker under a resource alarm blocks the connection and says so
//   (connection.blocked, a capability advertised at login). A publish then
//   waits, unwritten, for connection.unblocked, up to the bound, and fails;
//   a request that needs the broker's answer fails at once, without writing
//   (the broker reads nothing while it blocks, so no answer would come);
//   acknowledgements are still written.
// - a unit not written by its deadline is taken out of the queue and never
//   written later; one written in part cannot be taken back: it is finished
//   once the broker reads again (a publish fails saying the message may
//   still arrive, an acknowledgement counts as done: the broker applies it
//   when it reads, as any written one).
// - a request written but unanswered by its deadline is given up by its
//   caller; its answer, when it comes, is still matched to it (the channel
//   it used stays reserved until then), never to a later request.
// - whether the broker is alive is judged in one place, by the protocol's
//   rule: nothing from it (no heartbeat either) for two heartbeat intervals,
//   as a broker may send its heartbeat as late as once per interval. Such a
//   broker has stalled: the connection is given up and every call on it fails with
//   why. A call reaching its deadline before that only ends, saying how far
//   it got.
//
// A broker that refuses a request (a consume, a declare) closes the channel
// and throws away all that comes on it until the client's close-ok. The
// publishes written behind a request still unanswered are kept until its
// answer (up to AmqpChannel::kMaxKept bytes: past that a publish waits,
// unwritten, for the answer, within the bound), and when the close comes
// they go out again with those not written yet, on the channel opened again
// (on one opened for them when the client is closing it): a publish
// reported done is never lost to another call's refusal, and is not sent
// twice. Only that: when the broker closes the channel for another reason
// (a publish it refuses, such as one larger than it takes; a delivery left
// unacknowledged too long), nothing tells which publishes it read before
// the close (the shared channel has no publisher confirms), so those it
// threw away then are lost, though reported done. Acknowledgements written
// behind a refused request are thrown away as well: the close requeues
// their deliveries, which come again (their tags are void on the channel
// opened again).
//
// Errors are the client's own texts: a broker's close as "<code> <text>"
// ("404 NOT_FOUND - no queue 'q' in vhost '/'"), a library failure as
// rabbitmq-c's description. They never contain the URI, which holds the
// password. The queue backend puts its prefixes before them.
//
// The pool keeps idle connections of this type: with no channel open the
// thread only exchanges heartbeats.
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
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
    // and its host name (an address: the certificate's addresses) against
    // the system's trust store.
    static AmqpResult<std::shared_ptr<AmqpConnection>> open(std::string_view uri);

    // Says goodbye to the broker (bounded: a broker that reads nothing is
    // left after a few seconds) and joins the thread.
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

    // The longest a call waits on the broker: the negotiated heartbeat (at
    // most 600 s, also when the broker offers none). The broker is given up
    // once silent for twice the heartbeat.
    std::chrono::seconds stall_bound() const noexcept { return stall_bound_; }
    // True while the broker blocks the connection (a resource alarm).
    bool blocked() const noexcept { return blocked_.load(std::memory_order_acquire); }

    struct Io;        // what the I/O thread owns
    struct Command;   // one posted command

private:
    AmqpConnection();
    friend class AmqpChannel;

    // Runs `start` on the I/O thread and waits until the command it starts
    // is done; `start` completes it at once or leaves it to the thread,
    // which completes it by its deadline.
    template <class F>
    void run(Command& command, F&& start);
    void post(Command* command);
    void run_io();
    // I/O thread side of connection.blocked / connection.unblocked.
    void set_blocked(std::optional<std::string> reason);
    std::string blocked_reason() const;

    std::unique_ptr<Io> io_;
    int wake_fd_ = -1;
    std::chrono::seconds stall_bound_{600};
    std::size_t frame_max_ = 0;
    std::mutex mu_;
    std::vector<Command*> pending_;
    std::atomic<bool> work_{false};  // pending_ is not empty (read without the lock)
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> lost_{false};
    std::thread thread_;

    std::atomic<bool> blocked_{false};
    mutable std::mutex blocked_mu_;
    std::string blocked_reason_;

    // Consumer tags of consumes given up before their answer came: busy on
    // their channel until the broker has confirmed and then cancelled them.
    mutable std::mutex limbo_mu_;
    std::set<std::pair<std::uint16_t, std::string>> limbo_;
};

// A channel of a connection, shared by a queue and everything made from it.
// The broker may close it (a refused command, an unknown delivery tag): the
// consumers on it end, and the next publish or consume opens it again, so
// one broker error does not fail every later operation; publishes the
// broker threw away behind a refused command go out again.
class AmqpChannel {
public:
    static AmqpResult<std::shared_ptr<AmqpChannel>> open(std::shared_ptr<AmqpConnection> connection);
    // Closes the channel on the broker without waiting for it.
    ~AmqpChannel();
    AmqpChannel(const AmqpChannel&) = delete;
    AmqpChannel& operator=(const AmqpChannel&) = delete;

    AmqpConnection& connection() const noexcept { return *connection_; }

    // queue.declare, durable, neither exclusive nor auto-deleted.
    AmqpResult<AmqpQueueCounts> declare_durable_queue(std::string_view queue);
    // basic.publish to the default exchange, persistent (delivery mode 2),
    // neither mandatory nor immediate; returns once written to the socket.
    // While the broker blocks the connection it waits, unwritten, for the
    // block to end, up to the stall bound. A message written in part when
    // the bound passes is finished later: the error then says it may still
    // arrive (kMayStillArrive ends it).
    AmqpResult<void> publish(std::string_view routing_key, std::string_view body);
    static constexpr std::string_view kMayStillArrive = "; the message may still arrive";
    // Publishes written behind a request still awaiting the broker's answer
    // are kept (for sending again, should the broker refuse it) up to this
    // many bytes on the channel, and one more message; past that a publish
    // waits, unwritten, for the answer, up to the stall bound.
    static constexpr std::size_t kMaxKept = std::size_t{8} << 20;
    // basic.consume with explicit acknowledgement; `tag` empty lets the
    // broker choose. Returns the tag in use; deliveries go to `stream`.
    AmqpResult<std::string> consume(std::string_view queue, std::string_view tag,
                                    std::shared_ptr<AmqpDeliveryStream> stream);
    // True while a consume with `tag` that was given up may still be (or
    // become) a consumer on the broker: the tag must not be used meanwhile.
    bool tag_held(std::string_view tag) const;
    // basic.ack / basic.nack (requeue) of one delivery, done once written.
    // A tag of an earlier life of the channel is never sent: it fails. One
    // not written within the stall bound fails and is never written.
    AmqpResult<void> ack(const AmqpDelivery& delivery);
    AmqpResult<void> nack(const AmqpDelivery& delivery);
    // Cancels the consumer on the broker, then refuses with requeue what its
    // stream still buffers, every delivery in `held`, and whatever arrives
    // for it until the cancel is confirmed. Nothing is sent for tags of an
    // earlier life of the channel. Returns once the broker confirmed the
    // cancel, or fails by the stall bound (at once while the broker blocks
    // the connection); the cancel and the refusals are then still written
    // once the broker reads.
    AmqpResult<void> release_consumer(const std::string& tag, const std::shared_ptr<AmqpDeliveryStream>& stream,
                                      const std::vector<AmqpDelivery>& held);

private:
    AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t number)
        : connection_(std::move(connection)), number_(number) {}
    AmqpResult<void> settle(const AmqpDelivery& delivery, bool positive);

    std::shared_ptr<AmqpConnection> connection_;
    std::uint16_t number_;
};

}  // namespace zelk
