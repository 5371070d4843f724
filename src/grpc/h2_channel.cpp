/*
 * Carries unary gRPC calls over one cleartext HTTP/2 connection, with the calling thread running
 * the I/O context while it waits. Channel's methods post work to the context, then sit in drive()
 * until a future is ready; a background thread polls the context in between. On the context,
 * Session feeds socket bytes to nghttp2, whose callbacks fill the Call's reader, and pump() writes
 * out what nghttp2 has queued. Session's changing state, apart from can_call, is handled only on
 * the context, so it needs no lock. A Call ends once, in finish(), and a connection once, in
 * die().
 */
#include "grpc/h2_channel.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "core/timed_thread.hpp"

namespace zelk::grpc_h2 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using grpc_client_wire::Code;
using grpc_client_wire::ReplyReader;
using Outcome = ReplyReader::Outcome;

namespace {

// Windows large enough that a reply of the largest accepted size flows
// without waiting for window updates.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
// Shared by all streams of the connection, so two replies can each fill a whole stream window
// before the connection window holds them back.
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 32 * 1024;
// Checked before each piece is fetched from nghttp2, so a batch may end up larger than this by
// part of its last piece.
constexpr std::size_t kWriteBatch = 64 * 1024;
// How long closing waits for the GOAWAY to be written.
constexpr auto kCloseWait = std::chrono::seconds(2);
// How long a caller waits past its own limit before it gives up on the
// context (whose own timers always end the wait first).
constexpr auto kCallerGrace = std::chrono::seconds(5);
// How often the context's own thread looks at the connections between calls.
constexpr auto kIdlePoll = std::chrono::milliseconds(5);

// A call's own limit and the grace after it, saturated.
std::chrono::nanoseconds with_grace(std::chrono::nanoseconds limit) {
    // Compares against max minus the grace, because adding first could overflow.
    return limit > std::chrono::nanoseconds::max() - kCallerGrace ? std::chrono::nanoseconds::max() : limit + kCallerGrace;
}

// now + limit, where a limit beyond what the clock holds waits for ever.
asio::steady_timer::time_point deadline_after(std::chrono::nanoseconds limit) {
    auto now = asio::steady_timer::clock_type::now();
    auto room = asio::steady_timer::time_point::max() - now;
    // Tested before the addition, which would otherwise overflow for a huge limit such as the
    // saturated one from with_grace().
    if (limit >= room) return asio::steady_timer::time_point::max();
    return now + std::chrono::duration_cast<asio::steady_timer::duration>(limit);
}

std::string http2_error_name(std::uint32_t code) { return nghttp2_http2_strerror(code); }

// Builds an entry that only points at the two strings. Without the NO_COPY flags nghttp2 copies
// them when the request is submitted, so they must live until then and no longer. The const_cast
// is there because the struct's pointers are non-const.
nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// One request and its reply, shared by the waiting caller, the posted start handler and the
// session's map. The caller may give up first, so none of them owns it alone.
struct Call {
    explicit Call(asio::io_context& io) : timer(io) {}
    std::vector<std::uint8_t> body;
    // Offset into body of the next byte for read_body() to hand out; never above body.size().
    std::size_t sent = 0;
    ReplyReader reader;
    bool trailers = false;  // the current header block is the trailers
    bool finished = false;
    asio::steady_timer timer;
    std::promise<Outcome> done;

    // The first outcome wins. The reply's end, the timer, a reset and die() can all reach the same
    // call, and a second set_value() would throw. Cancelling the timer also lets its handler go.
    void finish(Outcome o) {
        if (finished) return;
        finished = true;
        timer.cancel();
        done.set_value(std::move(o));
    }
};

}  // namespace

struct Io::State {
    asio::io_context io{1};
    // Keeps the context from running out of work. Without it, a run with no pending handlers would
    // mark the context stopped, and later runs would return at once.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::mutex driver;  // held by whichever thread runs the context
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;  // under m
    std::atomic<bool> halted{false};
    TimedThread thread;

    // Tells the thread to end at once, then waits for it until `deadline`.
    // True once it has ended and is joined.
    bool end_thread(std::chrono::steady_clock::time_point deadline) noexcept {
        {
            // quit changes under the lock so that serve_idle() cannot miss the notification
            // between testing the flag and going to sleep.
            std::lock_guard lock(m);
            quit = true;
        }
        cv.notify_all();
        return thread.join_until(deadline);
    }

    // Between calls: what has arrived is handled within kIdlePoll.
    void serve_idle() {
        // Each turn sleeps for kIdlePoll or until quit is set, then runs the handlers that are
        // ready without blocking in the context.
        for (;;) {
            {
                std::unique_lock lock(m);
                if (cv.wait_for(lock, kIdlePoll, [this] { return quit; })) return;
            }
            // Only tries the lock: when it is taken, a calling thread is already running the
            // handlers and this turn has nothing to do.
            std::unique_lock run(driver, std::try_to_lock);
            if (run.owns_lock()) io.poll();
        }
    }

    // Runs the context on this thread until `f` is ready, while no other
    // thread runs it (another one's handlers may make `f` ready meanwhile).
    // False when `bound` has passed first.
    template <class T>
    bool drive(std::future<T>& f, std::chrono::nanoseconds bound) {
        // Fixed once, so switching between waiting for the other thread and running the context
        // does not extend the bound.
        auto give_up = deadline_after(bound);
        auto ready = [&f] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        for (;;) {
            if (ready()) return true;
            if (halted.load() || asio::steady_timer::clock_type::now() >= give_up) return false;
            std::unique_lock run(driver, std::try_to_lock);
            if (!run.owns_lock()) {
                // Another thread is running the context. Waiting on the future wakes this one as
                // soon as that thread completes it; the 1 ms limit brings it back to try the lock,
                // since the other thread leaves once its own result is ready.
                f.wait_for(std::chrono::milliseconds(1));
                continue;
            }
            while (!ready()) {
                if (halted.load() || asio::steady_timer::clock_type::now() >= give_up) return false;
                // Runs at most one handler, so readiness is tested after each. The 100 ms limit
                // makes a quiet connection still notice halted and the deadline.
                io.run_one_for(std::chrono::milliseconds(100));
            }
            return true;
        }
    }
};

std::variant<std::unique_ptr<Io>, std::string> Io::create() {
    auto s = std::make_unique<State>();
    try {
        // The thread keeps a plain pointer to the State. It stays valid when s moves into the Io,
        // because only the owning pointer moves; ~Io joins the thread before the State goes.
        s->thread = TimedThread([st = s.get()] { st->serve_idle(); });
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    return std::unique_ptr<Io>(new Io(std::move(s)));
}

Io::Io(std::unique_ptr<State> s) : state_(std::move(s)) {}

// Waits without a practical limit, since the thread uses the State until it ends. Handlers still
// queued are then destroyed with the context, releasing the sessions they hold.
Io::~Io() { (void)state_->end_thread(std::chrono::steady_clock::time_point::max()); }

bool Io::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    // Set before the thread is told to end, so callers in drive() stop waiting even if the join
    // runs into its deadline.
    state_->halted = true;
    return state_->end_thread(deadline);
}

// The connection's state on the context. Each asynchronous handler holds a shared_ptr to it, so it
// outlives its Channel until the last pending operation has reported back.
struct Channel::Session : std::enable_shared_from_this<Channel::Session> {
    Session(Io::State& owner, Target t)
        : owner(owner), io(owner.io), target(std::move(t)), socket(io), resolver(io), open_timer(io) {}
    ~Session() {
        if (h2) nghttp2_session_del(h2);
    }

    // A reference, not ownership: the Io must outlive its channels, whose close() posts to this
    // context and drives it.
    Io::State& owner;
    asio::io_context& io;
    Target target;
    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer open_timer;
    nghttp2_session* h2 = nullptr;

    // Bytes of the write under way. async_write refers to this buffer without copying it, so it
    // must not change while writing is true.
    std::vector<std::uint8_t> out;
    bool writing = false;
    // Tells pump() to end the connection once nghttp2 has nothing more to send.
    bool closing = false;
    std::array<std::uint8_t, kReadChunk> in{};
    bool dead = false;
    // Atomic because usable() reads it from callers' threads while handlers change it.
    std::atomic<bool> can_call{false};
    std::optional<std::uint32_t> goaway_code;
    // Calls by stream id, kept until the stream closes even when already finished, because nghttp2
    // holds a raw pointer to the Call for its body.
    std::map<std::int32_t, std::shared_ptr<Call>> calls;
    std::function<void(std::string)> opened;  // set while the handshake is under way
    std::function<void()> closed;             // set while close() waits

    // --- opening --------------------------------------------------------
    void begin_open(std::chrono::nanoseconds limit) {
        // One timer covers name resolution, connecting and the wait for the peer's SETTINGS;
        // on_frame() cancels it when they arrive.
        open_timer.expires_at(deadline_after(limit));
        open_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->die("connection timed out");
        });
        resolver.async_resolve(target.host, target.port,
                               [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type r) {
                                   // Closing does not recall a completion that is already queued,
                                   // so each handler tests dead before going on.
                                   if (self->dead) return;
                                   if (ec) return self->die(ec.message());
                                   asio::async_connect(self->socket, r,
                                                       [self](boost::system::error_code ec, const tcp::endpoint&) {
                                                           if (self->dead) return;
                                                           if (ec) return self->die(ec.message());
                                                           self->start_session();
                                                       });
                               });
    }

    void start_session() {
        boost::system::error_code ignored;
        // Sends small frames without waiting for earlier data to be acknowledged. A failure costs
        // only latency, so it is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Session::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::on_stream_close);
        int rv = nghttp2_session_client_new(&h2, cb, this);
        // The session has its own copy of the callbacks, so this object can go whether or not
        // creation succeeded.
        nghttp2_session_callbacks_del(cb);
        if (rv != 0) {
            h2 = nullptr;
            return die(nghttp2_strerror(rv));
        }
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(grpc_client_wire::kMaxHeaderBytes)},
        };
        nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // Stream 0 stands for the whole connection. The SETTINGS entry above changes stream
        // windows only, so the connection window is raised separately.
        nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        read();
        // The calls above only queue frames; this sends the connection preface with them.
        pump();
    }

    // --- the connection's end -----------------------------------------
    void die(const std::string& why) {
        // Ends the connection once, whatever the cause: read and write errors, timeouts and
        // close() all come here. Later calls return at once.
        if (dead) return;
        dead = true;
        can_call = false;
        open_timer.cancel();
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        // Emptied before it is invoked, so the opener is told once. If the handshake had already
        // succeeded, opened is null and only the calls below learn of the end.
        if (opened) std::exchange(opened, nullptr)(why);
        auto pending = std::move(calls);
        calls.clear();
        for (auto& [id, call] : pending) {
            // A GOAWAY seen earlier explains the end better than the socket error that follows it,
            // so its code decides the status.
            if (goaway_code) {
                call->finish(call->reader.fail(grpc_client_wire::code_from_http2_error(*goaway_code),
                                               "HTTP/2 connection closed by GOAWAY: " + http2_error_name(*goaway_code)));
            } else {
                call->finish(call->reader.fail(Code::Unknown, "transport error"));
            }
        }
        if (closed) std::exchange(closed, nullptr)();
    }

    // --- reading and writing --------------------------------------------
    void read() {
        socket.async_read_some(asio::buffer(in), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (self->dead) return;
            if (ec) return self->die(ec == asio::error::eof ? std::string("connection closed by the peer") : ec.message());
            // Parses the bytes and runs the on_... callbacks below before it returns. They may
            // queue resets, and nghttp2 queues its own acknowledgements and window updates, so a
            // pump follows.
            auto rv = nghttp2_session_mem_recv(self->h2, self->in.data(), n);
            if (rv < 0) return self->die(nghttp2_strerror(static_cast<int>(rv)));
            self->pump();
            // The next read starts only here, so one read at a time uses the in buffer.
            if (!self->dead) self->read();
        });
    }

    void pump() {
        // One write at a time: a call made during a write returns, and the write's completion
        // pumps again to pick up what was queued meanwhile.
        if (dead || writing || !h2) return;
        out.clear();
        while (out.size() < kWriteBatch) {
            const std::uint8_t* p;
            auto n = nghttp2_session_mem_send(h2, &p);
            if (n < 0) return die(nghttp2_strerror(static_cast<int>(n)));
            if (n == 0) break;
            // Copied because nghttp2's pointer is valid only until the next mem_send call. Joining
            // the pieces also spares a socket write for each frame.
            out.insert(out.end(), p, p + n);
        }
        if (out.empty()) {
            // Nothing is left to write. The connection ends if close() asked for it, or if nghttp2
            // is through in both directions, as after a GOAWAY with no streams left.
            if (closing || (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2))) {
                die("connection closed");
            }
            return;
        }
        writing = true;
        asio::async_write(socket, asio::buffer(out), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->writing = false;
            if (self->dead) return;
            if (ec) return self->die(ec.message());
            self->pump();
        });
    }

    // --- calls ------------------------------------------------------------
    void start(std::shared_ptr<Call> call, const std::string& path, std::chrono::nanoseconds limit) {
        // Tested again on the context, since the connection may have ended between the caller's
        // post and this handler.
        if (dead || !can_call) return call->finish(call->reader.fail(Code::Unknown, "transport error"));
        const std::string_view content_type = "application/grpc";
        nghttp2_nv nva[] = {
            header(":method", "POST"),
            header(":scheme", target.scheme),
            header(":path", path),
            header(":authority", target.authority),
            header("content-type", content_type),
            header("te", "trailers"),
            header("user-agent", target.user_agent),
        };
        nghttp2_data_provider provider{};
        // A raw pointer; the calls entry made below keeps the Call alive for as long as the stream
        // can ask for its body.
        provider.source.ptr = call.get();
        provider.read_callback = &Session::read_body;
        std::int32_t id = nghttp2_submit_request(h2, nullptr, nva, std::size(nva), &provider, call.get());
        // A negative id is an nghttp2 error code, and no stream was created.
        if (id < 0) return call->finish(call->reader.fail(Code::Unknown, nghttp2_strerror(id)));
        calls.emplace(id, call);
        // The limit counts from here, not from the caller's post; kCallerGrace covers that gap.
        call->timer.expires_at(deadline_after(limit));
        // The timer is a member of the Call, so a shared_ptr here would make the Call keep itself
        // alive until the timer ended.
        call->timer.async_wait([self = shared_from_this(), id, c = std::weak_ptr<Call>(call)](boost::system::error_code ec) {
            auto call = c.lock();
            if (ec || !call || call->finished) return;
            // Finished before the reset, so the caller gets the timeout and on_stream_close()
            // later only drops the entry.
            call->finish(call->reader.fail(Code::Cancelled, "Timeout expired"));
            if (!self->dead && self->calls.contains(id)) {
                nghttp2_submit_rst_stream(self->h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                self->pump();
            }
        });
        pump();
    }

    // A call that failed on its own (too large, compressed, ...): its stream
    // is reset so the peer stops sending.
    void abandon(std::int32_t id, Call* call) {
        // Requires that the reader has recorded a failure, as the optional is read unchecked. The
        // reset is only queued; read() pumps it out after the parsing returns.
        call->finish(*call->reader.failure());
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    Call* call_of(std::int32_t id) {
        auto it = calls.find(id);
        return it == calls.end() ? nullptr : it->second.get();
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source* source, void*) {
        auto* call = static_cast<Call*>(source->ptr);
        // Hands out the next part of the body, up to what nghttp2 has room for. With 20000 bytes
        // and room for 16384 each time, it gives 16384, then 3616 with EOF. An empty body gives 0
        // bytes with EOF at the first call, which still ends the request.
        std::size_t n = std::min(length, call->body.size() - call->sent);
        if (n) std::memcpy(buf, call->body.data() + call->sent, n);
        call->sent += n;
        if (call->sent == call->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* s = static_cast<Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        // nghttp2 marks the first header block of a reply HCAT_RESPONSE and later ones
        // HCAT_HEADERS. A reply that consists of a single block therefore reaches the reader with
        // trailers false.
        if (Call* call = s->call_of(frame->hd.stream_id)) call->trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* s = static_cast<Session*>(user);
        Call* call = s->call_of(frame->hd.stream_id);
        if (!call || call->finished) return 0;
        if (!call->reader.header({reinterpret_cast<const char*>(name), namelen},
                                 {reinterpret_cast<const char*>(value), valuelen}, call->trailers)) {
            call->finish(*call->reader.failure());
            // Resets the stream and skips the rest of the block.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        auto* s = static_cast<Session*>(user);
        Call* call = s->call_of(id);
        if (!call || call->finished) return 0;
        if (!call->reader.data({data, len})) s->abandon(id, call);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* s = static_cast<Session*>(user);
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                // An ACK only answers our own SETTINGS and does not complete the handshake.
                // Testing opened makes later SETTINGS from the peer leave the state alone.
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && s->opened) {
                    s->open_timer.cancel();
                    s->can_call = true;
                    std::exchange(s->opened, nullptr)(std::string());
                }
                break;
            case NGHTTP2_GOAWAY:
                // Only new calls are refused from here on; those under way may still complete, and
                // die() uses the code for any that do not.
                s->goaway_code = frame->goaway.error_code;
                s->can_call = false;
                break;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA:
                // nghttp2 reports a frame after its headers or data have gone through the
                // callbacks above, so the reader has the whole reply by now.
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    if (Call* call = s->call_of(frame->hd.stream_id); call && !call->finished) {
                        call->finish(call->reader.finish());
                    }
                }
                break;
            default:
                break;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
        auto* s = static_cast<Session*>(user);
        auto it = s->calls.find(id);
        if (it == s->calls.end()) return 0;
        // Moved out before erasing so the Call survives until finish() has run. A call still
        // unfinished here saw its stream close without a complete reply.
        auto call = std::move(it->second);
        s->calls.erase(it);
        if (!call->finished) {
            call->finish(call->reader.fail(grpc_client_wire::code_from_http2_error(error_code),
                                           "HTTP/2 stream reset: " + http2_error_name(error_code)));
        }
        return 0;
    }
};

std::variant<std::shared_ptr<Channel>, std::string> Channel::open(Io& io, Target target,
                                                                  std::chrono::nanoseconds limit) {
    auto s = std::make_shared<Session>(io.state(), std::move(target));
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::post(s->io, [s, done, limit] {
        // Set before opening starts, so that any failure in begin_open() has someone to report to.
        // The promise is shared because this handler can outlive the caller's wait.
        s->opened = [done](std::string why) { done->set_value(std::move(why)); };
        s->begin_open(limit);
    });
    if (!s->owner.drive(result, with_grace(limit))) {
        // The caller leaves, but the session is still ended on the context, which cancels its
        // pending operations.
        asio::post(s->io, [s] { s->die("connection timed out"); });
        return std::string("connection timed out");
    }
    std::string why = result.get();
    // An empty text is what on_frame() passes when the handshake succeeds.
    if (!why.empty()) return why;
    return std::shared_ptr<Channel>(new Channel(std::move(s)));
}

Channel::~Channel() { close(); }

bool Channel::usable() const { return session_->can_call.load(); }

Outcome Channel::unary(const std::string& path, std::vector<std::uint8_t> body, std::chrono::nanoseconds limit) {
    auto call = std::make_shared<Call>(session_->io);
    call->body = std::move(body);
    auto result = call->done.get_future();
    asio::post(session_->io, [s = session_, call, path, limit] { s->start(call, path, limit); });
    if (!session_->owner.drive(result, with_grace(limit))) {
        // The context did not end the call in time (it cannot happen while
        // its timers run): the call is over.
        grpc_client_wire::Status st;
        st.message = "transport error";
        return st;
    }
    return result.get();
}

void Channel::close() {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    asio::post(session_->io, [s = session_, done] {
        // Already ended, so there is nothing to send. This also makes the destructor's close()
        // after an explicit one harmless.
        if (s->dead) return done->set_value();
        s->closed = [done] { done->set_value(); };
        s->can_call = false;
        if (s->h2) nghttp2_session_terminate_session(s->h2, NGHTTP2_NO_ERROR);
        // Set before pumping: once the GOAWAY is written, the next pump finds nothing to send and
        // calls die(), which runs closed and releases the waiting caller.
        s->closing = true;
        s->pump();
    });
    // The result is ignored: after kCloseWait, or at once when the Io is halted, the caller goes
    // on without the close being confirmed.
    session_->owner.drive(result, kCloseWait);
}

}  // namespace zelk::grpc_h2
