// A scripted HTTP peer on 127.0.0.1 for client tests: it accepts connections
// one after another on its own thread, records each request (head and body,
// read by Content-Length) and writes the raw answer the test gave, then
// closes the connection. `silent` peers accept and never answer. A `raw`
// peer answers after the first bytes of a request, whatever the protocol
// (a truncated answer then makes a peer that closes mid-reply). A `hold`
// peer keeps the connection open after its answer, as a peer that switched
// protocols does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

class LoopbackHttpPeer {
public:
    // `answer` is written as it is after each request; empty with `silent`
    // set: the connection is held open and nothing is written.
    explicit LoopbackHttpPeer(std::string answer, bool silent = false, bool raw = false, bool hold = false)
        : answer_(std::move(answer)), silent_(silent), raw_(raw), hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd_, 16) < 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0)
            throw std::runtime_error("bind/listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackHttpPeer() {
        stop_.store(true);
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    LoopbackHttpPeer(const LoopbackHttpPeer&) = delete;
    LoopbackHttpPeer& operator=(const LoopbackHttpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Connections accepted so far (a silent peer's included).
    std::size_t accepted() const { return accepted_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Waits up to 50 ms for `fd` to be readable, so the loop sees `stop_`.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    void run() {
        while (!stop_.load()) {
            if (!readable(fd_)) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            accepted_.fetch_add(1);
            if (silent_) {
                held_.push_back(c);
                continue;
            }
            serve(c);
            if (hold_) {
                held_.push_back(c);
            } else {
                ::close(c);
            }
        }
    }

    void serve(int c) {
        std::string req;
        char buf[4096];
        std::size_t want = std::string::npos;
        while (!stop_.load() && (want == std::string::npos || req.size() < want)) {
            if (!readable(c)) continue;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
            if (raw_) break;
            auto end = req.find("\r\n\r\n");
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t body = 0;
                auto cl = req.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
                want = end + 4 + body;
            }
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        std::size_t off = 0;
        while (off < answer_.size()) {
            ssize_t n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }

    std::string answer_;
    bool silent_;
    bool raw_;
    bool hold_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
    std::vector<int> held_;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace zelk::testing
