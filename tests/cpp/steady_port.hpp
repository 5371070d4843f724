// A free loopback port below the kernel's range of ephemeral ports, for
// cases that stop and start a server on one port many times: a port from
// that range (a listener's port 0) may be taken, between a stop and the next
// start, as the local port of another process's outgoing connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace zelk::testing {

inline std::uint16_t steady_port() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 pick{std::random_device{}()};
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, low - 1)(pick));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

}  // namespace zelk::testing
