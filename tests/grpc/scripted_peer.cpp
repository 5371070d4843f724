/*
 * Runs one thread that polls a listening socket and its accepted connections, and in Serve mode
 * drives an nghttp2 server session on each connection. Bytes go from recv into the session, whose
 * callbacks gather headers and body per stream; at END_STREAM the request is recorded, the script
 * is called and its reply is queued. Nothing is written until the connection is flushed, which the
 * loop does after the first accept and again on every round. The request list, the connection
 * count and the stop flag are shared with the test's thread under one mutex, while the sessions
 * belong to the peer's thread alone.
 */
#include "scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace zelk::test {

namespace {

// The entries point into the strings of h, so h must stay alive until the submit call that takes
// them; with no flags set, nghttp2 makes its own copies there.
std::vector<nghttp2_nv> nva_of(const Headers& h) {
    std::vector<nghttp2_nv> out;
    for (const auto& [name, value] : h) {
        out.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    return out;
}

}  // namespace

// The session keeps a raw pointer to this object as its user data, so a connection must not move
// in memory; the loop therefore holds it by unique_ptr.
struct ScriptedPeer::Conn {
    ScriptedPeer* peer;
    int fd;
    nghttp2_session* session = nullptr;
    bool close_after_flush = false;
    // Resets that go out once the headers before them are written.
    std::vector<std::pair<std::int32_t, std::uint32_t>> late_rst;
    // Requests still arriving, by stream id. The first header creates the entry and END_STREAM
    // takes it out.
    std::map<std::int32_t, PeerRequest> open;
    // Replies whose DATA is still going out.
    struct Out {
        PeerReply reply;
        std::size_t sent = 0;
    };
    // nghttp2 holds a raw pointer to the Out while it reads the body, so the entry stays until
    // on_close reports the stream closed.
    std::map<std::int32_t, std::unique_ptr<Out>> out;

    ~Conn() {
        if (session) nghttp2_session_del(session);
        ::close(fd);
    }

    // Called by nghttp2 whenever it can send more DATA. With 20000 bytes and a length of 16384,
    // the first call returns 16384 and the second returns 3616 together with EOF.
    static ssize_t read_data(nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* src, void*) {
        auto* o = static_cast<Out*>(src->ptr);
        const auto& data = *o->reply.data;
        std::size_t n = std::min(length, data.size() - o->sent);
        if (n) std::memcpy(buf, data.data() + o->sent, n);
        o->sent += n;
        if (o->sent < data.size()) return static_cast<ssize_t>(n);
        // EOF is never set here, so no END_STREAM goes out. Once the bytes are used up the next
        // call defers, the session has nothing left to send, and flush ends the connection.
        if (o->reply.close) {
            // Half a reply: the stream stays open and the connection goes.
            if (n == 0) return NGHTTP2_ERR_DEFERRED;
            return static_cast<ssize_t>(n);
        }
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // The last DATA frame must not end the stream when trailers follow; the trailing HEADERS
        // frame does that instead.
        if (!o->reply.trailers.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            auto nva = nva_of(o->reply.trailers);
            nghttp2_submit_trailer(s, id, nva.data(), nva.size());
        }
        return static_cast<ssize_t>(n);
    }

    // Queues the frames for one reply and writes nothing itself. The close flag is taken before
    // the silent check, so a silent reply with close set still ends the connection, without an
    // answer.
    void answer(std::int32_t id, PeerReply reply) {
        if (reply.close) close_after_flush = true;
        if (reply.silent) return;
        if (reply.goaway) {
            // A last stream id of 0 tells the client that none of its streams was handled; the
            // stream's own id says that this one was.
            std::int32_t last = reply.goaway_keeps_stream ? id : 0;
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last, *reply.goaway, nullptr, 0);
        }
        if (reply.headers.empty()) {
            if (reply.rst) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, *reply.rst);
            return;
        }
        auto nva = nva_of(reply.headers);
        // The headers go out without END_STREAM, and the reset waits in late_rst until flush finds
        // the session drained, which fixes the order on the wire.
        if (reply.rst) {
            nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
            late_rst.emplace_back(id, *reply.rst);
            return;
        }
        // Without a data provider nghttp2 puts END_STREAM on the HEADERS frame itself.
        if (!reply.data && reply.trailers.empty()) {
            nghttp2_submit_response(session, id, nva.data(), nva.size(), nullptr);
            return;
        }
        // Trailers are submitted from read_data, so a reply with trailers but no data still needs
        // a provider, here over an empty body.
        if (!reply.data) reply.data.emplace();
        auto o = std::make_unique<Out>();
        // The move hands over the header vector's buffer, so the pointers in nva still hold for
        // the submit below.
        o->reply = std::move(reply);
        nghttp2_data_provider provider{};
        provider.source.ptr = o.get();
        provider.read_callback = &Conn::read_data;
        nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider);
        out[id] = std::move(o);
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* c = static_cast<Conn*>(user);
        c->open[frame->hd.stream_id].headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                                          std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        auto* c = static_cast<Conn*>(user);
        auto& body = c->open[id].body;
        body.insert(body.end(), data, data + len);
        return 0;
    }

    // Recorded before the script runs, so a client that has its answer will find the request in
    // requests(). The lock is released first, which lets a script call requests() without
    // deadlock.
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Conn*>(user);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            PeerRequest request = std::move(c->open[frame->hd.stream_id]);
            c->open.erase(frame->hd.stream_id);
            {
                std::lock_guard lock(c->peer->m_);
                c->peer->requests_.push_back(request);
            }
            c->answer(frame->hd.stream_id, c->peer->script_(request));
        }
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        static_cast<Conn*>(user)->out.erase(id);
        return 0;
    }

    void start() {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::on_close);
        nghttp2_session_server_new(&session, cb, this);
        // The session has its own copy of the callback table, so this one can go at once.
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }

    // False when the connection has ended.
    bool flush() {
        // Writes until the session has nothing more and no late reset is left. The bytes at p are
        // valid only until the next mem_send, so each chunk is sent in full before asking again.
        for (;;) {
            const std::uint8_t* p;
            auto n = nghttp2_session_mem_send(session, &p);
            if (n < 0) return false;
            if (n == 0 && !late_rst.empty()) {
                // The list is emptied before the resets are submitted; otherwise the next drained
                // pass would submit them again and the loop would not end.
                for (auto [id, code] : std::exchange(late_rst, {})) {
                    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, code);
                }
                continue;
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would kill the test process.
                auto w = ::send(fd, p + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) return false;
                done += w;
            }
        }
        if (close_after_flush) return false;
        return nghttp2_session_want_read(session) || nghttp2_session_want_write(session);
    }

    // One recv per poll event, since a second could block the thread. The callbacks run inside
    // mem_recv, and the replies they queue are written by the flush that follows.
    bool receive() {
        std::uint8_t buf[16384];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        return nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) >= 0;
    }
};

// The port is left at 0, so the system picks a free one and getsockname reads it back. The thread
// starts last, when the socket and port are ready.
ScriptedPeer::ScriptedPeer(Script script, Mode mode) : script_(std::move(script)), mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("scripted peer: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

// The loop sees the flag after at most one poll time-out when idle. Joining comes before the close
// because the loop still uses the listening socket.
ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    thread_.join();
    ::close(listen_fd_);
}

std::vector<PeerRequest> ScriptedPeer::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

int ScriptedPeer::connections() const {
    std::lock_guard lock(m_);
    return connections_;
}

// fds[0] is the listener and fds[i] belongs to conns[i - 1]. A connection accepted in this round
// is appended past the polled ones, so the pairing holds and it is polled from the next round on.
void ScriptedPeer::loop() {
    std::vector<std::unique_ptr<Conn>> conns;
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stop_) return;
        }
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Conn>();
                c->peer = this;
                c->fd = fd;
                if (mode_ == Mode::Serve) c->start();
                {
                    std::lock_guard lock(m_);
                    ++connections_;
                }
                conns.push_back(std::move(c));
                if (mode_ == Mode::Serve && !conns.back()->flush()) conns.pop_back();
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            Conn* c = conns[i - 1].get();
            bool alive = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (mode_ == Mode::Mute) {
                    char sink[4096];
                    alive = ::recv(c->fd, sink, sizeof sink, 0) > 0;
                } else {
                    alive = c->receive();
                }
            }
            if (alive && mode_ == Mode::Serve) alive = c->flush();
            // Only emptied here, because erasing at once would shift the later connections against
            // their fds; the null entries go after the loop.
            if (!alive) conns[i - 1].reset();
        }
        std::erase(conns, nullptr);
    }
}

// The length is written high byte first: a message of 300 bytes starts with the flag and then 00
// 00 01 2C.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> message, std::uint8_t flag) {
    std::vector<std::uint8_t> out{flag};
    auto n = static_cast<std::uint32_t>(message.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace zelk::test
