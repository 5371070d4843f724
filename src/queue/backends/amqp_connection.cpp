#include "queue/backends/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "queue/backends/amqp_wire.hpp"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// The heartbeat asked for at login. The login takes the smaller of this and
// the broker's suggestion, so any suggestion the broker makes below it wins;
// when the broker suggests none, it settles on this and tells the broker so
// in its tune-ok. A connection always has a heartbeat.
constexpr int kHeartbeatCap = 600;
// The bounds of the TCP connection with its TLS handshake, and of the login
// (rabbitmq-c's own bound for its login).
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kLoginTimeout = std::chrono::seconds(12);
// Bounds the goodbye to a broker that no longer reads or answers.
constexpr auto kGoodbye = std::chrono::seconds(5);
// Frames read in one go before posted commands get their turn again.
constexpr int kFramesPerTurn = 256;
// Write units handed to the socket in one call.
constexpr std::size_t kGather = 64;
// How long a caller and the I/O thread spin for each other before sleeping:
// a command's round trip is a few microseconds when neither has to be woken.
constexpr auto kSpin = std::chrono::microseconds(10);
// Type, channel and size before a frame's payload, the end octet after it.
constexpr std::size_t kFrameOverhead = 8;

amqp_bytes_t bytes_of(std::string_view s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string text_of(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string library_text(int status) { return amqp_error_string2(status); }

// A broker's close of the connection or of a channel: "<code> <text>".
template <class Close>
std::string close_text(const amqp_method_t& method) {
    const auto* m = static_cast<const Close*>(method.decoded);
    return fmt::format("{} {}", m->reply_code, text_of(m->reply_text));
}

std::string unexpected_text(amqp_method_number_t id) {
    return fmt::format("unexpected method 0x{:08x} from the broker", id);
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// Only the address is used: waking a word whose owner has already gone is
// harmless, which is what lets a waiter leave as soon as it sees the result.
void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

template <class Pred>
bool spin_until(Pred pred) {
    const auto until = Clock::now() + kSpin;
    do {
        for (int i = 0; i < 64; ++i) {
            if (pred()) return true;
            cpu_relax();
        }
    } while (Clock::now() < until);
    return pred();
}

// How long nothing has come from the peer, as the kernel saw it: heartbeats
// count, whether or not they have been read yet. Unknown counts as silent.
std::chrono::milliseconds peer_silence(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// ---------------------------------------------------------------------------
// Frame encoding: rabbitmq-c encodes method arguments and properties, the
// frames around them are put together here.

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
void frame_head(std::string& out, std::uint8_t type, std::uint16_t channel, std::size_t size) {
    out.push_back(static_cast<char>(type));
    put16(out, channel);
    put32(out, static_cast<std::uint32_t>(size));
}
void frame_end(std::string& out) { out.push_back(static_cast<char>(AMQP_FRAME_END)); }

// Appends one method frame; fails (appending nothing) when rabbitmq-c cannot
// encode the arguments in `room` bytes.
AmqpResult<void> append_method(std::string& out, std::uint16_t channel, amqp_method_number_t id, void* decoded,
                               std::size_t room = 2048) {
    // Short strings of at most 255 bytes and small tables: far below the
    // default. Only the login's credentials may need more.
    char small[2048];
    std::unique_ptr<char[]> large(room > sizeof small ? new char[room] : nullptr);
    char* args = large ? large.get() : small;
    const int len = amqp_encode_method(id, decoded, amqp_bytes_t{std::max(room, sizeof small), args});
    if (len < 0) return std::unexpected(library_text(len));
    frame_head(out, AMQP_FRAME_METHOD, channel, 4 + static_cast<std::size_t>(len));
    put32(out, id);
    out.append(args, static_cast<std::size_t>(len));
    frame_end(out);
    return {};
}

std::string method_frame(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
    std::string out;
    (void)append_method(out, channel, id, decoded);  // fixed arguments that always encode
    return out;
}

// Moves encoded frames to another channel.
void renumber(std::string& frames, std::uint16_t channel) {
    for (std::size_t at = 0; at + 7 <= frames.size();) {
        frames[at + 1] = static_cast<char>(channel >> 8);
        frames[at + 2] = static_cast<char>(channel);
        std::size_t size = 0;
        for (std::size_t i = 3; i < 7; ++i) size = size << 8 | static_cast<unsigned char>(frames[at + i]);
        at += 7 + size + 1;
    }
}

// basic.publish to the default exchange, persistent, with the body cut into
// frames of the negotiated size.
AmqpResult<std::string> encode_publish(std::uint16_t channel, std::size_t frame_max, std::string_view routing_key,
                                       std::string_view body) {
    const std::size_t chunk = frame_max - kFrameOverhead;
    std::string out;
    out.reserve(body.size() + (body.size() / chunk + 3) * kFrameOverhead + routing_key.size() + 64);
    amqp_basic_publish_t publish{};
    publish.exchange = amqp_empty_bytes;
    publish.routing_key = bytes_of(routing_key);
    if (auto r = append_method(out, channel, AMQP_BASIC_PUBLISH_METHOD, &publish); !r)
        return std::unexpected(r.error());
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    char encoded[64];
    const int len = amqp_encode_properties(AMQP_BASIC_CLASS, &properties, amqp_bytes_t{sizeof encoded, encoded});
    if (len < 0) return std::unexpected(library_text(len));
    frame_head(out, AMQP_FRAME_HEADER, channel, 12 + static_cast<std::size_t>(len));
    put16(out, AMQP_BASIC_CLASS);
    put16(out, 0);  // weight
    put64(out, body.size());
    out.append(encoded, static_cast<std::size_t>(len));
    frame_end(out);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        frame_head(out, AMQP_FRAME_BODY, channel, n);
        out.append(body.substr(at, n));
        frame_end(out);
    }
    return out;
}

// ---------------------------------------------------------------------------
// What the I/O thread keeps.

// Bytes queued for the socket: a publish, an acknowledgement, a request, or
// something the thread sends of its own accord (answers to the broker,
// heartbeats, a channel's close, the refusals of a released consumer).
enum class UnitKind : std::uint8_t { Publish, Settle, Request, Internal };

struct Unit {
    std::string bytes;
    std::size_t written = 0;
    // Some of it went out (over TLS: was handed to OpenSSL, which must be
    // given it again until it is taken): it can only be finished.
    bool committed = false;
    std::uint64_t seq = 0;  // once committed: its place in what the broker reads
    UnitKind kind = UnitKind::Internal;
    std::uint16_t channel = 0;
    AmqpConnection::Command* waiter = nullptr;  // Publish and Settle: done once written
    std::uint64_t request = 0;                  // Request: the id of the answers it awaits
};

// The answers a channel waits for, in the order the broker gives them.
enum class Answer : std::uint8_t { ChannelOpen, Declare, Purge, Delete, Consume, Cancel, ChannelClose };

amqp_method_number_t reply_method(Answer a) {
    switch (a) {
        case Answer::ChannelOpen: return AMQP_CHANNEL_OPEN_OK_METHOD;
        case Answer::Declare: return AMQP_QUEUE_DECLARE_OK_METHOD;
        case Answer::Purge: return AMQP_QUEUE_PURGE_OK_METHOD;
        case Answer::Delete: return AMQP_QUEUE_DELETE_OK_METHOD;
        case Answer::Consume: return AMQP_BASIC_CONSUME_OK_METHOD;
        case Answer::Cancel: return AMQP_BASIC_CANCEL_OK_METHOD;
        case Answer::ChannelClose: return AMQP_CHANNEL_CLOSE_OK_METHOD;
    }
    return 0;
}

struct Awaited {
    explicit Awaited(Answer a) : what(a) {}

    Answer what;
    std::uint64_t request = 0;
    std::uint64_t sent = 0;  // the request's place in what the broker reads, once it went out
    // The caller waiting for it; none for the thread's own requests and once
    // the caller has given up (the answer is still taken off the channel).
    AmqpConnection::Command* waiter = nullptr;
    std::string tag;                               // Consume: asked for; Cancel: cancelled
    std::shared_ptr<AmqpDeliveryStream> stream;    // Consume
    bool close_after = false;  // the channel is closed once this answer came
    bool limbo = false;        // Cancel: the tag leaves the given-up set with it
};

// A message whose content frames are still coming: a delivery, or one
// whose content is read only to be dropped (a returned message).
struct Incoming {
    Incoming() = default;
    Incoming(std::string consumer, std::uint64_t delivery_tag)
        : delivery(true), consumer_tag(std::move(consumer)), tag(delivery_tag) {}

    bool delivery = false;  // handed to its consumer once whole
    std::string consumer_tag;
    std::uint64_t tag = 0;
    bool sized = false;
    std::uint64_t size = 0;
    std::string body;
};

struct ChannelRecord {
    bool open = true;      // commands may use it
    bool closing = false;  // our channel.close is out: the number is reserved until its close-ok
    bool reopen = false;   // the shared channel: opened again on its next use
    bool transient = false;
    std::uint64_t epoch = 1;
    std::string closed_reason;
    std::map<std::string, std::shared_ptr<AmqpDeliveryStream>, std::less<>> consumers;
    std::deque<Awaited> awaited;
    std::optional<Incoming> incoming;  // from its method frame until its body is whole
    // Publishes written behind the oldest request still awaiting its answer,
    // with their places. A broker that refuses a request closes the channel
    // and throws away all that follows it until our close-ok, these too,
    // though their callers were told they went out: they go out again. Kept
    // only until the answer comes, and only up to AmqpChannel::kMaxKept
    // bytes (`kept`): past that publishes wait for the answer unwritten.
    std::deque<std::pair<std::uint64_t, std::string>> behind;
    std::size_t kept = 0;
};

// Where a caller's command stood when its deadline passed.
enum class Late : std::uint8_t { Unwritten, HeldBehindRequest, PartWritten, Unanswered };

}  // namespace

// ---------------------------------------------------------------------------
// The delivery stream

AmqpResult<std::optional<AmqpDelivery>> AmqpDeliveryStream::next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || ended_; });
    if (!buffer_.empty()) {
        AmqpDelivery d = std::move(buffer_.front());
        buffer_.pop_front();
        return d;
    }
    if (error_) {
        std::string e = std::move(*error_);
        error_.reset();
        return std::unexpected(std::move(e));
    }
    return std::nullopt;
}

void AmqpDeliveryStream::push(AmqpDelivery delivery) {
    {
        std::lock_guard lock(mu_);
        buffer_.push_back(std::move(delivery));
    }
    cv_.notify_one();
}

void AmqpDeliveryStream::end() {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

void AmqpDeliveryStream::invalidate(std::optional<std::string> error) {
    std::deque<AmqpDelivery> dropped;
    {
        std::lock_guard lock(mu_);
        invalidated_.store(true, std::memory_order_release);
        dropped.swap(buffer_);
        if (!ended_) error_ = std::move(error);
        ended_ = true;
    }
    cv_.notify_all();
}

std::deque<AmqpDelivery> AmqpDeliveryStream::take_buffered() {
    std::lock_guard lock(mu_);
    return std::exchange(buffer_, {});
}

// ---------------------------------------------------------------------------
// Commands: a caller's request, started on the I/O thread while the caller
// waits, and completed by that thread by the command's deadline.

struct AmqpConnection::Command {
    static constexpr std::uint32_t kPending = 0, kSleeping = 1, kDone = 2;

    void (*start)(void* ctx, Io& io, Command& self) = nullptr;
    void* ctx = nullptr;
    Clock::time_point deadline;
    std::atomic<std::uint32_t> state{kPending};
    // The outcome, written by the I/O thread before it completes the command.
    std::optional<std::string> error;
    AmqpQueueCounts counts;
    std::string tag;
    std::uint16_t number = 0;

    void complete() noexcept {
        if (state.exchange(kDone, std::memory_order_acq_rel) == kSleeping) futex_wake(state);
    }
    void wait() noexcept {
        if (spin_until([&] { return state.load(std::memory_order_acquire) == kDone; })) return;
        std::uint32_t expected = kPending;
        if (!state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
        while (state.load(std::memory_order_acquire) != kDone) futex_wait(state, kSleeping);
    }
};

// ---------------------------------------------------------------------------
// What the I/O thread owns. Nothing here is touched by another thread once
// the thread runs.

struct AmqpConnection::Io {
    using Units = std::list<Unit>;

    amqp_connection_state_t state = nullptr;  // decodes what the wire reads
    AmqpWire wire;
    AmqpConnection* owner = nullptr;
    int fd = -1;
    int channel_max = 0;
    int heartbeat = kHeartbeatCap;  // seconds, as negotiated
    std::chrono::milliseconds bound{std::chrono::seconds(600)};
    bool lost = false;
    bool stalled = false;
    std::string lost_reason;
    std::map<std::uint16_t, ChannelRecord> channels;
    // Deliveries whose body is whole, handed out once the frames read with
    // them are taken (see pump()).
    std::vector<std::pair<std::uint16_t, Incoming>> whole;
    Units out;
    Units::iterator current = out.end();  // the unit being written, if any
    std::uint64_t next_request = 1;
    Clock::time_point last_write = Clock::now();
    std::uint64_t write_seq = 0;  // units committed so far
    Clock::time_point liveness_due = Clock::now();
    bool goodbye = false;
    bool goodbye_done = false;
    Clock::time_point goodbye_until;

    Io() = default;
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;
    ~Io() {
        wire.end_tls();
        if (state) amqp_destroy_connection(state);
    }

    bool blocked() const { return owner->blocked(); }

    static void finish(Command& c, std::optional<std::string> error = std::nullopt) {
        c.error = std::move(error);
        c.complete();
    }

    void start(Command& c) {
        if (lost) return finish(c, lost_reason);
        if (goodbye) return finish(c, "the connection is closing");
        c.start(c.ctx, *this, c);
    }

    // A request that needs the broker's answer is refused at once while the
    // broker blocks the connection: it reads nothing until the block ends.
    bool refuse_blocked(Command& c) {
        if (!blocked()) return false;
        finish(c, fmt::format("connection blocked by the broker: {}", owner->blocked_reason()));
        return true;
    }

    // ---- losing the connection -------------------------------------------

    void set_limbo(std::uint16_t number, const std::string& tag, bool held) {
        std::lock_guard lock(owner->limbo_mu_);
        if (held)
            owner->limbo_.emplace(number, tag);
        else
            owner->limbo_.erase({number, tag});
    }
    void clear_limbo(std::optional<std::uint16_t> number) {
        std::lock_guard lock(owner->limbo_mu_);
        std::erase_if(owner->limbo_, [&](const auto& e) { return !number || e.first == *number; });
    }

    // The connection is gone for good: every call waiting on it fails, and
    // every stream ends, with the reason.
    void lose(std::string reason) {
        if (lost) return;
        lost = true;
        lost_reason = stalled ? fmt::format("the broker stalled: nothing came from it for {} s",
                                            std::chrono::duration_cast<std::chrono::seconds>(dead_after()).count())
                              : std::move(reason);
        owner->lost_.store(true, std::memory_order_release);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        for (Unit& u : out)
            if (u.waiter) finish(*std::exchange(u.waiter, nullptr), lost_reason);
        out.clear();
        current = out.end();
        for (auto& [number, channel] : channels) {
            for (Awaited& a : channel.awaited)
                if (a.waiter) finish(*std::exchange(a.waiter, nullptr), lost_reason);
            channel.awaited.clear();
            channel.behind.clear();
            channel.kept = 0;
            channel.open = false;
            ++channel.epoch;
            channel.closed_reason = lost_reason;
            channel.incoming.reset();
            for (auto& [tag, stream] : channel.consumers) stream->invalidate(lost_reason);
            channel.consumers.clear();
        }
        whole.clear();
        clear_limbo(std::nullopt);
    }

    // ---- queueing ----------------------------------------------------------

    static Unit publish_unit(std::uint16_t channel, std::string bytes, Command* waiter = nullptr) {
        Unit u;
        u.bytes = std::move(bytes);
        u.kind = UnitKind::Publish;
        u.channel = channel;
        u.waiter = waiter;
        return u;
    }

    void enqueue(std::string bytes, UnitKind kind, std::uint16_t channel, Command* waiter = nullptr,
                 std::uint64_t request = 0) {
        Unit u;
        u.bytes = std::move(bytes);
        u.kind = kind;
        u.channel = channel;
        u.waiter = waiter;
        u.request = request;
        out.push_back(std::move(u));
    }

    void send_internal(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
        enqueue(method_frame(channel, id, decoded), UnitKind::Internal, channel);
    }

    // Queues `bytes` as one request whose answers the channel then awaits.
    void send_request(std::uint16_t number, std::string bytes, std::vector<Awaited> answers,
                      UnitKind kind = UnitKind::Request) {
        const std::uint64_t id = next_request++;
        enqueue(std::move(bytes), kind, number, nullptr, id);
        ChannelRecord& channel = channels[number];
        for (Awaited& a : answers) {
            a.request = id;
            channel.awaited.push_back(std::move(a));
        }
    }

    void nack(std::uint16_t number, std::uint64_t tag) {
        amqp_basic_nack_t m{tag, 0, 1};
        send_internal(number, AMQP_BASIC_NACK_METHOD, &m);
    }

    // ---- channels ----------------------------------------------------------

    std::uint16_t free_number() const {
        std::uint32_t number = 1;
        for (const auto& [n, channel] : channels) {
            if (n != number) break;
            ++number;
        }
        return number > static_cast<std::uint32_t>(channel_max) ? 0 : static_cast<std::uint16_t>(number);
    }

    // The channel, ready for a command; the shared channel is opened again
    // when the broker closed it and `reopen` allows.
    AmqpResult<ChannelRecord*> usable(std::uint16_t number, bool reopen) {
        if (lost) return std::unexpected(lost_reason);
        auto it = channels.find(number);
        if (it == channels.end() || it->second.closing) return std::unexpected("the channel is closed");
        ChannelRecord& channel = it->second;
        if (channel.open) return &channel;
        if (!reopen || !channel.reopen)
            return std::unexpected(fmt::format("the channel was closed ({})", channel.closed_reason));
        amqp_channel_open_t m{amqp_empty_bytes};
        send_request(number, method_frame(number, AMQP_CHANNEL_OPEN_METHOD, &m), {Awaited{Answer::ChannelOpen}},
                     UnitKind::Internal);
        channel.open = true;
        return &channel;
    }

    // Our channel.close; the record goes with its close-ok.
    void begin_close(std::uint16_t number) {
        ChannelRecord& channel = channels[number];
        channel.open = false;
        channel.closing = true;
        ++channel.epoch;
        channel.closed_reason = "closed by the client";
        for (auto& [tag, stream] : channel.consumers) stream->invalidate(std::nullopt);
        channel.consumers.clear();
        amqp_channel_close_t m{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
        send_request(number, method_frame(number, AMQP_CHANNEL_CLOSE_METHOD, &m), {Awaited{Answer::ChannelClose}},
                     UnitKind::Internal);
    }

    // The broker closed the channel (a refused command): what waits on it
    // fails with the reason, its consumers end and its delivery tags are
    // void (the broker has requeued what they named). The shared channel's
    // publishes go out again, in their order: those not yet written, and
    // those the broker threw away, written behind the oldest request still
    // unanswered (the broker answers a channel's requests in order, so that
    // request or something before it was refused, and the broker read
    // nothing after it). A publish written in part goes on to the closed
    // channel, which needs the rest of its frames, and its caller waits for
    // its copy. What went out before that request stays as it is. They go
    // on the channel opened again or, when our own close is out (the queue
    // was dropped), on a channel opened for them and closed behind them.
    void broker_closed(std::uint16_t number, const std::string& reason) {
        auto it = channels.find(number);
        // Our own close, if it is out: the broker answers it too (request
        // ids start at 1).
        std::uint64_t our_close = 0;
        if (it != channels.end() && it->second.closing)
            for (const Awaited& a : it->second.awaited)
                if (a.what == Answer::ChannelClose) our_close = a.request;
        const bool resends = it != channels.end() && it->second.reopen;
        const bool closing = it != channels.end() && it->second.closing;
        std::vector<Unit> publishes;
        if (resends) {
            ChannelRecord& channel = it->second;
            const std::uint64_t refused = channel.awaited.empty() ? 0 : channel.awaited.front().sent;
            for (auto& [seq, bytes] : channel.behind) publishes.push_back(publish_unit(number, std::move(bytes)));
            if (current != out.end() && current->channel == number && current->kind == UnitKind::Publish &&
                refused != 0 && current->seq > refused)
                publishes.push_back(publish_unit(number, current->bytes, std::exchange(current->waiter, nullptr)));
        }
        for (auto u = out.begin(); u != out.end();) {
            if (u->channel != number || u->committed || number == 0) {
                ++u;
                continue;
            }
            if (our_close != 0 && u->request == our_close) our_close = 0;  // never sent
            if (u->kind == UnitKind::Publish && resends) {
                publishes.push_back(std::move(*u));
            } else if (u->waiter) {
                finish(*u->waiter, fmt::format("the channel was closed ({})", reason));
            }
            u = out.erase(u);
        }
        amqp_channel_close_ok_t ok{};
        send_internal(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        clear_limbo(number);
        if (it == channels.end()) return;
        ChannelRecord& channel = it->second;
        for (Awaited& a : channel.awaited)
            if (a.waiter) finish(*std::exchange(a.waiter, nullptr), reason);
        channel.awaited.clear();
        channel.behind.clear();
        channel.kept = 0;
        channel.incoming.reset();
        channel.open = false;
        ++channel.epoch;
        channel.closed_reason = reason;
        for (auto& [tag, stream] : channel.consumers) stream->invalidate(std::nullopt);
        channel.consumers.clear();
        if (our_close != 0) {
            Awaited a{Answer::ChannelClose};
            a.request = our_close;
            channel.awaited.push_back(std::move(a));
        } else if (channel.transient || closing) {
            channels.erase(it);  // free once the close-ok queued above is out
        }
        if (publishes.empty()) return;
        if (closing) return carry(std::move(publishes));
        (void)usable(number, true);
        for (Unit& u : publishes) out.push_back(std::move(u));
    }

    // Publishes the broker threw away on a channel we are closing go out on
    // a channel opened for them, closed once they are written.
    void carry(std::vector<Unit> publishes) {
        const std::uint16_t number = free_number();
        if (number == 0) {
            for (Unit& u : publishes)
                if (u.waiter) finish(*u.waiter, "no free channel number on the connection");
            return;
        }
        amqp_channel_open_t m{amqp_empty_bytes};
        send_request(number, method_frame(number, AMQP_CHANNEL_OPEN_METHOD, &m), {Awaited{Answer::ChannelOpen}},
                     UnitKind::Internal);
        for (Unit& u : publishes) {
            renumber(u.bytes, number);
            u.channel = number;
            out.push_back(std::move(u));
        }
        begin_close(number);
    }

    // ---- reading -----------------------------------------------------------

    void route(std::uint16_t number, Incoming delivery) {
        auto it = channels.find(number);
        if (it == channels.end() || !it->second.open) return;  // closing: the broker requeues it
        ChannelRecord& channel = it->second;
        if (auto c = channel.consumers.find(delivery.consumer_tag); c != channel.consumers.end()) {
            c->second->push(AmqpDelivery{delivery.tag, channel.epoch, std::move(delivery.body)});
            return;
        }
        // A consumer being released or given up: what reaches it goes back.
        nack(number, delivery.tag);
    }

    // The next answer of a channel's requests.
    void answer(std::uint16_t number, const amqp_method_t& method) {
        auto it = channels.find(number);
        if (it == channels.end() || it->second.awaited.empty() ||
            reply_method(it->second.awaited.front().what) != method.id) {
            lose(unexpected_text(method.id));
            return;
        }
        ChannelRecord& channel = it->second;
        Awaited a = std::move(channel.awaited.front());
        channel.awaited.pop_front();
        // What went out before the oldest request still unanswered was read
        // on an open channel.
        const std::uint64_t oldest = channel.awaited.empty() ? 0 : channel.awaited.front().sent;
        while (!channel.behind.empty() && (oldest == 0 || channel.behind.front().first < oldest)) {
            channel.kept -= channel.behind.front().second.size();
            channel.behind.pop_front();
        }
        Command* waiter = a.waiter;
        switch (a.what) {
            case Answer::ChannelOpen:
                if (waiter) waiter->number = number;
                break;
            case Answer::Declare:
                if (waiter) {
                    const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(method.decoded);
                    waiter->counts = AmqpQueueCounts{ok->message_count, ok->consumer_count};
                }
                break;
            case Answer::Purge:
            case Answer::Delete: break;
            case Answer::Consume: {
                const auto* ok = static_cast<const amqp_basic_consume_ok_t*>(method.decoded);
                std::string tag = text_of(ok->consumer_tag);
                if (waiter) {
                    channel.consumers[tag] = std::move(a.stream);
                    waiter->tag = std::move(tag);
                } else if (channel.closing) {
                    // Given up, and our close is out: it ends the consumer.
                    // Nothing more may follow the close on the channel (a
                    // broker that has closed it takes any frame but
                    // channel.open for an error of the whole connection).
                    set_limbo(number, tag, false);
                } else {
                    // Given up before it came: the consumer goes again at
                    // once, and what reaches it meanwhile goes back.
                    amqp_basic_cancel_t cancel{bytes_of(tag), 0};
                    Awaited c{Answer::Cancel};
                    c.tag = tag;
                    c.limbo = true;
                    send_request(number, method_frame(number, AMQP_BASIC_CANCEL_METHOD, &cancel), {std::move(c)},
                                 UnitKind::Internal);
                }
                break;
            }
            case Answer::Cancel:
                if (a.limbo) set_limbo(number, a.tag, false);
                break;
            case Answer::ChannelClose:
                if (channel.awaited.empty()) channels.erase(it);
                return;
        }
        if (waiter) finish(*waiter);
        if (a.close_after) begin_close(number);
    }

    // A content frame out of its place breaks the framing as a malformed
    // frame does: the connection goes, and with it the message under way
    // and those whole but not yet handed out, none of whose bytes can be
    // trusted to be their own.
    void bad_content(std::string_view what) {
        lose(fmt::format("{}: {}", library_text(AMQP_STATUS_BAD_AMQP_DATA), what));
    }

    // A method whose content (a header, then its body frames) comes next on
    // the channel: a delivery, or a returned message (or any other, which
    // we never ask for), read and dropped. A channel we have no record of
    // has nothing of ours; on one we are closing deliveries are read and
    // then dropped (route()).
    void begin_content(std::uint16_t number, const amqp_method_t& method) {
        auto it = channels.find(number);
        if (it == channels.end()) return;
        std::optional<Incoming>& in = it->second.incoming;
        if (in) return bad_content("a new message before the last one's body was whole");
        if (method.id != AMQP_BASIC_DELIVER_METHOD) {
            in.emplace();
            return;
        }
        const auto* d = static_cast<const amqp_basic_deliver_t*>(method.decoded);
        in.emplace(text_of(d->consumer_tag), d->delivery_tag);
    }

    void handle_method(std::uint16_t number, const amqp_method_t& method) {
        if (amqp_method_has_content(method.id)) return begin_content(number, method);
        switch (method.id) {
            case AMQP_BASIC_CANCEL_METHOD: {  // the broker cancelled a consumer
                const auto* m = static_cast<const amqp_basic_cancel_t*>(method.decoded);
                const std::string consumer_tag = text_of(m->consumer_tag);
                auto it = channels.find(number);
                if (it != channels.end()) {
                    if (auto c = it->second.consumers.find(consumer_tag); c != it->second.consumers.end()) {
                        c->second->end();
                        it->second.consumers.erase(c);
                    }
                }
                // Not behind our close (see answer()).
                if (!m->nowait && it != channels.end() && !it->second.closing) {
                    amqp_basic_cancel_ok_t ok{bytes_of(consumer_tag)};
                    send_internal(number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                }
                return;
            }
            case AMQP_CHANNEL_CLOSE_METHOD: broker_closed(number, close_text<amqp_channel_close_t>(method)); return;
            case AMQP_CONNECTION_CLOSE_METHOD: {
                std::string reason = close_text<amqp_connection_close_t>(method);
                // The close-ok goes out if the socket takes it now.
                amqp_connection_close_ok_t ok{};
                send_internal(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                flush();
                lose(std::move(reason));
                return;
            }
            case AMQP_CONNECTION_CLOSE_OK_METHOD: goodbye_done = true; return;
            case AMQP_CONNECTION_BLOCKED_METHOD: {  // a resource alarm on the broker
                const auto* m = static_cast<const amqp_connection_blocked_t*>(method.decoded);
                owner->set_blocked(text_of(m->reason));
                return;
            }
            case AMQP_CONNECTION_UNBLOCKED_METHOD: owner->set_blocked(std::nullopt); return;
            case AMQP_CHANNEL_OPEN_OK_METHOD:
            case AMQP_QUEUE_DECLARE_OK_METHOD:
            case AMQP_QUEUE_PURGE_OK_METHOD:
            case AMQP_QUEUE_DELETE_OK_METHOD:
            case AMQP_BASIC_CONSUME_OK_METHOD:
            case AMQP_BASIC_CANCEL_OK_METHOD:
            case AMQP_CHANNEL_CLOSE_OK_METHOD: answer(number, method); return;
            default: return;  // nothing else needs an answer here
        }
    }

    // Content frames are the next part of the message their channel's last
    // method began, in order: its header, then body frames carrying exactly
    // the size the header declares (none for an empty body). Any other is a
    // frame error.
    void handle(const amqp_frame_t& frame) {
        const std::uint16_t number = frame.channel;
        if (frame.frame_type == AMQP_FRAME_METHOD) {
            hand_out();  // what was whole before it, in its order
            return handle_method(number, frame.payload.method);
        }
        if (frame.frame_type != AMQP_FRAME_HEADER && frame.frame_type != AMQP_FRAME_BODY) return;
        auto it = channels.find(number);
        if (it == channels.end()) return;  // a channel we have no record of has nothing of ours
        std::optional<Incoming>& incoming = it->second.incoming;
        if (frame.frame_type == AMQP_FRAME_HEADER) {
            if (!incoming) return bad_content("a content header outside any message");
            if (incoming->sized) return bad_content("a second content header for one message");
            incoming->sized = true;
            incoming->size = frame.payload.properties.body_size;
            incoming->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(incoming->size, 64 << 20)));
        } else {
            if (!incoming) return bad_content("a body frame outside any message");
            if (!incoming->sized) return bad_content("a body frame before its message's content header");
            incoming->body.append(static_cast<const char*>(frame.payload.body_fragment.bytes),
                                  frame.payload.body_fragment.len);
        }
        Incoming& in = *incoming;
        if (in.body.size() < in.size) return;
        if (in.body.size() > in.size)
            return bad_content(fmt::format("a message body longer than its header declares ({} bytes)", in.size));
        if (in.delivery) whole.emplace_back(number, std::move(in));
        incoming.reset();
    }

    // Hands out the deliveries made whole so far.
    void hand_out() {
        if (lost) return;
        for (auto& [number, delivery] : whole) route(number, std::move(delivery));
        whole.clear();
    }

    // Reads what has arrived, at most a turn's worth. True when frames may
    // be left, so the thread must not sleep yet. A delivery made whole is
    // handed out once the frames read with it are taken, or before the next
    // method frame: a content frame among them that breaks the framing
    // leaves it unhanded, as it leaves the message under way.
    bool pump() {
        const bool more = read_turn();
        hand_out();
        return more;
    }
    bool read_turn() {
        if (lost) return false;
        for (int i = 0; i < kFramesPerTurn; ++i) {
            amqp_frame_t frame;
            auto read = wire.read_frame(state, frame);
            if (!read) {
                lose(std::move(read.error()));
                return false;
            }
            if (!*read) return false;
            handle(frame);
            if (lost) return false;
            amqp_maybe_release_buffers(state);
        }
        return true;
    }

    // ---- writing -----------------------------------------------------------

    // A publish is held back, unwritten, while the broker blocks the
    // connection, and while its channel keeps all it may behind a request
    // still unanswered (the same for every publish of the channel, so they
    // keep their order); everything else goes out as the socket takes it.
    // `going` counts the bytes of the channel's publishes going out in the
    // same write ahead of `u` that it will keep: at the write that reaches
    // the limit, only the one message that reaches it passes it.
    bool writable(const Unit& u, std::size_t going = 0) const {
        return u.committed || u.kind != UnitKind::Publish || (!blocked() && !keeps_all_it_may(u.channel, going));
    }
    bool keeps_all_it_may(std::uint16_t number, std::size_t going = 0) const {
        auto c = channels.find(number);
        return c != channels.end() && c->second.kept + going >= AmqpChannel::kMaxKept;
    }
    // Whether `u`, once written whole, is kept: a publish of the shared
    // channel behind a request of it still unanswered. Not committed yet, it
    // goes out behind every request the channel awaits.
    bool kept_once_written(const Unit& u) const {
        if (u.kind != UnitKind::Publish) return false;
        auto c = channels.find(u.channel);
        if (c == channels.end() || !c->second.reopen || c->second.awaited.empty()) return false;
        const std::uint64_t oldest = c->second.awaited.front().sent;
        return !u.committed || (oldest != 0 && oldest < u.seq);
    }

    Units::iterator next_unit() {
        if (current != out.end()) return current;
        for (auto it = out.begin(); it != out.end(); ++it)
            if (writable(*it)) return it;
        return out.end();
    }

    // The first byte of `u` goes out.
    void commit(Unit& u) {
        if (u.committed) return;
        u.committed = true;
        u.seq = ++write_seq;
        if (u.request == 0) return;
        if (auto c = channels.find(u.channel); c != channels.end())
            for (Awaited& a : c->second.awaited)
                if (a.request == u.request) a.sent = u.seq;
    }

    void written(Units::iterator it) {
        if (it->waiter) finish(*std::exchange(it->waiter, nullptr));
        if (kept_once_written(*it)) {
            // Behind a request still unanswered: kept until its answer comes.
            ChannelRecord& channel = channels.at(it->channel);
            channel.kept += it->bytes.size();
            channel.behind.emplace_back(it->seq, std::move(it->bytes));
        }
        if (it == current) current = out.end();
        out.erase(it);
    }

    // Writes what the socket takes now, never waiting for it.
    void flush() {
        while (!lost) {
            const auto first = next_unit();
            if (first == out.end()) return;
            if (wire.tls() ? !write_tls(first) : !write_plain(first)) return;
        }
    }

    bool write_plain(Units::iterator first) {
        iovec iov[kGather];
        Units::iterator units[kGather];
        // The bytes each channel keeps once this write is taken whole, on
        // top of what it keeps now (see writable).
        std::pair<std::uint16_t, std::size_t> going[kGather];
        std::size_t n = 0, channels_going = 0;
        for (auto it = first; it != out.end() && n < kGather; ++it) {
            auto g = std::find_if(going, going + channels_going, [&](const auto& x) { return x.first == it->channel; });
            const bool listed = g != going + channels_going;
            if (it != first && !writable(*it, listed ? g->second : 0)) continue;
            if (kept_once_written(*it)) {
                if (!listed) going[channels_going++] = {it->channel, 0};
                g->second += it->bytes.size();
            }
            iov[n] = iovec{it->bytes.data() + it->written, it->bytes.size() - it->written};
            units[n++] = it;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) return true;
            if (errno != EAGAIN && errno != EWOULDBLOCK) lose(AmqpWire::send_error(errno));
            return false;
        }
        last_write = Clock::now();
        auto left = static_cast<std::size_t>(w);
        for (std::size_t i = 0; i < n; ++i) {
            Unit& u = *units[i];
            const std::size_t take = std::min(left, u.bytes.size() - u.written);
            if (take == 0) break;
            commit(u);
            u.written += take;
            left -= take;
            if (u.written < u.bytes.size()) {
                current = units[i];
                return false;  // the socket is full
            }
            written(units[i]);
        }
        return true;
    }

    bool write_tls(Units::iterator it) {
        if (!it->committed) {
            // Handed to OpenSSL only when the socket takes bytes now: a
            // record it cannot send binds the unit to be written whole.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return false;
        }
        auto n = wire.write_some(it->bytes.data() + it->written, it->bytes.size() - it->written);
        commit(*it);
        current = it;
        if (!n) lose(std::move(n.error()));
        if (!n || *n == 0) return false;
        last_write = Clock::now();
        it->written += *n;
        if (it->written == it->bytes.size()) written(it);
        return true;
    }

    // ---- deadlines and time ----------------------------------------------

    std::string late_text(Late late) const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
        if (blocked()) {
            const std::string reason = owner->blocked_reason();
            return late == Late::PartWritten ? fmt::format("connection blocked by the broker while sending: {}{}",
                                                           reason, AmqpChannel::kMayStillArrive)
                                             : fmt::format("connection blocked by the broker: {}", reason);
        }
        // Writes that still move mean a slow broker (or a long queue of
        // writes), not one that stopped reading.
        const bool moving = Clock::now() - last_write < bound / 2;
        switch (late) {
            case Late::Unwritten:
                return moving ? fmt::format("not written within {} s: earlier writes still wait for the broker", seconds)
                              : fmt::format("the broker is not reading: not written within {} s", seconds);
            case Late::HeldBehindRequest:
                return fmt::format("not written within {} s: the broker has not answered an earlier request", seconds);
            case Late::PartWritten:
                return moving ? fmt::format("the message was not written whole within {} s{}", seconds,
                                            AmqpChannel::kMayStillArrive)
                              : fmt::format("the broker stopped reading while sending{}", AmqpChannel::kMayStillArrive);
            case Late::Unanswered: break;
        }
        return fmt::format("no answer from the broker within {} s", seconds);
    }

    Units::iterator unit_of(Command* c) {
        return std::find_if(out.begin(), out.end(), [&](const Unit& u) { return u.waiter == c; });
    }

    // The caller of `c` stops waiting. A unit not yet written is taken back
    // (never written later); one written in part is finished later; a
    // request already out leaves its answer to be taken off the channel
    // when it comes.
    void expire(Command* c) {
        if (auto u = unit_of(c); u != out.end()) {
            u->waiter = nullptr;
            if (!u->committed) {
                const bool held = u->kind == UnitKind::Publish && keeps_all_it_may(u->channel);
                out.erase(u);
                return finish(*c, late_text(held ? Late::HeldBehindRequest : Late::Unwritten));
            }
            if (u->kind == UnitKind::Publish) return finish(*c, late_text(Late::PartWritten));
            // An acknowledgement in part on the socket: the broker applies it
            // when it reads, as one written whole.
            return finish(*c);
        }
        for (auto& [number, channel] : channels) {
            auto a = std::find_if(channel.awaited.begin(), channel.awaited.end(),
                                  [&](const Awaited& x) { return x.waiter == c; });
            if (a == channel.awaited.end()) continue;
            const std::uint64_t id = a->request;
            auto u = std::find_if(out.begin(), out.end(), [&](const Unit& x) { return x.request == id; });
            if (u != out.end() && !u->committed && u->kind == UnitKind::Request) {
                // Never sent: withdrawn with every answer it awaited; a
                // channel it was to open was never opened.
                out.erase(u);
                bool opening = false;
                std::erase_if(channel.awaited, [&](const Awaited& x) {
                    if (x.request != id) return false;
                    opening = opening || x.what == Answer::ChannelOpen;
                    return true;
                });
                if (opening) channels.erase(number);
                return finish(*c, late_text(Late::Unwritten));
            }
            a->waiter = nullptr;
            if (a->what == Answer::Consume && !a->tag.empty()) set_limbo(number, a->tag, true);
            // A new channel given up while opening is closed once it opens.
            if (a->what == Answer::ChannelOpen && !channel.transient) a->close_after = true;
            return finish(*c, late_text(u != out.end() && !u->committed ? Late::Unwritten : Late::Unanswered));
        }
        finish(*c, late_text(Late::Unanswered));
    }

    // Ends the calls whose deadline has passed; the time of the next one.
    std::optional<Clock::time_point> check_deadlines(Clock::time_point now) {
        std::vector<Command*> due;
        std::optional<Clock::time_point> next;
        auto consider = [&](Command* c) {
            if (!c) return;
            if (c->deadline <= now)
                due.push_back(c);
            else if (!next || c->deadline < *next)
                next = c->deadline;
        };
        for (const Unit& u : out) consider(u.waiter);
        for (const auto& [number, channel] : channels)
            for (const Awaited& a : channel.awaited) consider(a.waiter);
        // Whether the broker is alive is not this call's to judge (see
        // check_liveness): by its deadline it ends, saying how far it got.
        for (Command* c : due) expire(c);
        return next;
    }

    // How long the broker may stay silent before it counts as gone: two
    // heartbeat intervals, the protocol's rule (a broker may send its
    // heartbeat as late as once per interval).
    std::chrono::milliseconds dead_after() const { return 2 * std::chrono::seconds(heartbeat); }

    // The one place that gives a broker up for silence, idle or not. The
    // time of the next look.
    std::optional<Clock::time_point> check_liveness(Clock::time_point now) {
        if (lost) return std::nullopt;
        // Anything read since only moves the limit later.
        if (now < liveness_due) return liveness_due;
        const auto limit = dead_after();
        const auto silent = peer_silence(fd);
        if (silent >= limit) {
            stalled = true;
            lose("");
            return std::nullopt;
        }
        liveness_due = now + (limit - silent);
        return liveness_due;
    }

    // Heartbeats of our own (rabbitmq-c's are off), at half the interval
    // while nothing else goes out.
    std::optional<Clock::time_point> keep_alive(Clock::time_point now) {
        if (lost) return std::nullopt;
        const auto beat = std::chrono::milliseconds(heartbeat * 500);
        if (next_unit() == out.end() && now - last_write >= beat) {
            std::string frame;
            frame_head(frame, AMQP_FRAME_HEARTBEAT, 0, 0);
            frame_end(frame);
            enqueue(std::move(frame), UnitKind::Internal, 0);
            flush();
        }
        // While a write waits for the socket, the socket wakes the thread.
        if (next_unit() != out.end()) return std::nullopt;
        return last_write + beat;
    }

    // The goodbye: what is half written is finished, and what the thread
    // sends of its own accord (publishes going out again among them, which
    // their callers were told went out), then connection.close and its
    // close-ok, within a few seconds. A broker that blocks the connection
    // reads none of it, so it is not waited for.
    void begin_goodbye(Clock::time_point now) {
        goodbye = true;
        goodbye_until = now + (blocked() ? Clock::duration::zero() : kGoodbye);
        if (lost) return;
        for (auto it = out.begin(); it != out.end();) {
            if (it == current || !it->waiter) {
                ++it;
                continue;
            }
            finish(*std::exchange(it->waiter, nullptr), "the connection is closing");
            it = out.erase(it);
        }
        for (auto& [number, channel] : channels)
            for (Awaited& a : channel.awaited)
                if (a.waiter) finish(*std::exchange(a.waiter, nullptr), "the connection is closing");
        amqp_connection_close_t m{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
        send_internal(0, AMQP_CONNECTION_CLOSE_METHOD, &m);
        flush();
    }
    bool goodbye_over(Clock::time_point now) const { return goodbye && (lost || goodbye_done || now >= goodbye_until); }
};

// ---------------------------------------------------------------------------
// The login

namespace {

// What the login settled with the broker.
struct Tuned {
    int channel_max = 0;
    int frame_max = 0;
    int heartbeat = 0;
};

// rabbitmq-c reports a protocol header read where a frame was due (the
// broker refusing our protocol version) as a frame of this type.
constexpr std::uint8_t kProtocolHeader = 'A';

bool offers_plain(std::string_view mechanisms) {
    for (std::size_t at = 0; at <= mechanisms.size();) {
        const std::size_t end = std::min(mechanisms.find(' ', at), mechanisms.size());
        if (mechanisms.substr(at, end - at) == "PLAIN") return true;
        at = end + 1;
    }
    return false;
}

// The login with PLAIN on the URI's virtual host, by `deadline`, over the
// wire, where every wait for the broker is outside OpenSSL (rabbitmq-c's
// amqp_login waits inside its TLS socket's calls). Channels, frame size and
// heartbeat are settled as rabbitmq-c settles them: the broker's limit
// where it sets one below ours. rabbitmq-c's heartbeat timers stay off:
// the thread writes every frame, heartbeats included.
AmqpResult<Tuned> log_in(AmqpWire& wire, amqp_connection_state_t state, const amqp_connection_info& info,
                         Clock::time_point deadline) {
    auto send = [&](std::string_view bytes) -> AmqpResult<void> {
        while (!bytes.empty()) {
            auto n = wire.write_some(bytes.data(), bytes.size());
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0 && !wire.wait(deadline)) return std::unexpected(library_text(AMQP_STATUS_TIMEOUT));
            bytes.remove_prefix(*n);
        }
        return {};
    };
    // The next method, which must be `expected`. A broker that refuses the
    // login closes the connection: its close is answered, and its reason is
    // the error. What the method points to lasts until the next read.
    auto await = [&](amqp_method_number_t expected) -> AmqpResult<amqp_method_t> {
        amqp_maybe_release_buffers(state);
        for (;;) {
            amqp_frame_t frame;
            auto read = wire.read_frame(state, frame);
            if (!read) return std::unexpected(std::move(read.error()));
            if (!*read) {
                if (!wire.wait(deadline)) return std::unexpected(library_text(AMQP_STATUS_TIMEOUT));
                continue;
            }
            if (frame.frame_type == AMQP_FRAME_HEARTBEAT) continue;
            if (frame.frame_type == kProtocolHeader)
                return std::unexpected(library_text(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
            if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != 0)
                return std::unexpected(library_text(AMQP_STATUS_UNEXPECTED_STATE));
            const amqp_method_t& method = frame.payload.method;
            if (method.id == expected) return method;
            if (method.id != AMQP_CONNECTION_CLOSE_METHOD) return std::unexpected(unexpected_text(method.id));
            std::string why = close_text<amqp_connection_close_t>(method);
            amqp_connection_close_ok_t ok{};
            (void)send(method_frame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
            return std::unexpected(std::move(why));
        }
    };

    const char header[] = {'A', 'M', 'Q', 'P', 0, AMQP_PROTOCOL_VERSION_MAJOR, AMQP_PROTOCOL_VERSION_MINOR,
                           AMQP_PROTOCOL_VERSION_REVISION};
    if (auto sent = send(std::string_view(header, sizeof header)); !sent) return std::unexpected(sent.error());
    auto start = await(AMQP_CONNECTION_START_METHOD);
    if (!start) return std::unexpected(start.error());
    const auto* offer = static_cast<const amqp_connection_start_t*>(start->decoded);
    if (offer->version_major != AMQP_PROTOCOL_VERSION_MAJOR || offer->version_minor != AMQP_PROTOCOL_VERSION_MINOR)
        return std::unexpected(library_text(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
    if (!offers_plain(text_of(offer->mechanisms)))
        return std::unexpected(library_text(AMQP_STATUS_BROKER_UNSUPPORTED_SASL_METHOD));

    // consumer_cancel_notify: a queue deleted under its consumers cancels
    // them instead of leaving them waiting for ever.
    // authentication_failure_close: a refused login is said (403), not a
    // dropped socket. connection.blocked: a broker under a resource alarm
    // says so, so calls can tell why it does not read and give up in time.
    amqp_table_entry_t capabilities[3];
    const char* capability_names[] = {"consumer_cancel_notify", "authentication_failure_close", "connection.blocked"};
    for (int i = 0; i < 3; ++i) {
        capabilities[i].key = amqp_cstring_bytes(capability_names[i]);
        capabilities[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
        capabilities[i].value.value.boolean = 1;
    }
    amqp_table_entry_t properties[2];
    properties[0].key = amqp_cstring_bytes("product");
    properties[0].value.kind = AMQP_FIELD_KIND_UTF8;
    properties[0].value.value.bytes = amqp_cstring_bytes("zelk");
    properties[1].key = amqp_cstring_bytes("capabilities");
    properties[1].value.kind = AMQP_FIELD_KIND_TABLE;
    properties[1].value.value.table = amqp_table_t{3, capabilities};
    std::string response(1, '\0');
    response.append(info.user).push_back('\0');
    response.append(info.password);
    amqp_connection_start_ok_t start_ok{amqp_table_t{2, properties}, amqp_cstring_bytes("PLAIN"), bytes_of(response),
                                        amqp_cstring_bytes("en_US")};
    std::string out;
    if (auto r = append_method(out, 0, AMQP_CONNECTION_START_OK_METHOD, &start_ok, 1024 + response.size()); !r)
        return std::unexpected(r.error());
    if (auto sent = send(out); !sent) return std::unexpected(sent.error());

    auto tune = await(AMQP_CONNECTION_TUNE_METHOD);
    if (!tune) return std::unexpected(tune.error());
    const auto* limits = static_cast<const amqp_connection_tune_t*>(tune->decoded);
    Tuned tuned{limits->channel_max == 0 ? 65535 : limits->channel_max, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatCap};
    if (limits->frame_max != 0 && limits->frame_max < static_cast<std::uint32_t>(tuned.frame_max))
        tuned.frame_max = static_cast<int>(limits->frame_max);
    if (limits->heartbeat != 0 && limits->heartbeat < tuned.heartbeat) tuned.heartbeat = limits->heartbeat;
    if (tuned.frame_max < AMQP_FRAME_MIN_SIZE)
        return std::unexpected(fmt::format("the broker's frame size limit ({} bytes) is below the protocol's {}",
                                           tuned.frame_max, AMQP_FRAME_MIN_SIZE));
    if (const int st = amqp_tune_connection(state, tuned.channel_max, tuned.frame_max, 0); st != AMQP_STATUS_OK)
        return std::unexpected(library_text(st));
    out.clear();
    amqp_connection_tune_ok_t tune_ok{static_cast<std::uint16_t>(tuned.channel_max),
                                      static_cast<std::uint32_t>(tuned.frame_max),
                                      static_cast<std::uint16_t>(tuned.heartbeat)};
    amqp_connection_open_t open{amqp_cstring_bytes(info.vhost), amqp_empty_bytes, 0};
    if (auto r = append_method(out, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok); !r) return std::unexpected(r.error());
    if (auto r = append_method(out, 0, AMQP_CONNECTION_OPEN_METHOD, &open, 1024 + std::strlen(info.vhost)); !r)
        return std::unexpected(r.error());
    if (auto sent = send(out); !sent) return std::unexpected(sent.error());
    if (auto opened = await(AMQP_CONNECTION_OPEN_OK_METHOD); !opened) return std::unexpected(opened.error());
    amqp_maybe_release_buffers(state);
    return tuned;
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection

AmqpConnection::AmqpConnection() = default;

AmqpResult<std::shared_ptr<AmqpConnection>> AmqpConnection::open(std::string_view uri) {
    if (uri.find('\0') != std::string_view::npos) return std::unexpected(library_text(AMQP_STATUS_BAD_URL));
    std::string buffer(uri);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (const int st = amqp_parse_url(buffer.data(), &info); st != AMQP_STATUS_OK)
        return std::unexpected(library_text(st));

    auto io = std::make_unique<Io>();
    io->state = amqp_new_connection();
    if (!io->state) return std::unexpected(library_text(AMQP_STATUS_NO_MEMORY));
    if (auto connected = io->wire.connect(io->state, info, Clock::now() + kConnectTimeout); !connected)
        return std::unexpected(connected.error());
    auto tuned = log_in(io->wire, io->state, info, Clock::now() + kLoginTimeout);
    if (!tuned) return std::unexpected(tuned.error());
    io->channel_max = tuned->channel_max;
    io->heartbeat = tuned->heartbeat;
    io->fd = io->wire.fd();

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(fmt::format("cannot create the wake-up descriptor (errno {})", errno));
    std::shared_ptr<AmqpConnection> connection(new AmqpConnection());
    connection->wake_fd_ = wake;
    connection->stall_bound_ = std::chrono::seconds(io->heartbeat);
    connection->frame_max_ = static_cast<std::size_t>(tuned->frame_max);
    io->bound = connection->stall_bound_;
    io->owner = connection.get();
    connection->io_ = std::move(io);
    connection->thread_ = std::thread([c = connection.get()] { c->run_io(); });
    return connection;
}

AmqpConnection::~AmqpConnection() {
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    io_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void AmqpConnection::post(Command* command) {
    {
        std::lock_guard lock(mu_);
        pending_.push_back(command);
        work_.store(true);
    }
    if (sleeping_.exchange(false)) {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
}

template <class F>
void AmqpConnection::run(Command& command, F&& start) {
    auto thunk = [&](Io& io, Command& c) { start(io, c); };
    command.start = [](void* ctx, Io& io, Command& c) { (*static_cast<decltype(thunk)*>(ctx))(io, c); };
    command.ctx = &thunk;
    command.deadline = Clock::now() + stall_bound_;
    post(&command);
    command.wait();
}

void AmqpConnection::run_io() {
    Io& io = *io_;
    std::vector<Command*> batch;
    auto has_pending = [&] { return work_.load(); };
    for (;;) {
        {
            std::lock_guard lock(mu_);
            batch.swap(pending_);
            work_.store(false, std::memory_order_relaxed);
        }
        for (Command* c : batch) io.start(*c);
        const bool served = !batch.empty();
        batch.clear();
        const bool more = io.pump();
        io.flush();

        auto now = Clock::now();
        if (stopping_.load(std::memory_order_acquire) && !io.goodbye) io.begin_goodbye(now);
        // A broker gone silent is given up before the calls it holds reach
        // their deadlines, so they say why.
        std::optional<Clock::time_point> wake = io.check_liveness(now);
        for (auto t : {io.check_deadlines(now), io.keep_alive(now)})
            if (t && (!wake || *t < *wake)) wake = t;
        io.flush();
        if (io.goodbye_over(now)) break;
        if (io.goodbye && (!wake || io.goodbye_until < *wake)) wake = io.goodbye_until;
        if (more) continue;
        // A caller that just got an answer often posts again at once.
        if (served && spin_until([&] { return has_pending(); })) continue;

        sleeping_.store(true);
        if (has_pending()) {
            sleeping_.store(false);
            continue;
        }
        const bool lost = io.lost;
        const short events = static_cast<short>(POLLIN | (!lost && io.next_unit() != io.out.end() ? POLLOUT : 0));
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {lost ? -1 : io.fd, events, 0}};
        int timeout = -1;
        if (wake) {
            now = Clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 3'600'000));
        }
        ::poll(fds, 2, timeout);
        sleeping_.store(false);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)::read(wake_fd_, &count, sizeof count);
        }
    }
}

void AmqpConnection::set_blocked(std::optional<std::string> reason) {
    std::lock_guard lock(blocked_mu_);
    blocked_.store(reason.has_value(), std::memory_order_release);
    blocked_reason_ = std::move(reason).value_or(std::string());
}

std::string AmqpConnection::blocked_reason() const {
    std::lock_guard lock(blocked_mu_);
    return blocked_reason_;
}

namespace {

// Queue commands on a channel of their own: channel.open and the command go
// out together; the channel is closed once the answer came.
template <class Encode>
void on_transient_channel(AmqpConnection::Io& io, AmqpConnection::Command& c, Answer what, Encode encode) {
    if (io.refuse_blocked(c)) return;
    const std::uint16_t number = io.free_number();
    if (number == 0) return io.finish(c, "no free channel number on the connection");
    std::string bytes;
    amqp_channel_open_t open{amqp_empty_bytes};
    (void)append_method(bytes, number, AMQP_CHANNEL_OPEN_METHOD, &open);
    if (auto r = encode(bytes, number); !r) return io.finish(c, r.error());
    io.channels[number].transient = true;
    Awaited answer{what};
    answer.waiter = &c;
    answer.close_after = true;
    io.send_request(number, std::move(bytes), {Awaited{Answer::ChannelOpen}, std::move(answer)});
}

AmqpResult<void> outcome(const AmqpConnection::Command& c) {
    if (c.error) return std::unexpected(*c.error);
    return {};
}

}  // namespace

AmqpResult<AmqpQueueCounts> AmqpConnection::inspect_queue(std::string_view queue) {
    Command command;
    run(command, [&](Io& io, Command& c) {
        on_transient_channel(io, c, Answer::Declare, [&](std::string& out, std::uint16_t number) {
            amqp_queue_declare_t m{0, bytes_of(queue), 1, 0, 0, 0, 0, amqp_empty_table};
            return append_method(out, number, AMQP_QUEUE_DECLARE_METHOD, &m);
        });
    });
    if (command.error) return std::unexpected(*command.error);
    return command.counts;
}

AmqpResult<void> AmqpConnection::purge_queue(std::string_view queue) {
    Command command;
    run(command, [&](Io& io, Command& c) {
        on_transient_channel(io, c, Answer::Purge, [&](std::string& out, std::uint16_t number) {
            amqp_queue_purge_t m{0, bytes_of(queue), 0};
            return append_method(out, number, AMQP_QUEUE_PURGE_METHOD, &m);
        });
    });
    return outcome(command);
}

AmqpResult<void> AmqpConnection::delete_queue(std::string_view queue) {
    Command command;
    run(command, [&](Io& io, Command& c) {
        on_transient_channel(io, c, Answer::Delete, [&](std::string& out, std::uint16_t number) {
            amqp_queue_delete_t m{0, bytes_of(queue), 0, 0, 0};
            return append_method(out, number, AMQP_QUEUE_DELETE_METHOD, &m);
        });
    });
    return outcome(command);
}

// ---------------------------------------------------------------------------
// The channel

AmqpResult<std::shared_ptr<AmqpChannel>> AmqpChannel::open(std::shared_ptr<AmqpConnection> connection) {
    AmqpConnection::Command command;
    connection->run(command, [](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        if (io.refuse_blocked(c)) return;
        const std::uint16_t number = io.free_number();
        if (number == 0) return io.finish(c, "no free channel number on the connection");
        io.channels[number].reopen = true;
        Awaited answer{Answer::ChannelOpen};
        answer.waiter = &c;
        amqp_channel_open_t m{amqp_empty_bytes};
        io.send_request(number, method_frame(number, AMQP_CHANNEL_OPEN_METHOD, &m), {std::move(answer)});
    });
    if (command.error) return std::unexpected(*command.error);
    return std::shared_ptr<AmqpChannel>(new AmqpChannel(std::move(connection), command.number));
}

AmqpChannel::~AmqpChannel() {
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        auto it = io.channels.find(number_);
        if (it != io.channels.end() && !it->second.closing) {
            if (it->second.open)
                io.begin_close(number_);
            else
                io.channels.erase(it);  // closed by the broker, its close-ok queued
        }
        io.finish(c);
    });
}

AmqpResult<AmqpQueueCounts> AmqpChannel::declare_durable_queue(std::string_view queue) {
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        if (io.refuse_blocked(c)) return;
        auto channel = io.usable(number_, true);
        if (!channel) return io.finish(c, channel.error());
        std::string bytes;
        amqp_queue_declare_t m{0, bytes_of(queue), 0, 1, 0, 0, 0, amqp_empty_table};
        if (auto r = append_method(bytes, number_, AMQP_QUEUE_DECLARE_METHOD, &m); !r) return io.finish(c, r.error());
        Awaited answer{Answer::Declare};
        answer.waiter = &c;
        io.send_request(number_, std::move(bytes), {std::move(answer)});
    });
    if (command.error) return std::unexpected(*command.error);
    return command.counts;
}

AmqpResult<void> AmqpChannel::publish(std::string_view routing_key, std::string_view body) {
    // Encoded here, off the I/O thread.
    auto bytes = encode_publish(number_, connection_->frame_max_, routing_key, body);
    if (!bytes) return std::unexpected(bytes.error());
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        auto channel = io.usable(number_, true);
        if (!channel) return io.finish(c, channel.error());
        io.enqueue(std::move(*bytes), UnitKind::Publish, number_, &c);
    });
    return outcome(command);
}

AmqpResult<std::string> AmqpChannel::consume(std::string_view queue, std::string_view tag,
                                             std::shared_ptr<AmqpDeliveryStream> stream) {
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        if (io.refuse_blocked(c)) return;
        auto channel = io.usable(number_, true);
        if (!channel) return io.finish(c, channel.error());
        std::string bytes;
        amqp_basic_consume_t m{0, bytes_of(queue), bytes_of(tag), 0, 0, 0, 0, amqp_empty_table};
        if (auto r = append_method(bytes, number_, AMQP_BASIC_CONSUME_METHOD, &m); !r) return io.finish(c, r.error());
        Awaited answer{Answer::Consume};
        answer.waiter = &c;
        answer.tag = std::string(tag);
        answer.stream = std::move(stream);
        io.send_request(number_, std::move(bytes), {std::move(answer)});
    });
    if (command.error) return std::unexpected(*command.error);
    return std::move(command.tag);
}

bool AmqpChannel::tag_held(std::string_view tag) const {
    std::lock_guard lock(connection_->limbo_mu_);
    return connection_->limbo_.contains({number_, std::string(tag)});
}

namespace {

// The channel as it was when the delivery was made, or why not.
AmqpResult<void> same_life(AmqpConnection::Io& io, std::uint16_t number, const AmqpDelivery& delivery) {
    auto channel = io.usable(number, false);
    if (!channel) return std::unexpected(channel.error());
    if ((*channel)->epoch != delivery.epoch)
        return std::unexpected(fmt::format("the channel was closed ({})", (*channel)->closed_reason));
    return {};
}

}  // namespace

AmqpResult<void> AmqpChannel::settle(const AmqpDelivery& delivery, bool positive) {
    const std::uint16_t number = number_;
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        if (auto ok = same_life(io, number, delivery); !ok) return io.finish(c, ok.error());
        std::string bytes;
        if (positive) {
            amqp_basic_ack_t m{delivery.tag, 0};
            (void)append_method(bytes, number, AMQP_BASIC_ACK_METHOD, &m);
        } else {
            amqp_basic_nack_t m{delivery.tag, 0, 1};
            (void)append_method(bytes, number, AMQP_BASIC_NACK_METHOD, &m);
        }
        io.enqueue(std::move(bytes), UnitKind::Settle, number, &c);
    });
    return outcome(command);
}

AmqpResult<void> AmqpChannel::ack(const AmqpDelivery& delivery) { return settle(delivery, true); }

AmqpResult<void> AmqpChannel::nack(const AmqpDelivery& delivery) { return settle(delivery, false); }

AmqpResult<void> AmqpChannel::release_consumer(const std::string& tag,
                                               const std::shared_ptr<AmqpDeliveryStream>& stream,
                                               const std::vector<AmqpDelivery>& held) {
    AmqpConnection::Command command;
    connection_->run(command, [&](AmqpConnection::Io& io, AmqpConnection::Command& c) {
        auto channel = io.usable(number_, false);
        if (!channel) return io.finish(c);  // closed or lost: the broker has requeued everything
        const std::uint64_t epoch = (*channel)->epoch;
        Awaited* cancel = nullptr;
        if (auto it = (*channel)->consumers.find(tag); it != (*channel)->consumers.end()) {
            (*channel)->consumers.erase(it);
            // The thread's own: written whenever the broker reads, never
            // taken back, so the consumer surely goes.
            amqp_basic_cancel_t m{bytes_of(tag), 0};
            Awaited answer{Answer::Cancel};
            answer.waiter = &c;
            answer.tag = tag;
            io.send_request(number_, method_frame(number_, AMQP_BASIC_CANCEL_METHOD, &m), {std::move(answer)},
                            UnitKind::Internal);
            cancel = &io.channels[number_].awaited.back();
        }
        // What arrives for the tag from now on is refused by route(); a tag
        // of an earlier life of the channel is void.
        for (const AmqpDelivery& d : stream->take_buffered())
            if (d.epoch == epoch) io.nack(number_, d.tag);
        for (const AmqpDelivery& d : held)
            if (d.epoch == epoch) io.nack(number_, d.tag);
        if (!cancel) return io.finish(c);
        if (io.blocked()) {
            cancel->waiter = nullptr;
            io.finish(c, fmt::format("connection blocked by the broker: {}", io.owner->blocked_reason()));
        }
        io.flush();
    });
    return outcome(command);
}

}  // namespace zelk
