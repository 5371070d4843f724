// What the PostgreSQL and MySQL drivers share when they open a connection:
// their settings, the retry loop, the lookups of host names, and the
// no-round-trip liveness check.
//
// A connection is opened with the configuration's fields as separate
// parameters (never through a URL, which could not carry a password holding
// "@", ":", "/" or "%"). While the server cannot be reached (refused,
// unreachable, still starting up) the driver tries again after growing
// pauses until the acquire deadline, each attempt with a connect timeout of
// its own within what is left; a refused login or an unknown database fails
// at once.
//
// The client libraries' calls that may enter OpenSSL (a TLS session's set-up,
// reads, writes and end, a login's hashes and random bytes) are TLS steps
// (net/tls_step.hpp), which a fork waits for: the driver waits for the
// server between them, outside any step (and before it waits, reads what
// the TLS session holds already: wait_for_socket), and no lookup of the
// host name is made inside one, so that no step waits for the server or for
// a name server.
//
// Lookups of host names. A lookup waits for the name server as long as the
// system's resolver says (a name server that does not answer, a hung NSS
// module): no deadline reaches it. So it runs on a thread of its own, which
// callers wait for until their deadlines and which is left running past
// them, to end by itself. Those threads are shared and bounded:
// - The callers of one name share the one lookup of it in flight, each
//   waiting for it within its own deadline (addresses_of). A pool whose
//   callers all ask for a name that never answers runs one lookup, not one
//   per call.
// - An attempt that runs whole beside a client library's own lookup of a
//   name (run_by) starts at once, beside the others of the name, unless one
//   of them has been left running (its caller's deadline passed) before
//   that lookup answered. While one such has not answered, the next
//   attempts of the name wait for its answer within their own deadlines
//   (and fail at them with kLookupTimedOut), and each starts one of its own
//   once it came. So a burst to a name that answers runs in parallel, and a
//   name whose library lookup never answers holds at most the threads of
//   the attempts started before its first was left.
// - At most kMaxLookupsLeftRunning lookups are left running (no caller
//   waits for them any more; those of every name, and those attempts). While
//   that many are, one that needs a thread of its own fails at once with
//   kTooManyLookups, never a time-out; one whose thread cannot be started
//   fails with kNoLookupThread and the system's reason. Neither is tried
//   again within the attempt. So the threads of lookups are the bound's at
//   most, beside one for each caller that waits (a burst of connects to a
//   name that answers is never refused), and whatever its callers, a name
//   that does not answer holds one of the bound for our lookups, and for
//   its attempts beside a client library's, those its callers started
//   before the first of them was left running.
// - A forked child starts with none: it never waits for a lookup of its
//   parent's (whose thread it does not have), nor counts them.
// - What a lookup's thread holds is never freed under it: at exit a thread
//   still waiting for a name server is left to the process's end.
#pragma once

#include <openssl/types.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "database/conn_pool.hpp"

namespace zelk::sql {

struct ServerOptions {
    PoolOptions pool;
    std::chrono::milliseconds first_pause{100};
    std::chrono::milliseconds max_pause{2000};
    std::chrono::milliseconds attempt_timeout{10'000};
};

// One connection attempt: a connection, or why not and whether to try again.
template <class Conn>
struct Attempt {
    std::unique_ptr<Conn> conn;
    Cause cause;
    bool retry = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// The time an attempt may take: what is left of the deadline, at most the
// attempt timeout.
inline std::chrono::milliseconds attempt_budget(Deadline deadline, const ServerOptions& o) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), o.attempt_timeout);
}

template <class Conn, class Try>
Outcome<std::unique_ptr<Conn>> connect_with_retry(Deadline deadline, const ServerOptions& o, Try&& attempt) {
    auto pause = o.first_pause;
    for (;;) {
        Attempt<Conn> a = attempt(attempt_budget(deadline, o));
        if (a.conn) return std::move(a.conn);
        if (!a.retry || std::chrono::steady_clock::now() + pause >= deadline) return Failure(std::move(a.cause));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, o.max_pause);
    }
}

// The most lookups left running in the process (see above): far more
// names than a process talks to, far fewer threads than a container's
// process limit leaves a host.
inline constexpr std::size_t kMaxLookupsLeftRunning = 32;

// Why a lookup failed when it had not ended by its deadline (it goes on on
// its own), when the bound was reached, and when no thread could be had.
inline constexpr std::string_view kLookupTimedOut = "timeout expired while looking the name up";
inline constexpr std::string_view kTooManyLookups = "too many name lookups in flight";
inline constexpr std::string_view kNoLookupThread = "no thread could be started to look the name up";

namespace lookup_detail {

class Flight;

// A caller's wait for a lookup's thread: while one lives the thread is
// waited for; one no caller waits for any more, still running, is left
// running.
class Waiting {
public:
    explicit Waiting(std::shared_ptr<Flight> flight) noexcept;
    Waiting(Waiting&&) noexcept = default;
    Waiting& operator=(Waiting&&) = delete;
    ~Waiting();

    // Whether the thread's job has ended by `until` (Deadline::max(): waits
    // for its end).
    bool ended_by(Deadline until);
    // Whether the lookup it stands for has answered by `until` (at the
    // latest with the job's end).
    bool answered_by(Deadline until);
    // What a shared lookup found, once ended.
    const std::expected<std::vector<std::string>, std::string>& found() const;

private:
    std::shared_ptr<Flight> flight_;
};

}  // namespace lookup_detail

// Told by an attempt beside a client library's lookup (run_by) once that
// lookup has answered: the attempts of the name that wait for it go on.
class LookupAnswered {
public:
    explicit LookupAnswered(lookup_detail::Flight& flight) noexcept : flight_(&flight) {}
    void operator()() const;

private:
    lookup_detail::Flight* flight_;
};

namespace lookup_detail {

// The wait for `job` started as an attempt beside a client library's
// lookup of `name`, once no attempt of the name left running waits for
// that lookup's answer (until then, within `until`); or why none started.
std::expected<Waiting, std::string> beside(const std::string& name, Deadline until,
                                           const std::function<void(const LookupAnswered&)>& job);

}  // namespace lookup_detail

// Runs `f(answered)` on a thread of its own (one of the lookups in flight
// of `name`), for an attempt that runs whole beside a client library's own
// lookup of `name` and calls `answered()` once that lookup has answered,
// and waits for what it returns until `until`: kLookupTimedOut when `until`
// came first, kTooManyLookups or kNoLookupThread when `f` could not start.
// `f` then runs to its end on its own, and what it returns is dropped on
// its thread. When `until` comes after `answered()` (`f` has left what no
// deadline reaches, and ends by `until` too), the wait goes on to the end,
// which is due. While an attempt of `name` left running has not had its
// answer, `f` starts once it came (kLookupTimedOut if `until` comes first).
template <class F>
std::expected<std::invoke_result_t<F&, const LookupAnswered&>, std::string> run_by(const std::string& name,
                                                                                   Deadline until, F f) {
    using R = std::invoke_result_t<F&, const LookupAnswered&>;
    auto out = std::make_shared<std::optional<R>>();
    const std::function<void(const LookupAnswered&)> job =
        [out, f = std::move(f)](const LookupAnswered& answered) mutable { out->emplace(f(answered)); };
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(std::string(kLookupTimedOut));
    auto waiting = lookup_detail::beside(name, until, job);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    if (!waiting->ended_by(until) && !(waiting->answered_by(until) && waiting->ended_by(Deadline::max())))
        return std::unexpected(std::string(kLookupTimedOut));
    return std::move(**out);
}

// Whether `host` is a numeric address, which needs no lookup.
bool is_numeric_host(const std::string& host);

// The addresses of `host` (numeric, in the order the system gives them, as
// the client libraries would try them), or why none: the system's reason,
// or one of the causes above. An address is read at once, without a thread;
// a name is looked up by the lookup of it in flight, or one started now.
std::expected<std::vector<std::string>, std::string> addresses_of(const std::string& host, Deadline until);

// The deadline of a wait that has none (a statement's: statements have no
// time-out).
inline constexpr Deadline kNoDeadline = Deadline::max();

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `until`
// passes: the events that came, 0 when none did (POLLERR, POLLHUP or
// POLLNVAL when the socket is gone). Every wait of both drivers is this
// one, so that each keeps its deadline whatever interrupts it: a signal
// (a profiler's or a watchdog's timer) ends poll early, and the wait goes
// on for the time left, never the whole time again. Once the deadline has
// passed the socket is not looked at: a server that sends without end
// keeps no connect past its deadline.
//
// `tls` is the connection's TLS session, when it has one. A client library
// may take less of a record than OpenSSL decrypted (libpq reads no more than
// its buffer holds): the rest waits in the session, read from the socket
// already, and the socket may stay quiet for good (a server that has written
// its whole answer). So a wait to read asks the session first (in a step),
// and returns POLLIN at once while it holds bytes, as the libraries' own
// waits do.
short wait_for_socket(int fd, short events, Deadline until, const SSL* tls = nullptr);

// Whether an idle connection's socket still looks usable, without a round
// trip: not closed or reset by the peer. Readable data on an idle
// connection is left for the caller to judge (the server may have sent a
// notice, or its last words before closing).
enum class SocketState { Quiet, Readable, Gone };

inline SocketState idle_socket_state(int fd) {
    if (fd < 0) return SocketState::Gone;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return SocketState::Gone;
    if (n == 0) return SocketState::Quiet;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return SocketState::Gone;
    return SocketState::Readable;
}

}  // namespace zelk::sql
