#include "database/backends/server_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <limits>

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

// Read without getaddrinfo, which may be another than the C library's (a
// host's own, preloaded) and slower.
bool is_numeric_host(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::expected<std::vector<std::string>, std::string> addresses_of(const std::string& host, Deadline until) {
    // An address is read at once, without a thread.
    if (is_numeric_host(host)) return look_up(host, AI_NUMERICHOST);
    auto found = run_by(until, [host] { return look_up(host, 0); });
    if (!found) return std::unexpected(std::string(kLookupTimedOut));
    return std::move(*found);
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
