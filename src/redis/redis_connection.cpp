#include "redis/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace zelk::redis {

namespace {

using Clock = std::chrono::steady_clock;

Error io_error(std::string message) { return Error{Error::Kind::Io, std::move(message)}; }
Error errno_error(int err) { return io_error(std::strerror(err)); }

// The reader builds our replies itself, element by element as the bytes
// arrive: an array starts small and grows with the elements received, so a
// peer that announces a huge count makes us hold only what it actually sent.
// (hiredis's own builder allocates the announced count at once; 0.14 refuses
// counts above INT_MAX itself, "Multi-bulk length out of range", so every
// count it hands over here is taken.) A child lives in its parent's
// `elements`; the reader only ever frees the root. hiredis bounds the nesting
// (depth 7). Nothing may throw into the C reader: a failure returns null,
// which the reader reports as out of memory.
constexpr std::size_t kFirstArrayCapacity = 16;

// "$<length>\r\n" before a string value and "\r\n" after it, with room to
// spare.
constexpr std::size_t kBulkFraming = 64;

template <class Fill>
void* build(const redisReadTask* task, Reply::Type type, Fill&& fill) noexcept {
    try {
        Reply r;
        r.type = type;
        fill(r);
        if (!task->parent) return new Reply(std::move(r));
        auto* parent = static_cast<Reply*>(task->parent->obj);
        parent->elements.push_back(std::move(r));
        return &parent->elements.back();
    } catch (...) {
        return nullptr;
    }
}

void* build_string(const redisReadTask* task, char* s, std::size_t len) {
    const Reply::Type type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::Error
                             : task->type == REDIS_REPLY_STATUS ? Reply::Type::Status
                                                                : Reply::Type::String;
    return build(task, type, [&](Reply& r) { r.str.assign(s, len); });
}
void* build_array(const redisReadTask* task, int elements) {
    return build(task, Reply::Type::Array, [&](Reply& r) {
        r.elements.reserve(std::min(static_cast<std::size_t>(elements > 0 ? elements : 0), kFirstArrayCapacity));
    });
}
void* build_integer(const redisReadTask* task, long long value) {
    return build(task, Reply::Type::Integer, [&](Reply& r) { r.integer = value; });
}
void* build_nil(const redisReadTask* task) {
    return build(task, Reply::Type::Nil, [](Reply&) {});
}
void free_root(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions g_reply_builders{build_string, build_array, build_integer, build_nil, free_root};

// The command as Redis protocol bytes (binary-safe, never printf-style).
std::optional<std::string> format_command(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* cmd = nullptr;
    const int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
    if (n < 0 || !cmd) return std::nullopt;
    std::string out(cmd, static_cast<std::size_t>(n));
    redisFreeCommand(cmd);
    return out;
}

// Writes all of `data`; MSG_NOSIGNAL: a peer that went away is an error
// here, not a signal that ends a C or Java host.
std::optional<Error> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return io_error("Connection timed out");
            return errno_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// SO_RCVTIMEO or SO_SNDTIMEO; zero: no limit.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    if (t.count() > 0) {
        tv.tv_sec = static_cast<time_t>(t.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    }
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(1);
}

// A TCP connection to host:port within the deadline; blocking afterwards.
std::expected<int, Error> connect_socket(const RedisUrl& url, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(url.port);
    if (int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return std::unexpected(io_error(::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    Error last = io_error("no address to connect to");
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno_error(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int ready;
                do {
                    ready = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
                } while (ready < 0 && errno == EINTR);
                socklen_t len = sizeof err;
                if (ready == 0) {
                    err = ETIMEDOUT;
                } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            last = errno_error(err);
            ::close(fd);
            if (Clock::now() >= deadline) break;
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    return std::unexpected(last);
}

}  // namespace

// One established socket with its replies in flight. Bytes go out in ticket
// order (under `write_mu`); replies come back in the same order and are
// read by whichever waiting caller takes the reader's turn.
struct Connection::Link {
    int fd = -1;
    redisReader* reader = nullptr;

    std::mutex write_mu;
    std::uint64_t next_ticket = 0;  // under write_mu

    std::mutex mu;  // everything below
    std::condition_variable cv;
    std::uint64_t next_reply = 0;  // ticket of the next reply on the socket
    std::map<std::uint64_t, Reply> ready;
    bool reader_active = false;
    bool broken = false;
    Error failure{Error::Kind::Io, {}};

    std::chrono::milliseconds recv_limit{0};  // SO_RCVTIMEO as set (only the reader changes it)

    std::size_t max_bulk;  // the largest string value a reply may carry

    Link(int socket, std::size_t bulk_limit)
        : fd(socket), reader(redisReaderCreateWithFunctions(&g_reply_builders)), max_bulk(bulk_limit) {}
    ~Link() {
        if (reader) redisReaderFree(reader);
        if (fd >= 0) ::close(fd);
    }

    // Marks the link dead: every command still waiting on it gets `e`.
    void fail(Error e) {
        {
            std::lock_guard l(mu);
            if (!broken) {
                broken = true;
                failure = std::move(e);
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        cv.notify_all();
    }

    // The next reply on the socket, read by `deadline` if there is one
    // (only the reader calls this).
    std::expected<Reply, Error> read_reply(std::optional<Clock::time_point> deadline) {
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(reader, &raw) != REDIS_OK)
                return std::unexpected(Error{Error::Kind::Protocol, reader->errstr});
            if (raw) {
                std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
                return std::move(*r);
            }
            // The reader keeps a string value whole until its last byte
            // (elements of an array are taken as they complete): what it
            // holds unparsed is one value and its framing at most.
            if (reader->len - reader->pos > max_bulk + kBulkFraming)
                return std::unexpected(Error{Error::Kind::Protocol, "Redis connection error: a reply value of more than " +
                                                                       std::to_string(max_bulk) + " bytes"});
            const std::chrono::milliseconds limit = deadline ? left_until(*deadline) : std::chrono::milliseconds(0);
            if (deadline && Clock::now() >= *deadline) return std::unexpected(io_error("Connection timed out"));
            if (limit != recv_limit) {
                set_timeout(fd, SO_RCVTIMEO, limit);
                recv_limit = limit;
            }
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return std::unexpected(io_error("Server closed the connection"));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(io_error("Connection timed out"));
                return std::unexpected(errno_error(errno));
            }
            if (redisReaderFeed(reader, buf, static_cast<std::size_t>(n)) != REDIS_OK)
                return std::unexpected(Error{Error::Kind::Protocol, reader->errstr});
        }
    }

    // Sends the bytes of one command; its ticket, or none when the link was
    // already broken (nothing sent).
    std::expected<std::optional<std::uint64_t>, Error> send(std::string_view bytes) {
        std::lock_guard w(write_mu);
        {
            std::lock_guard l(mu);
            if (broken) return std::optional<std::uint64_t>();
        }
        const std::uint64_t ticket = next_ticket++;
        if (auto e = send_all(fd, bytes)) {
            fail(*e);
            return std::unexpected(std::move(*e));
        }
        return std::optional<std::uint64_t>(ticket);
    }

    // Waits for the reply of `ticket`, reading in turn with other waiters.
    // A reply not there by `deadline` drops the link: the replies behind it
    // could no longer be matched to their commands.
    std::expected<Reply, Error> await(std::uint64_t ticket, std::optional<Clock::time_point> deadline) {
        std::unique_lock l(mu);
        for (;;) {
            if (auto it = ready.find(ticket); it != ready.end()) {
                Reply r = std::move(it->second);
                ready.erase(it);
                return r;
            }
            if (broken) return std::unexpected(failure);
            if (reader_active) {
                if (!deadline) {
                    cv.wait(l);
                } else if (cv.wait_until(l, *deadline) == std::cv_status::timeout && !broken &&
                           !ready.contains(ticket)) {
                    l.unlock();
                    fail(io_error("Connection timed out"));
                    l.lock();
                }
                continue;
            }
            reader_active = true;
            l.unlock();
            auto r = read_reply(deadline);
            l.lock();
            reader_active = false;
            if (!r) {
                l.unlock();
                fail(r.error());
                l.lock();
                continue;
            }
            ready.emplace(next_reply++, std::move(*r));
            cv.notify_all();
        }
    }
};

// One reconnection at a time, and its outcome shared: every caller that finds
// the link gone while a reconnection runs waits for that one and takes its
// result, so during an outage a call ends within one run of the policy from
// its arrival, however many callers there are. The state lock is never held
// while connecting.
struct Connection::State {
    struct Reconnection {
        bool done = false;
        std::expected<std::shared_ptr<Link>, Error> outcome{std::unexpected(Error{Error::Kind::Io, {}})};
    };

    std::mutex mu;  // everything below
    std::condition_variable cv;
    std::shared_ptr<Link> link;
    std::shared_ptr<Reconnection> reconnecting;  // the one running, if any
};

Connection::Connection(RedisUrl url, ConnectPolicy policy)
    : url_(std::move(url)), policy_(std::move(policy)), state_(std::make_unique<State>()) {
    if (!policy_.sleep) policy_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!policy_.uniform) {
        policy_.uniform = [](std::uint64_t max) {
            thread_local std::mt19937_64 rng{std::random_device{}()};
            return std::uniform_int_distribution<std::uint64_t>(0, max)(rng);
        };
    }
}

Connection::~Connection() {
    std::lock_guard l(state_->mu);
    if (state_->link) ::shutdown(state_->link->fd, SHUT_RDWR);
}

std::expected<std::shared_ptr<Connection>, Error> Connection::open(RedisUrl url, ConnectPolicy policy) {
    std::shared_ptr<Connection> c(new Connection(std::move(url), std::move(policy)));
    auto link = c->connect_with_policy();
    if (!link) return std::unexpected(std::move(link.error()));
    c->state_->link = std::move(*link);
    return c;
}

std::expected<std::shared_ptr<Connection::Link>, Error> Connection::connect_with_policy() {
    // One attempt: connect, then AUTH and SELECT, within the attempt's time.
    auto attempt = [&]() -> std::expected<std::shared_ptr<Link>, Error> {
        const auto deadline = Clock::now() + policy_.attempt_timeout;
        auto fd = connect_socket(url_, deadline);
        if (!fd) return std::unexpected(std::move(fd.error()));
        auto link = std::make_shared<Link>(*fd, policy_.max_bulk_bytes);
        auto handshake = [&](const std::vector<std::string_view>& args) -> std::optional<Error> {
            set_timeout(link->fd, SO_SNDTIMEO, left_until(deadline));
            auto bytes = format_command(args);
            if (!bytes) return io_error("cannot format the command");
            auto ticket = link->send(*bytes);
            if (!ticket) return ticket.error();
            auto reply = link->await(**ticket, deadline);
            if (!reply) return reply.error();
            if (reply->is_error()) return Error{Error::Kind::Refused, reply->str};
            return std::nullopt;
        };
        if (url_.password) {
            std::optional<Error> e = url_.user ? handshake({"AUTH", *url_.user, *url_.password})
                                               : handshake({"AUTH", *url_.password});
            if (e) return std::unexpected(std::move(*e));
        }
        if (url_.db != 0) {
            const std::string db = std::to_string(url_.db);
            if (auto e = handshake({"SELECT", db})) return std::unexpected(std::move(*e));
        }
        set_timeout(link->fd, SO_SNDTIMEO, policy_.command_timeout);
        return link;
    };

    auto result = attempt();
    for (unsigned n = 1; !result && result.error().kind == Error::Kind::Io && n <= policy_.retries; ++n) {
        const std::uint64_t max_ms = static_cast<std::uint64_t>(policy_.base.count()) << n;
        policy_.sleep(std::chrono::milliseconds(policy_.uniform(max_ms)));
        result = attempt();
    }
    return result;
}

std::expected<std::shared_ptr<Connection::Link>, Error> Connection::current_link(bool& fresh) {
    fresh = false;
    std::unique_lock l(state_->mu);
    if (state_->link) {
        std::lock_guard ll(state_->link->mu);
        if (!state_->link->broken) return state_->link;
        if (policy_.never_reconnect) return std::unexpected(state_->link->failure);
    }
    fresh = true;
    if (auto running = state_->reconnecting) {
        state_->cv.wait(l, [&] { return running->done; });
        return running->outcome;
    }
    auto mine = std::make_shared<State::Reconnection>();
    state_->reconnecting = mine;
    state_->link.reset();
    l.unlock();
    // Published however the attempt ends (an injected sleeper may throw), so
    // no waiter is left behind.
    std::expected<std::shared_ptr<Link>, Error> outcome = std::unexpected(io_error("reconnection failed"));
    std::exception_ptr thrown;
    try {
        outcome = connect_with_policy();
    } catch (...) {
        thrown = std::current_exception();
    }
    l.lock();
    if (outcome) state_->link = *outcome;
    mine->outcome = std::move(outcome);
    mine->done = true;
    state_->reconnecting.reset();
    state_->cv.notify_all();
    if (thrown) std::rethrow_exception(thrown);
    return mine->outcome;
}

std::expected<Reply, Error> Connection::command(const std::vector<std::string_view>& args,
                                                std::chrono::milliseconds server_wait) {
    auto bytes = format_command(args);
    if (!bytes) return std::unexpected(io_error("cannot format the command"));
    // A link that was up when taken but broke before anything was sent on it
    // is replaced once; one just made by a reconnection is not, so a call
    // never waits out the policy twice.
    for (int round = 0; round < 2; ++round) {
        bool fresh = false;
        auto link = current_link(fresh);
        if (!link) return std::unexpected(std::move(link.error()));
        // The limit runs from the send: connecting has its own.
        std::optional<Clock::time_point> deadline;
        if (policy_.command_timeout.count() > 0) deadline = Clock::now() + policy_.command_timeout + server_wait;
        auto ticket = (*link)->send(*bytes);
        if (!ticket) return std::unexpected(std::move(ticket.error()));
        if (*ticket) return (*link)->await(**ticket, deadline);
        if (fresh) {
            std::lock_guard l((*link)->mu);
            return std::unexpected((*link)->failure);
        }
    }
    return std::unexpected(io_error("Server closed the connection"));
}

}  // namespace zelk::redis
