// Connection facts of the servers that scripts/services runs for the tests.
//
// The env file is the one named by SERVICES_ENV, else <repo>/.services.env
// (scripts/test exports it). A test that needs a server asks for it here and
// fails, naming the server and the command that starts it, when the server is
// not running; it never skips:
//
//     auto pg = zelk::testing::services::server("postgres");
//     ASSERT_TRUE(pg) << pg.error();
//
// Several test processes use the same servers at once: ctest runs every test
// case as its own process in parallel, and other checkouts run their suites
// against the same shared servers. So:
// - Redis: take a database of your own with redis_database(). It hands out
//   the numbers 1..63 (0 stays unused, for clients that send no SELECT): each
//   holder keeps an exclusive lock on its number until the object goes (or
//   the process ends), so no other test, here or in another checkout, gets
//   that number meanwhile. FLUSHDB the database you were given when you start;
//   never FLUSHALL.
// - PostgreSQL, MariaDB, RabbitMQ: table, database, queue and exchange names
//   must be unique per test; take them from unique_name(). Drop only what you
//   created.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#ifndef ZELK_SOURCE_DIR
#error "ZELK_SOURCE_DIR must name the repository (set by CMakeLists.txt)"
#endif

namespace zelk::testing::services {

inline std::string env_file_path() {
    const char* named = std::getenv("SERVICES_ENV");
    if (named && *named) return named;
    return std::string(ZELK_SOURCE_DIR) + "/.services.env";
}

// Every KEY=value line of the env file; empty when the file is missing.
inline std::map<std::string, std::string> read_env_file(const std::string& path) {
    std::map<std::string, std::string> vars;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

struct Server {
    std::string name;      // "redis", "postgres", "mariadb", "rabbitmq"
    std::string host;      // always loopback
    int port = 0;
    std::string user;
    std::string password;
    std::string database;  // PostgreSQL / MariaDB database; RabbitMQ vhost
    std::map<std::string, std::string> vars;  // the whole env file
};

namespace detail {

inline std::string start_hint(std::string_view name, const std::string& path) {
    return "start it with: SERVICES_ENV=" + path + " scripts/services start " + std::string(name);
}

// The prefix of a server's variables in the env file.
inline std::string_view prefix_of(std::string_view name) {
    if (name == "redis") return "REDIS";
    if (name == "postgres") return "POSTGRES";
    if (name == "mariadb") return "MARIADB";
    if (name == "rabbitmq") return "AMQP";
    return {};
}

// A TCP connect to host:port within two seconds.
inline bool answers(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
    if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ok = false;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace detail

// The facts of a running server, or the message a failing test shows.
inline std::expected<Server, std::string> server(std::string_view name) {
    const std::string path = env_file_path();
    const auto prefix = std::string(detail::prefix_of(name));
    if (prefix.empty()) return std::unexpected("unknown server '" + std::string(name) + "'");
    auto vars = read_env_file(path);
    if (vars.empty())
        return std::unexpected(std::string(name) + " is not running: " + path + " does not exist or is empty; " +
                               detail::start_hint(name, path));
    auto port_it = vars.find(prefix + "_PORT");
    if (port_it == vars.end())
        return std::unexpected(std::string(name) + " is not running: " + path + " has no " + prefix + "_PORT; " +
                               detail::start_hint(name, path));
    Server s;
    s.name = std::string(name);
    s.host = vars[prefix + "_HOST"];
    s.port = std::atoi(port_it->second.c_str());
    s.user = vars[prefix + "_USER"];
    s.password = vars[prefix + "_PASSWORD"];
    s.database = name == "rabbitmq" ? vars["AMQP_VHOST"] : vars[prefix + "_DB"];
    if (!detail::answers(s.host, s.port))
        return std::unexpected(std::string(name) + " is not running: nothing answers on " + s.host + ":" +
                               std::to_string(s.port) + " (listed in " + path + "); " +
                               detail::start_hint(name, path));
    s.vars = std::move(vars);
    return s;
}

// A Redis database of the caller's own (see the header comment); the number
// is held until the object is destroyed.
class RedisDatabase {
public:
    RedisDatabase(Server server, int db, int lock_fd) : server_(std::move(server)), db_(db), lock_fd_(lock_fd) {}
    RedisDatabase(RedisDatabase&& o) noexcept
        : server_(std::move(o.server_)), db_(o.db_), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
    RedisDatabase& operator=(RedisDatabase&&) = delete;
    ~RedisDatabase() {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    const Server& server() const { return server_; }
    int db() const { return db_; }
    const std::string& host() const { return server_.host; }
    int port() const { return server_.port; }
    const std::string& user() const { return server_.user; }
    const std::string& password() const { return server_.password; }
    // redis://:<password>@127.0.0.1:<port>/<db>
    std::string url() const {
        return "redis://:" + server_.password + "@" + server_.host + ":" + std::to_string(server_.port) + "/" +
               std::to_string(db_);
    }

private:
    Server server_;
    int db_;
    int lock_fd_;
};

// scripts/services starts Redis with --databases 64; 62 and 63 belong to the
// benchmarks (bench/), which run beside the tests on the same server.
inline constexpr int kRedisDatabases = 62;

inline std::expected<RedisDatabase, std::string> redis_database() {
    auto s = server("redis");
    if (!s) return std::unexpected(s.error());
    auto state = s->vars["SERVICES_STATE_DIR"];
    if (state.empty()) return std::unexpected("redis: " + env_file_path() + " has no SERVICES_STATE_DIR");
    const std::string dir = state + "/locks";
    ::mkdir(dir.c_str(), 0700);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        for (int db = 1; db < kRedisDatabases; ++db) {
            std::string lock = dir + "/redis-db-" + std::to_string(db);
            int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return std::unexpected("redis: cannot open " + lock);
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RedisDatabase(std::move(*s), db, fd);
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::unexpected("redis: every database number stayed in use for 60 s");
}

// The CA that issued the TLS certificate of a PostgreSQL or MariaDB server
// of the set (scripts/services makes one per server, in the server's folder
// of the state directory), or why there is none.
inline std::expected<std::string, std::string> tls_ca(const Server& s) {
    auto state = s.vars.find("SERVICES_STATE_DIR");
    if (state == s.vars.end() || state->second.empty())
        return std::unexpected(s.name + ": " + env_file_path() + " has no SERVICES_STATE_DIR");
    std::string ca = state->second + "/" + s.name + "/tls/ca.pem";
    if (::access(ca.c_str(), R_OK) != 0)
        return std::unexpected(s.name + " has no TLS (" + ca + " is missing): a set started before its servers had "
                               "TLS; start it anew with scripts/services stop " + s.name + " and start " + s.name);
    return ca;
}

// A loopback port nothing listens on (bound once, then released).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A name no other test process uses at the same time: prefix, pid, a counter
// and random digits ("zelk_t_4242_3_9f1c...").
inline std::string unique_name(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = std::random_device{}();
    char tail[32];
    std::snprintf(tail, sizeof tail, "%08llx", salt & 0xffffffffULL);
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + tail;
}

}  // namespace zelk::testing::services
