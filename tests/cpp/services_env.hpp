// Connection facts of the servers that scripts/services runs for the tests.
//
// The env file is the one named by SERVICES_ENV, else <repo>/.services.env
// (scripts/test exports it), taken through the script's own rule: its `env`
// command reads it (and opens the folder of the Redis database locks), so an
// env file the script refuses is refused here with the script's words. A test
// that needs a server asks for it here and fails, naming the server and the
// command that starts it, when the server is not running; it never skips:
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
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#ifndef ZELK_SOURCE_DIR
#error "ZELK_SOURCE_DIR must name the repository (set by CMakeLists.txt)"
#endif

namespace zelk::testing::services {

inline std::string env_file_path() {
    const char* named = std::getenv("SERVICES_ENV");
    if (named && *named) return named;
    return std::string(ZELK_SOURCE_DIR) + "/.services.env";
}

// What scripts/services' env command gives for the env file: its KEY=value
// lines (none when there is no file) and, asked for, the folder of the Redis
// database locks (a descriptor the script opened, passed on over a socket);
// or the script's refusal.
struct CheckedEnv {
    std::map<std::string, std::string> vars;
    int locks_fd = -1;
};

inline std::expected<CheckedEnv, std::string> checked_env(const std::string& path, bool locks) {
    int out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) return std::unexpected("socketpair failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected("pipe failed");
    }
    const std::string script = std::string(ZELK_SOURCE_DIR) + "/scripts/services";
    std::vector<std::string> env{"SERVICES_ENV=" + path};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 13) != "SERVICES_ENV=") env.emplace_back(*e);
    std::vector<char*> envp, argv{const_cast<char*>(script.c_str()), const_cast<char*>("env")};
    if (locks) argv.push_back(const_cast<char*>("--locks-fd"));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    CheckedEnv got;
    std::string text, why;
    char buf[4096];
    while (spawned == 0) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec io{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(out[0], &m, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && got.locks_fd < 0)
                std::memcpy(&got.locks_fd, CMSG_DATA(c), sizeof(int));
        text.append(buf, static_cast<size_t>(n));
    }
    for (ssize_t n; spawned == 0 && ((n = ::read(err[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
        if (n > 0) why.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (spawned == 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (got.locks_fd >= 0) ::close(got.locks_fd);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return std::unexpected(why.empty() ? script + " env failed" : why);
    }
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const auto eq = line.find('=');
        if (eq != std::string::npos) got.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return got;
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

namespace detail {

// The facts of a running server in the env file's values, or the message a
// failing test shows.
inline std::expected<Server, std::string> server_in(std::string_view name, std::map<std::string, std::string> vars,
                                                   const std::string& path) {
    const auto prefix = std::string(prefix_of(name));
    if (vars.empty())
        return std::unexpected(std::string(name) + " is not running: " + path + " does not exist; " +
                               start_hint(name, path));
    auto port_it = vars.find(prefix + "_PORT");
    if (port_it == vars.end())
        return std::unexpected(std::string(name) + " is not running: " + path + " has no " + prefix + "_PORT; " +
                               start_hint(name, path));
    Server s;
    s.name = std::string(name);
    s.host = vars[prefix + "_HOST"];
    s.port = std::atoi(port_it->second.c_str());
    s.user = vars[prefix + "_USER"];
    s.password = vars[prefix + "_PASSWORD"];
    s.database = name == "rabbitmq" ? vars["AMQP_VHOST"] : vars[prefix + "_DB"];
    if (!answers(s.host, s.port))
        return std::unexpected(std::string(name) + " is not running: nothing answers on " + s.host + ":" +
                               std::to_string(s.port) + " (listed in " + path + "); " + start_hint(name, path));
    s.vars = std::move(vars);
    return s;
}

// The env file's values and (locks) the Redis locks' folder, or the message.
inline std::expected<CheckedEnv, std::string> usable(std::string_view name, const std::string& path, bool locks) {
    if (prefix_of(name).empty()) return std::unexpected("unknown server '" + std::string(name) + "'");
    auto env = checked_env(path, locks);
    if (!env) return std::unexpected(std::string(name) + " cannot be used: " + env.error());
    return env;
}

}  // namespace detail

// The facts of a running server, or the message a failing test shows.
inline std::expected<Server, std::string> server(std::string_view name) {
    const std::string path = env_file_path();
    auto env = detail::usable(name, path, false);
    if (!env) return std::unexpected(env.error());
    return detail::server_in(name, std::move(env->vars), path);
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
    const std::string path = env_file_path();
    auto env = detail::usable("redis", path, true);
    if (!env) return std::unexpected(env.error());
    const int locks = env->locks_fd;
    auto s = detail::server_in("redis", std::move(env->vars), path);
    std::string why = !s ? s.error() : locks < 0 ? "redis: " + path + " names no state directory"
                                                 : "redis: every database number stayed in use for 60 s";
    if (locks < 0) s = std::unexpected(why);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s && std::chrono::steady_clock::now() < deadline) {
        for (int db = 1; db < kRedisDatabases; ++db) {
            const std::string name = "redis-db-" + std::to_string(db);
            const int fd = ::openat(locks, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                why = "redis: the lock of database " + std::to_string(db) + " cannot be opened: " + std::strerror(errno);
                ::close(locks);
                return std::unexpected(why);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::close(locks);
                return RedisDatabase(std::move(*s), db, fd);
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(locks);
    return std::unexpected(why);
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
