// A listener on 127.0.0.1 whose accept queue is full: the system drops
// further SYNs, so a connect to it neither succeeds nor fails for minutes,
// as with a server whose machine has gone or a firewall that drops.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace zelk::testing {

class FullBacklog {
public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(0);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("full backlog: cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        // The one connection the queue holds.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        a = address(port_);
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("full backlog: cannot fill the accept queue");
    }
    ~FullBacklog() { close(); }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    int port() const { return port_; }

    // No listener any more: the next SYN of a pending connect is refused.
    void close() {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
        filler_ = listener_ = -1;
    }

    // Whether a further connect is still pending after `wait`.
    bool hangs(std::chrono::milliseconds wait) const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(port_);
        bool pending = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS;
        pollfd p{fd, POLLOUT, 0};
        pending = pending && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
        ::close(fd);
        return pending;
    }

private:
    static sockaddr_in address(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }

    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

}  // namespace zelk::testing
