#include "database/backends/server_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/fork_generation.hpp"
#include "net/tls_step.hpp"

namespace zelk::sql {

namespace {

std::expected<std::vector<std::string>, std::string> look_up(const std::string& host, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return std::unexpected(::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    if (out.empty()) return std::unexpected("no address");
    return out;
}

}  // namespace

namespace lookup_detail {

class Lookups;

// Whose lookup of a name a flight is: the driver's own (addresses_of), or
// a client library's, in an attempt beside it (run_by). The table lists the
// first while it runs, for its callers to share; the second only once it has
// been left running without an answer, for the next attempts of its name to
// wait for.
enum Whose : std::size_t { kOurs, kClientLibrary, kWhose };

// The thread of a lookup (or of an attempt beside one), the answer of its
// lookup, and its end, which its callers wait for.
class Flight : public std::enable_shared_from_this<Flight> {
public:
    Flight(Lookups& table, std::string name, Whose whose) : table(table), name(std::move(name)), whose(whose) {}

    // The lookup has answered; with `ended`, the thread's job has ended too.
    void mark(bool ended) {
        {
            std::lock_guard lock(mu_);
            answered_ = true;
            ended_ = ended_ || ended;
        }
        cv_.notify_all();
    }

    bool ended_by(Deadline until) { return wait_by(until, ended_); }
    bool answered_by(Deadline until) { return wait_by(until, answered_); }

    Lookups& table;
    const std::string name;
    const Whose whose;
    // What a shared lookup found: written by its thread before its end,
    // read by its callers after it.
    std::expected<std::vector<std::string>, std::string> found;
    // Under the table's lock: the callers waiting for it, whether its
    // thread has ended, whether it is counted as left running, and whether
    // its lookup has answered.
    std::size_t waiters = 0;
    bool landed = false;
    bool left = false;
    bool answered = false;

private:
    bool wait_by(Deadline until, const bool& flag) {
        std::unique_lock lock(mu_);
        if (until == Deadline::max()) {
            cv_.wait(lock, [&] { return flag; });
            return true;
        }
        return cv_.wait_until(lock, until, [&] { return flag; });
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool answered_ = false;
    bool ended_ = false;
};

// The lookups in flight of one process. A child's parent's (inherited at
// the fork, their threads left behind) is left as it is, never used nor
// freed: its lock may have been held at the fork, and its flights' waits
// registered with threads the child does not have. A process's own is
// never freed either, as its threads may outlive every other object.
class Lookups {
public:
    explicit Lookups(std::uint64_t generation) : generation(generation) {}
    const std::uint64_t generation;

    // The process's own.
    static Lookups& current() {
        static constinit std::atomic<Lookups*> mine{nullptr};
        const std::uint64_t g = fork_generation();
        Lookups* seen = mine.load(std::memory_order_acquire);
        while (!seen || seen->generation != g) {
            auto* fresh = new Lookups(g);
            if (mine.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return *fresh;
            delete fresh;
        }
        return *seen;
    }

    // A wait for our lookup of `name` in flight, or for `job` started now
    // as that lookup's flight.
    std::expected<Waiting, std::string> shared(const std::string& name, const std::function<void(Flight&)>& job) {
        std::shared_ptr<Flight> flight;
        {
            std::lock_guard lock(mu_);
            auto& in_flight = by_name_[kOurs];
            if (auto it = in_flight.find(name); it != in_flight.end()) {
                join_locked(*it->second);
                return Waiting(it->second);
            }
            if (left_ >= kMaxLookupsLeftRunning) return std::unexpected(std::string(kTooManyLookups));
            flight = std::make_shared<Flight>(*this, name, kOurs);
            join_locked(*flight);
            in_flight.emplace(name, flight);
        }
        return launch(std::move(flight), job);
    }

    // A wait for `job` started now as an attempt beside a client library's
    // lookup of `name`, once no attempt of the name left running waits for
    // that lookup's answer: while one does, the caller waits for the answer
    // within `until` (kLookupTimedOut after it).
    std::expected<Waiting, std::string> beside(const std::string& name, Deadline until,
                                               const std::function<void(Flight&)>& job) {
        std::shared_ptr<Flight> flight;
        for (;;) {
            std::shared_ptr<Flight> unanswered;
            {
                std::lock_guard lock(mu_);
                if (auto it = by_name_[kClientLibrary].find(name); it != by_name_[kClientLibrary].end()) {
                    unanswered = it->second;
                } else {
                    if (left_ >= kMaxLookupsLeftRunning) return std::unexpected(std::string(kTooManyLookups));
                    flight = std::make_shared<Flight>(*this, name, kClientLibrary);
                    join_locked(*flight);
                    break;
                }
            }
            // Listed ones have not answered: it is unlisted as its answer
            // comes, so the wait is never over at once twice for one flight.
            if (!unanswered->answered_by(until)) return std::unexpected(std::string(kLookupTimedOut));
        }
        return launch(std::move(flight), job);
    }

private:
    // Runs `job` on a thread of its own for `flight`, waited for by the
    // caller.
    std::expected<Waiting, std::string> launch(std::shared_ptr<Flight> flight,
                                               const std::function<void(Flight&)>& job) {
        // The flight is in the table before its thread runs: joiners may
        // come first, and learn of a failure to start it.
        Waiting waiting(flight);
        try {
            std::thread([flight, job = job]() mutable {
                job(*flight);
                job = nullptr;  // what it holds (a connection it made) goes on this thread
                flight->table.land(*flight);
            }).detach();
        } catch (const std::system_error& e) {
            flight->found = std::unexpected(std::string(kNoLookupThread) + ": " + e.code().message());
            land(*flight);
            return std::unexpected(flight->found.error());
        }
        return waiting;
    }

public:
    // The lookup of `flight` has answered: the attempts of its name that
    // wait for it start one of their own.
    void answered(Flight& flight) {
        {
            std::lock_guard lock(mu_);
            flight.answered = true;
            unlist_locked(flight);
        }
        flight.mark(false);
    }

    // A caller no longer waits for `flight`: once none does, a flight
    // still running is left running, and an attempt beside a client
    // library's lookup that has not answered is listed for the next
    // attempts of its name to wait for.
    void stop_waiting(Flight& flight) noexcept {
        std::lock_guard lock(mu_);
        if (--flight.waiters == 0 && !flight.landed) {
            flight.left = true;
            ++left_;
            if (flight.whose == kClientLibrary && !flight.answered)
                by_name_[kClientLibrary].emplace(flight.name, flight.shared_from_this());
        }
    }

private:
    void join_locked(Flight& flight) {
        ++flight.waiters;
        if (flight.left) {
            flight.left = false;
            --left_;
        }
    }

    void unlist_locked(Flight& flight) {
        auto& in_flight = by_name_[flight.whose];
        auto [it, end] = in_flight.equal_range(flight.name);
        while (it != end && it->second.get() != &flight) ++it;
        if (it != end) in_flight.erase(it);
    }

    // The thread of `flight` has ended (or never started).
    void land(Flight& flight) {
        {
            std::lock_guard lock(mu_);
            flight.landed = true;
            flight.answered = true;
            if (flight.left) {
                flight.left = false;
                --left_;
            }
            unlist_locked(flight);
        }
        flight.mark(true);
    }

    std::mutex mu_;
    std::size_t left_ = 0;
    // Ours: the one in flight of each name. A client library's: those of
    // each name left running without an answer.
    std::unordered_multimap<std::string, std::shared_ptr<Flight>> by_name_[kWhose];
};

Waiting::Waiting(std::shared_ptr<Flight> flight) noexcept : flight_(std::move(flight)) {}

Waiting::~Waiting() {
    if (flight_) flight_->table.stop_waiting(*flight_);
}

bool Waiting::ended_by(Deadline until) { return flight_->ended_by(until); }

bool Waiting::answered_by(Deadline until) { return flight_->answered_by(until); }

const std::expected<std::vector<std::string>, std::string>& Waiting::found() const { return flight_->found; }

std::expected<Waiting, std::string> beside(const std::string& name, Deadline until,
                                           const std::function<void(const LookupAnswered&)>& job) {
    return Lookups::current().beside(name, until, [job](Flight& f) { job(LookupAnswered(f)); });
}

}  // namespace lookup_detail

void LookupAnswered::operator()() const { flight_->table.answered(*flight_); }

// Read without getaddrinfo, which may be another than the C library's (a
// host's own, preloaded) and slower.
bool is_numeric_host(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::expected<std::vector<std::string>, std::string> addresses_of(const std::string& host, Deadline until) {
    // An address is read at once, without a thread.
    if (is_numeric_host(host)) return look_up(host, AI_NUMERICHOST);
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(std::string(kLookupTimedOut));
    auto waiting = lookup_detail::Lookups::current().shared(
        host, [host](lookup_detail::Flight& f) { f.found = look_up(host, 0); });
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    if (!waiting->ended_by(until)) return std::unexpected(std::string(kLookupTimedOut));
    return waiting->found();
}

short wait_for_socket(int fd, short events, Deadline until, const SSL* tls) {
    if (fd < 0) return POLLNVAL;  // dropped: nothing to wait for
    if (tls && (events & POLLIN) && net::in_tls_step([&] { return SSL_pending(tls); }) > 0) return POLLIN;
    pollfd p{fd, events, 0};
    for (;;) {
        int timeout_ms = -1;
        if (until != kNoDeadline) {
            // Rounded up: poll ends no earlier than the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
        }
        const int n = ::poll(&p, 1, timeout_ms);
        if (n > 0) return p.revents;
        if (n < 0 && errno != EINTR) return POLLERR;
    }
}

}  // namespace zelk::sql
