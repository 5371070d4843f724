#include "database/backends/mysql.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/json_compact.hpp"
#include "core/text.hpp"
#include "database/lru_cache.hpp"
#include "database/sql_driver.hpp"
#include "net/tls_step.hpp"

namespace zelk {

namespace {

using sql::Outcome;

constexpr std::size_t kStatementCacheSize = 100;

// Client error numbers (errmsg.h) the driver tells apart.
constexpr unsigned kCrConnectionError = 2002, kCrConnHostError = 2003, kCrServerLost = 2013,
                   kCrSslConnectionError = 2026, kCrNewStmtMetadata = 2057;

// An error of the connector itself rather than of the server.
bool is_client_error(unsigned e) { return e >= 2000 && e < 3000; }

// The UTF-8 collations whose text reads as strings (utf8mb3_general_ci,
// utf8mb4_general_ci, utf8mb4_bin, utf8mb3_unicode_ci,
// utf8mb3_general_mysql500_ci, utf8mb4_unicode_ci, utf8mb4_0900_ai_ci).
bool utf8_collation(unsigned nr) {
    switch (nr) {
        case 33: case 45: case 46: case 192: case 223: case 224: case 255:
            return true;
        default:
            return false;
    }
}

// "{errno} ({sqlstate}): {message}", or "{errno}: {message}" without a SQLSTATE.
sql::Failure server_failure(unsigned err, const char* state, const char* message) {
    if (is_client_error(err)) {
        if (err == kCrSslConnectionError) return sql::from_tls(message);
        return sql::from_io(message);
    }
    std::string_view st = state ? state : "";
    if (st.empty() || st == "00000") return sql::from_database(fmt::format("{}: {}", err, message));
    return sql::from_database(fmt::format("{} ({}): {}", err, st, message));
}

// BIT: the value read as a little-endian signed integer of its byte width;
// within -128..127 a boolean, otherwise the bytes.
DBValue bit_value(const unsigned char* p, std::size_t n) {
    if (n >= 1 && n <= 8) {
        std::uint64_t u = 0;
        for (std::size_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        if (n < 8 && (p[n - 1] & 0x80)) u |= ~std::uint64_t{0} << (8 * n);  // sign-extend
        auto v = static_cast<std::int64_t>(u);
        if (v >= -128 && v <= 127) return DBValue(v != 0);
    }
    return db_bytes(p, n);
}

std::optional<DBValue> time_value(enum_field_types type, const MYSQL_TIME& t, unsigned decimals) {
    const bool has_date = type != MYSQL_TYPE_TIME;
    if (has_date && t.year == 0 && t.month == 0 && t.day == 0) return std::nullopt;  // a zero date
    std::string out;
    if (type == MYSQL_TYPE_TIME) {
        out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second);
    } else if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
        return DBValue(fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day));
    } else {
        out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    if (decimals > 0 && decimals <= 6) out += fmt::format(".{:06}", t.second_part).substr(0, decimals + 1);
    return DBValue(std::move(out));
}

// Every call of the connector that may enter OpenSSL (a TLS session's
// set-up, reads, writes and end; a login plugin's hashes and keys) goes
// through its non-blocking interface, which runs the call on a stack of its
// own and comes back whenever it would wait: each move of the call is a TLS
// step, and the driver waits between moves, outside any step, for what the
// connector asks (its socket to read or write, or a time-out). The socket
// is non-blocking from the connect on (see connect_in_moves), so that OpenSSL's
// reads and writes come back to wait too.
//
// The events of `wait` (MYSQL_WAIT_*) that came, once one did, or
// MYSQL_WAIT_TIMEOUT when none did by the connector's time-out (when it
// asks for one) or by `until`, whichever is first.
int wait_for(MYSQL* m, int wait, sql::Deadline until = sql::kNoDeadline) {
    short events = 0;
    if (wait & MYSQL_WAIT_READ) events |= POLLIN;
    if (wait & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (wait & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    if (wait & MYSQL_WAIT_TIMEOUT)
        until = std::min(until, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(mysql_get_timeout_value_ms(m)));
    if (events == 0) {
        if (until != sql::kNoDeadline) std::this_thread::sleep_until(until);
        errno = ETIMEDOUT;  // the connector's message names it
        return MYSQL_WAIT_TIMEOUT;
    }
    const short came = sql::wait_for_socket(static_cast<int>(mysql_get_socket(m)), events, until);
    if (came == 0) {
        errno = ETIMEDOUT;
        return MYSQL_WAIT_TIMEOUT;
    }
    // An error or a hang-up: the connector finds out by reading or writing.
    if (came & (POLLERR | POLLHUP | POLLNVAL)) return wait & ~MYSQL_WAIT_TIMEOUT;
    return ((came & POLLIN) ? MYSQL_WAIT_READ : 0) | ((came & POLLOUT) ? MYSQL_WAIT_WRITE : 0) |
           ((came & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0);
}

// SIGPIPE held back on this thread while it lives, and one raised meanwhile
// dropped, as libpq does around its writes. OpenSSL writes to the
// connector's socket with write(), which raises it once the socket is shut
// for writing (by the driver, or by a server that ended the session): a
// COM_QUIT or a statement sent over TLS to a dead connection would end a
// host that has SIGPIPE's default disposition, which it may have set
// again at any time after the connector set it to be ignored. So every
// call of the connector runs inside one (in_steps, connect_in_moves), and
// a statement's calls inside one for them all (MyConnection::run): one
// made inside another costs nothing.
//
// Three system calls: one SIGPIPE the thread had pending before cannot be
// told from one its write raised where the thread let SIGPIPE through
// (it was delivered before this), so only a thread that held it back
// already looks first. Like libpq's, a SIGPIPE another process sends
// meanwhile may be dropped with the write's.
class QuietPipe {
public:
    QuietPipe() {
        if (t_depth++ > 0) return;
        outer_ = true;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        held_already_ = sigismember(&before_, SIGPIPE) == 1;
        if (held_already_) {
            sigset_t pending;
            was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~QuietPipe() {
        --t_depth;
        if (!outer_) return;
        const int error = errno;  // the call's, which a caller may read
        if (!was_pending_) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        if (!held_already_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        errno = error;
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    static thread_local int t_depth;
    bool outer_ = false;
    bool held_already_ = false;
    bool was_pending_ = false;
    sigset_t pipe_{}, before_{};
};
thread_local int QuietPipe::t_depth = 0;

bool make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

// The connection attempt under way on this thread (connect_in_moves): its
// handle, its deadline, where the connector's own waits end too
// (wait_in_call), and whether its socket was cut off there (cut_off).
struct Connecting {
    explicit Connecting(sql::Deadline until) : until(until) { t_current = this; }
    ~Connecting() { t_current = nullptr; }
    Connecting(const Connecting&) = delete;
    Connecting& operator=(const Connecting&) = delete;

    static Connecting* current() noexcept { return t_current; }

    MYSQL* m = nullptr;
    const sql::Deadline until;
    bool cut = false;
    // Told once the connector's first move, which looks the name up, is over.
    const sql::LookupAnswered* looked_up = nullptr;

private:
    static thread_local Connecting* t_current;
};
thread_local Connecting* Connecting::t_current = nullptr;

// Ends the attempt at its deadline, whatever the connector is doing: its
// socket is shut both ways and what the server had sent already is
// dropped, so that every later read meets the end (or a reset: Linux
// answers a peer that goes on sending to a socket shut both ways with one)
// and every write fails (with SIGPIPE, which the connect holds back).
void cut_off(Connecting& c, int fd) {
    if (c.cut || fd < 0) return;
    c.cut = true;
    ::shutdown(fd, SHUT_RDWR);
    char dropped[16384];
    while (::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0) {
    }
}

// The connector's own wait in the middle of a move (MARIADB_OPT_IO_WAIT): a
// TLS set-up polls the socket for the server's next bytes between two of
// OpenSSL's reads itself. The wait is made outside the thread's step, which
// is taken again before OpenSSL goes on; it ends with the data, or at the
// attempt's deadline (the connector's `timeout` counts seconds where its own
// wait reads milliseconds). 1 when the socket is ready (or gone: reading
// tells), 0 at the deadline.
int wait_in_call(my_socket fd, my_bool is_read, int /*timeout*/) {
    const Connecting* c = Connecting::current();
    short came;
    {
        net::OutsideTlsStep outside;
        came = sql::wait_for_socket(static_cast<int>(fd), is_read ? POLLIN : POLLOUT, c ? c->until : sql::kNoDeadline);
    }
    if (came != 0) return 1;
    errno = ETIMEDOUT;  // the connector's message names it
    return 0;
}

}  // namespace
}  // namespace zelk

// The connector's hook for every read and write of its connections, made
// for its trace plugins: exported by libmariadb 3, declared in no header.
extern "C" int ma_pvio_register_callback(my_bool, void (*)(int, MYSQL*, const unsigned char*, std::size_t));

namespace zelk {
namespace {

// Called by the connector after every read and write of every connection
// of the process (a host's own ones too), on the thread that made it. For a
// connection under way on this thread:
// - Once its deadline has passed, the attempt is cut off. The driver's
//   waits end there, but a server whose answer keeps arriving (a login
//   answer of a megabyte, a byte a TLS record) never makes the connector
//   wait: its reads go on within one move for as long as the server sends.
// - Otherwise the socket is made non-blocking again. The connector makes
//   it blocking once connected, and when the server's greeting is there
//   already, the same move reads it and goes on into the TLS set-up: the
//   greeting's read brings the driver back first.
void after_transfer(int, MYSQL* m, const unsigned char*, std::size_t) {
    Connecting* c = Connecting::current();
    if (!m || !c || m != c->m) return;
    const int fd = static_cast<int>(mysql_get_socket(m));
    if (std::chrono::steady_clock::now() >= c->until) {
        cut_off(*c, fd);
    } else {
        make_non_blocking(fd);
    }
}

// Connects in moves, as `call` runs a call, with two differences. The first
// move is no step: the connector looks the name up, makes its socket and
// starts the TCP connect, which on Linux always comes back to wait for the
// handshake (EINPROGRESS) before anything is read, so it enters no OpenSSL,
// and a slow name server holds no fork back. And the socket is kept
// non-blocking, between moves and after each of the connector's reads and
// writes (after_transfer): the connector makes it blocking once connected,
// to set up TLS on it, and a TLS set-up on a blocking socket would wait for
// the server inside OpenSSL, within a step. On a non-blocking one OpenSSL's
// reads come back to the connector, which believes the socket blocking,
// leaves it as it is and waits through wait_in_call.
//
// Every wait ends by the attempt's deadline. The connector's time-outs are
// whole seconds, so where it asks for one the driver waits no longer than
// the deadline and then resumes it with its time-out, which it takes as its
// own. Its reads and writes of a TLS session (the login and its answer) ask
// for none and try again when resumed: at the deadline the attempt is cut
// off, so that they fail.
MYSQL* connect_in_moves(Connecting& c, const char* host, const char* user, const char* password,
                        const char* database, unsigned port) {
    MYSQL* const m = c.m;
    MYSQL* result = nullptr;
    QuietPipe quiet;
    int wait = mysql_real_connect_start(&result, m, host, user, password, database, port, nullptr, 0);
    if (c.looked_up) (*c.looked_up)();
    while (wait != 0) {
        const int fd = static_cast<int>(mysql_get_socket(m));
        if (fd >= 0 && !c.cut) make_non_blocking(fd);
        const int came = wait_for(m, wait, c.until);
        if (came == MYSQL_WAIT_TIMEOUT && !(wait & MYSQL_WAIT_TIMEOUT)) cut_off(c, fd);
        wait = net::in_tls_step([&] { return mysql_real_connect_cont(&result, m, came); });
    }
    return result;
}

// Runs a call of the non-blocking interface to its end: `start` makes its
// first move, `resume` (given the events that came) each next one. Every
// call may write (a statement, a ping, a rollback, a close's COM_QUIT, the
// end of a TLS session).
template <class Start, class Resume>
void in_steps(MYSQL* m, Start&& start, Resume&& resume) {
    QuietPipe quiet;
    for (int wait = net::in_tls_step(start); wait != 0;) {
        const int came = wait_for(m, wait);
        wait = net::in_tls_step([&] { return resume(came); });
    }
}

// The same for a call whose pair of functions (`start(&result, handle,
// args...)`, `resume(&result, handle, events)`) gives a result: the result.
template <class R, class Handle, class... Args>
R call(MYSQL* m, int (*start)(R*, Handle*, Args...), int (*resume)(R*, Handle*, int), Handle* handle,
       std::type_identity_t<Args>... args) {
    R result{};
    in_steps(
        m, [&] { return start(&result, handle, args...); }, [&](int came) { return resume(&result, handle, came); });
    return result;
}

struct StmtDeleter {
    void operator()(MYSQL_STMT* s) const noexcept { call(s->mysql, mysql_stmt_close_start, mysql_stmt_close_cont, s); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtDeleter>;

// One result column bound by its wire type.
struct Column {
    enum class Kind { Integer, Float, Time, Bytes } kind = Kind::Bytes;
    enum_field_types type{};
    unsigned flags = 0;
    unsigned charsetnr = 0;
    unsigned decimals = 0;
    std::int64_t integer = 0;
    double number = 0;
    MYSQL_TIME time{};
    std::vector<char> buffer;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// A prepared statement with what its last result needed: the column names
// (shared by the rows while they stay the same) and the result buffers,
// which grow as values do and are reused by the next run.
struct Prepared {
    Stmt stmt;
    // Whether the server announced result columns when it prepared the
    // statement, as it does for a query. A statement that changes rows and
    // returns them (INSERT ... RETURNING, CALL) announces none.
    bool announces_columns = false;
    // The names of the statement's result columns (see execution_names).
    std::shared_ptr<const ZELKDBRow::Columns> columns;
    std::vector<Column> cols;
    std::vector<MYSQL_BIND> binds;
};

enum class Mode { Execute, Query, QueryOne };

class MyConnection {
public:
    // The name is looked up here, by the deadline, and the connector given
    // one address after another. Under Require it is given the name, which
    // it checks the server's certificate against (it takes no address
    // beside it), and looks it up itself, in the first move of its connect,
    // which is no step (see connect_in_moves): no lookup waits inside one.
    // No deadline reaches that lookup, so such an attempt runs on a thread
    // of its own (one of the lookups in flight, server_connect.hpp), waited
    // for until the deadline; left then, it ends on its own (every wait
    // after the lookup ends by the same deadline) and closes what it made.
    // It starts only once the callers' shared lookup of the name has
    // answered, and, while an attempt of the name was left running before
    // the connector's lookup in it answered, once that lookup has: a burst
    // to a name that answers runs in parallel, and one the connector's
    // lookup never answers holds no more threads than the attempts started
    // before the first was left.
    static sql::Attempt<MyConnection> attempt(const ZELKDatabaseConfig& c, std::chrono::milliseconds budget) {
        const sql::Deadline until = std::chrono::steady_clock::now() + budget;
        const std::string name = c.host.empty() ? "localhost" : c.host;  // the connector's default
        auto unknown = [&](std::string_view why) {
            return sql::Attempt<MyConnection>{
                nullptr, sql::from_io(fmt::format("Unknown server host '{}' ({})", name, why)).error(), false};
        };
        if (c.ssl_mode == SslMode::Require) {
            auto over_tls = [c, name, until](const sql::LookupAnswered* looked_up) {
                bool tls_failed = false;
                return attempt_at(c, name, until, true, tls_failed, looked_up);
            };
            if (sql::is_numeric_host(name)) return over_tls(nullptr);
            if (auto known = sql::addresses_of(name, until); !known) return unknown(known.error());
            auto a = sql::run_by(name, until,
                                 [over_tls](const sql::LookupAnswered& looked_up) { return over_tls(&looked_up); });
            if (!a) return unknown(a.error());
            return std::move(*a);
        }
        auto hosts = sql::addresses_of(name, until);
        if (!hosts) return unknown(hosts.error());
        sql::Attempt<MyConnection> last;
        for (const std::string& host : *hosts) {
            last = attempt_at(c, host, until);
            if (last.conn || !last.retry || std::chrono::steady_clock::now() >= until) break;
        }
        return last;
    }

    // Under Prefer, a server that offers TLS and fails to set it up is
    // tried again in the clear, as one that offers none, in the time left.
    static sql::Attempt<MyConnection> attempt_at(const ZELKDatabaseConfig& c, const std::string& host,
                                                 sql::Deadline until) {
        bool tls_failed = false;
        auto a = attempt_at(c, host, until, c.ssl_mode != SslMode::Disable, tls_failed);
        if (a.conn || !tls_failed || c.ssl_mode != SslMode::Prefer || std::chrono::steady_clock::now() >= until)
            return a;
        return attempt_at(c, host, until, false, tls_failed);
    }

    static sql::Attempt<MyConnection> attempt_at(const ZELKDatabaseConfig& c, const std::string& host,
                                                 sql::Deadline until, bool tls, bool& tls_failed,
                                                 const sql::LookupAnswered* looked_up = nullptr) {
        Connecting connecting(until);
        connecting.looked_up = looked_up;
        MYSQL* m = mysql_init(nullptr);
        if (!m) return {nullptr, sql::from_io("out of memory").error(), false};
        std::unique_ptr<MyConnection> conn(new MyConnection(m));
        connecting.m = m;
        // The stack the connector runs its calls on: room for a TLS
        // set-up, a login plugin and a lookup of the host name.
        std::size_t stack = std::size_t{512} << 10;
        if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stack) != 0)
            return {nullptr, sql::from_io("out of memory").error(), false};
        mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &wait_in_call);
        mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // Whole seconds, rounded up: the driver's waits end at `until` first.
        const auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
        unsigned timeout = static_cast<unsigned>(std::max<long long>(1, left.count()));
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        // TCP always: the connector reads "localhost" as its Unix socket.
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
        unsigned local_infile = 0;
        mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
        if (tls) {
            // Prefer: TLS when the server offers it, without checking its
            // certificate. This connector's "enforce" option is what turns
            // its TLS on (without it the connector never sets TLS up), and
            // it still goes on in the clear with a server that offers none:
            // it is Prefer. Require: the one setting that refuses such a
            // server before the login is sent is certificate verification
            // (system trust store, and the host name), so Require verifies.
            my_bool on = 1, verify = c.ssl_mode == SslMode::Require ? 1 : 0;
            mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
        const bool connected = connect_in_moves(connecting, host.c_str(), c.username.c_str(), c.password.c_str(),
                                                c.database.empty() ? nullptr : c.database.c_str(), c.port);
        // Cut off at the deadline after the connector had all it needed:
        // the connection is gone all the same.
        if (connected && connecting.cut)
            return {nullptr, sql::from_io("timeout expired while connecting to the server").error(), true};
        if (!connected) {
            unsigned err = mysql_errno(m);
            tls_failed = err == kCrSslConnectionError;
            auto f = server_failure(err, mysql_sqlstate(m), mysql_error(m));
            bool retry = err == kCrConnectionError || err == kCrConnHostError || err == kCrServerLost;
            return {nullptr, std::move(f.error()), retry};
        }
        // A TLS session reads and writes through OpenSSL on the socket
        // itself: non-blocking, it comes back to the driver to wait.
        if (!make_non_blocking(static_cast<int>(mysql_get_socket(m))))
            return {nullptr, sql::from_io("the connection's socket cannot be made non-blocking").error(), true};
        return {std::move(conn), {}, false};
    }

    MyConnection(const MyConnection&) = delete;
    MyConnection& operator=(const MyConnection&) = delete;
    ~MyConnection() {
        cache_.clear();
        in_steps(
            m_, [&] { return mysql_close_start(m_); }, [&](int came) { return mysql_close_cont(m_, came); });
    }

    // Whether the last call failed only because the table under a cached
    // query changed its column count: the query ran, but its rows cannot be
    // read here. The connection is broken; another one prepares afresh.
    bool retry_elsewhere() const noexcept { return retry_elsewhere_; }

    Outcome<std::uint64_t> execute(std::string_view sql, const DBParams& params) {
        std::uint64_t count = 0;
        auto r = run(sql, params, Mode::Execute, nullptr, &count);
        if (!r) return std::unexpected(std::move(r.error()));
        return count;
    }

    Outcome<ZELKDBResult> query(std::string_view sql, const DBParams& params) {
        std::vector<ZELKDBRow> rows;
        auto r = run(sql, params, Mode::Query, &rows, nullptr);
        if (!r) return std::unexpected(std::move(r.error()));
        std::uint64_t n = rows.size();
        return ZELKDBResult(std::move(rows), n, std::nullopt);
    }

    Outcome<std::optional<ZELKDBRow>> query_one(std::string_view sql, const DBParams& params) {
        std::vector<ZELKDBRow> rows;
        auto r = run(sql, params, Mode::QueryOne, &rows, nullptr);
        if (!r) return std::unexpected(std::move(r.error()));
        if (rows.empty()) return std::optional<ZELKDBRow>();
        return std::optional<ZELKDBRow>(std::move(rows.front()));
    }

    Outcome<void> begin() {
        if (broken_) return closed_after_error();
        if (call(m_, mysql_real_query_start, mysql_real_query_cont, m_, "BEGIN", 5) != 0) return connection_failure();
        return {};
    }
    Outcome<void> commit() {
        if (broken_) return closed_after_error();
        if (call(m_, mysql_commit_start, mysql_commit_cont, m_) != 0) return connection_failure();
        return {};
    }
    Outcome<void> rollback() {
        if (broken_) return closed_after_error();
        if (call(m_, mysql_rollback_start, mysql_rollback_cont, m_) != 0) return connection_failure();
        return {};
    }

    bool is_alive() {
        // An idle connection has nothing to read: data means the server's
        // last words before it closed.
        return !broken_ && sql::idle_socket_state(static_cast<int>(mysql_get_socket(m_))) == sql::SocketState::Quiet;
    }

    // Back to the pool only outside a transaction; one left open is rolled back.
    bool make_clean() {
        if (broken_) return false;
        if (!(m_->server_status & SERVER_STATUS_IN_TRANS)) return true;
        return call(m_, mysql_rollback_start, mysql_rollback_cont, m_) == 0 &&
               !(m_->server_status & SERVER_STATUS_IN_TRANS);
    }

private:
    explicit MyConnection(MYSQL* m) : m_(m) {}

    sql::Failure connection_failure() {
        unsigned err = mysql_errno(m_);
        auto f = server_failure(err, mysql_sqlstate(m_), mysql_error(m_));
        if (is_client_error(err)) break_off();
        return f;
    }

    sql::Failure statement_failure(MYSQL_STMT* s) {
        unsigned err = mysql_stmt_errno(s);
        auto f = server_failure(err, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
        if (is_client_error(err)) break_off();
        return f;
    }

    // After an error of the connector (lost, out of sync, a malformed or
    // unexpected reply) the replies on the wire can no longer be matched to
    // the calls: a later call would read another statement's answer. The
    // socket is shut at once, so the server ends the session (and rolls back
    // its transaction) and nothing more is sent or read; the pool then
    // closes the connection instead of lending it again.
    void break_off() {
        if (broken_) return;
        broken_ = true;
        ::shutdown(static_cast<int>(mysql_get_socket(m_)), SHUT_RDWR);
    }

    static sql::Failure closed_after_error() {
        return sql::from_io("the connection was closed after an earlier error on it");
    }

    Outcome<Prepared*> statement(std::string_view sql) {
        if (Prepared* p = cache_.find(sql)) return p;
        Stmt s(mysql_stmt_init(m_));
        if (!s) return connection_failure();
        if (call(m_, mysql_stmt_prepare_start, mysql_stmt_prepare_cont, s.get(), sql.data(), sql.size()) != 0)
            return statement_failure(s.get());
        my_bool update_max = 1;  // exact buffers for the stored result
        mysql_stmt_attr_set(s.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        const bool announces_columns = mysql_stmt_field_count(s.get()) > 0;
        // An evicted statement is closed here.
        cache_.put(std::string(sql), Prepared{std::move(s), announces_columns, nullptr, {}, {}});
        return &cache_.entries().front().second;
    }

    // The parameters bound as their values; `texts` keeps the compact JSON
    // of arrays and objects alive through the call.
    Outcome<void> bind(MYSQL_STMT* s, const DBParams& params, std::vector<MYSQL_BIND>& binds,
                       std::vector<std::int64_t>& ints, std::vector<double>& floats,
                       std::vector<std::string>& texts) {
        const std::size_t n = params.size();
        binds.assign(n, MYSQL_BIND{});
        ints.assign(n, 0);
        floats.assign(n, 0);
        texts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const DBValue& v = params[i];
            MYSQL_BIND& b = binds[i];
            using T = DBValue::value_t;
            switch (v.type()) {
                case T::null:
                case T::discarded:
                    b.buffer_type = MYSQL_TYPE_NULL;
                    break;
                case T::boolean:
                    ints[i] = v.get<bool>() ? 1 : 0;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    break;
                case T::number_integer:
                    ints[i] = v.get<std::int64_t>();
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    break;
                case T::number_unsigned: {
                    auto u = v.get<std::uint64_t>();
                    std::memcpy(&ints[i], &u, sizeof u);
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ints[i];
                    b.is_unsigned = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                    break;
                }
                case T::number_float:
                    floats[i] = v.get<double>();
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &floats[i];
                    break;
                case T::string: {
                    const auto& t = v.get_ref<const std::string&>();
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(t.data());
                    b.buffer_length = static_cast<unsigned long>(t.size());
                    break;
                }
                default: {
                    texts.push_back(compact_json_text(v));
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = texts.back().data();
                    b.buffer_length = static_cast<unsigned long>(texts.back().size());
                }
            }
        }
        if (n > 0 && mysql_stmt_bind_param(s, binds.data()) != 0) return statement_failure(s);
        return {};
    }

    Outcome<void> run(std::string_view sql, const DBParams& params, Mode mode, std::vector<ZELKDBRow>* rows,
                      std::uint64_t* affected) {
        QuietPipe quiet;  // for the calls of the statement together
        retry_elsewhere_ = false;
        if (broken_) return closed_after_error();
        auto prepared = statement(sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        MYSQL_STMT* s = (*prepared)->stmt.get();
        const auto placeholders = static_cast<std::size_t>(mysql_stmt_param_count(s));
        if (placeholders != params.size()) return sql::count_mismatch(placeholders, params.size());
        std::vector<MYSQL_BIND> binds;
        std::vector<std::int64_t> ints;
        std::vector<double> floats;
        std::vector<std::string> texts;
        if (auto b = bind(s, params, binds, ints, floats, texts); !b) return b;
        if (call(m_, mysql_stmt_execute_start, mysql_stmt_execute_cont, s) != 0) {
            // A changed column count (ALTER TABLE by anyone) leaves the new
            // rows unread. Running the call again elsewhere is safe for a
            // query; a statement that changed rows has already done so.
            retry_elsewhere_ = mysql_stmt_errno(s) == kCrNewStmtMetadata && (*prepared)->announces_columns;
            return statement_failure(s);
        }
        bool renamed = false;
        auto r = read_result(s, **prepared, mode, rows, affected, renamed);
        // Closed once its result is freed: the next call prepares it afresh
        // (see execution_names).
        if (renamed) cache_.take(sql);
        return r;
    }

    // The result of the execution that has just run on `s`, freed before
    // returning; `renamed` when its column names differ from the statement's.
    Outcome<void> read_result(MYSQL_STMT* s, Prepared& p, Mode mode, std::vector<ZELKDBRow>* rows,
                              std::uint64_t* affected, bool& renamed) {
        struct FreeResult {
            MYSQL* m;
            MYSQL_STMT* s;
            ~FreeResult() { call(m, mysql_stmt_free_result_start, mysql_stmt_free_result_cont, s); }
        } free_result{m_, s};
        MYSQL_RES* meta = mysql_stmt_result_metadata(s);
        if (!meta) {
            if (affected) *affected = mysql_stmt_affected_rows(s);
            return {};
        }
        std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta_owner(meta, mysql_free_result);
        auto names = execution_names(p, meta);  // before anything else is read
        renamed = names != p.columns;
        if (call(m_, mysql_stmt_store_result_start, mysql_stmt_store_result_cont, s) != 0) return statement_failure(s);
        if (mode == Mode::Execute) return {};
        return read_rows(s, meta, p, std::move(names), mode, *rows);
    }

    static std::shared_ptr<const ZELKDBRow::Columns> names_of(const MYSQL_FIELD* fields, unsigned n) {
        ZELKDBRow::Columns names;
        names.reserve(n);
        for (unsigned c = 0; c < n; ++c) names.emplace_back(fields[c].name, fields[c].name_length);
        return std::make_shared<const ZELKDBRow::Columns>(std::move(names));
    }

    // The column names of the execution that has just run on the statement
    // `p` (whose result metadata is `meta`): the statement's own names while
    // they hold, shared by its rows.
    //
    // The statement's metadata keeps the names of its prepare: when the
    // server sends an execution's column definitions with the count
    // unchanged, the connector copies their types, lengths and flags into
    // the statement but not their names, so after a reorder, a rename, or a
    // drop and an add, the values would come under the old names. The
    // execution's definitions lie on the connection handle until its next
    // command, as MYSQL::fields (a member of the public struct in <mysql.h>;
    // no function returns it), and the names are taken from there. A server
    // that caches metadata (MariaDB 10.6 on) sends none when they are the
    // same as it last sent for the statement, and the connector then leaves
    // definitions there that carry the names of the statement's prepare.
    // So a statement whose names changed is closed after this execution
    // (`run`) and prepared again by the next call: a statement's own names
    // are always those the server last sent for it, and nothing runs twice.
    std::shared_ptr<const ZELKDBRow::Columns> execution_names(Prepared& p, MYSQL_RES* meta) {
        const unsigned n = mysql_num_fields(meta);
        if (!p.columns || p.columns->size() != n) p.columns = names_of(mysql_fetch_fields(meta), n);
        const MYSQL_FIELD* sent = mysql_field_count(m_) == n ? m_->fields : nullptr;
        if (!sent) return p.columns;
        const auto& own = *p.columns;
        for (unsigned c = 0; c < n; ++c) {
            if (own[c] != std::string_view(sent[c].name, sent[c].name_length)) return names_of(sent, n);
        }
        return p.columns;
    }

    Outcome<void> read_rows(MYSQL_STMT* s, MYSQL_RES* meta, Prepared& p,
                            std::shared_ptr<const ZELKDBRow::Columns> names, Mode mode,
                            std::vector<ZELKDBRow>& rows) {
        const unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);

        auto& cols = p.cols;
        auto& binds = p.binds;
        cols.resize(n);
        binds.assign(n, MYSQL_BIND{});
        for (unsigned c = 0; c < n; ++c) {
            const MYSQL_FIELD& f = fields[c];
            Column& col = cols[c];
            MYSQL_BIND& b = binds[c];
            col.type = f.type;
            col.flags = f.flags;
            col.charsetnr = f.charsetnr;
            col.decimals = f.decimals;
            switch (f.type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_LONGLONG:
                    col.kind = Column::Kind::Integer;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &col.integer;
                    b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
                    break;
                case MYSQL_TYPE_FLOAT:
                case MYSQL_TYPE_DOUBLE:
                    col.kind = Column::Kind::Float;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &col.number;
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_NEWDATE:
                case MYSQL_TYPE_TIME:
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIMESTAMP:
                    col.kind = Column::Kind::Time;
                    b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
                    b.buffer = &col.time;
                    b.buffer_length = sizeof(MYSQL_TIME);
                    break;
                default:
                    // Strings, blobs, BIT, DECIMAL, YEAR, ENUM, SET, JSON ...: the bytes.
                    col.kind = Column::Kind::Bytes;
                    if (col.buffer.size() < std::max<unsigned long>(f.max_length, 1))
                        col.buffer.resize(std::max<unsigned long>(f.max_length, 1));
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = col.buffer.data();
                    b.buffer_length = static_cast<unsigned long>(col.buffer.size());
            }
            b.length = &col.length;
            b.is_null = &col.is_null;
            b.error = &col.error;
        }
        if (mysql_stmt_bind_result(s, binds.data()) != 0) return statement_failure(s);

        for (;;) {
            int rc = mysql_stmt_fetch(s);  // from the stored result: nothing is read
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return statement_failure(s);
            ZELKDBRow::Values values;
            values.reserve(n);
            for (unsigned c = 0; c < n; ++c) {
                Column& col = cols[c];
                if (col.is_null) {
                    values.emplace_back(std::nullopt);
                    continue;
                }
                if (col.kind == Column::Kind::Bytes && col.length > col.buffer.size()) {
                    // Longer than the buffer: read the whole value.
                    std::vector<char> whole(col.length);
                    MYSQL_BIND b{};
                    b.buffer_type = binds[c].buffer_type;
                    b.buffer = whole.data();
                    b.buffer_length = col.length;
                    unsigned long len = 0;
                    b.length = &len;
                    if (mysql_stmt_fetch_column(s, &b, c, 0) != 0) return statement_failure(s);
                    values.emplace_back(convert(col, whole.data(), len));
                } else {
                    values.emplace_back(convert(col, col.buffer.data(), col.length));
                }
            }
            rows.emplace_back(names, std::move(values));
            if (mode == Mode::QueryOne) break;
        }
        return {};
    }

    static std::optional<DBValue> convert(const Column& col, const char* data, unsigned long length) {
        switch (col.kind) {
            case Column::Kind::Integer:
                if (col.flags & UNSIGNED_FLAG) return DBValue(static_cast<std::uint64_t>(col.integer));
                return db_int(col.integer);
            case Column::Kind::Float:
                if (!std::isfinite(col.number)) return DBValue(nullptr);
                return DBValue(col.number);
            case Column::Kind::Time:
                return time_value(col.type, col.time, col.decimals);
            case Column::Kind::Bytes:
                break;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        if (col.type == MYSQL_TYPE_BIT) return bit_value(bytes, length);
        std::string_view t(data, length);
        bool text_type = false;
        switch (col.type) {
            case MYSQL_TYPE_VARCHAR:
            case MYSQL_TYPE_ENUM:
            case MYSQL_TYPE_TINY_BLOB:
            case MYSQL_TYPE_MEDIUM_BLOB:
            case MYSQL_TYPE_LONG_BLOB:
            case MYSQL_TYPE_BLOB:
            case MYSQL_TYPE_VAR_STRING:
            case MYSQL_TYPE_STRING:
                text_type = true;
                break;
            default:
                break;
        }
        if (text_type) {
            if (utf8_collation(col.charsetnr) && text::is_utf8(t)) return DBValue(std::string(t));
            return db_bytes(bytes, length);  // binary, or text in another collation
        }
        // Every other type: the text the server writes for it.
        return db_text_or_bytes(t);
    }

    MYSQL* m_;
    sql::LruCache<Prepared> cache_{kStatementCacheSize};
    bool broken_ = false;
    bool retry_elsewhere_ = false;
};

struct MySQLEngine {
    static constexpr std::string_view name = "MySQL";
    static constexpr DatabaseType type = DatabaseType::MySQL;
    using Conn = MyConnection;
};

using Driver = sql::SqlDriver<MySQLEngine>;

// The connector's process-wide setup, once, before any thread connects.
// All of it, the mark that it is done included, is one step: a fork waits
// for the whole of it, so a child finds it done or not begun (a child
// forked between its end and the mark found it under way for good, and
// waited for it in its first connection).
void library_init() {
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) return;
    net::in_tls_step([] {
        static const bool done = [] {
            // The connector sets SIGPIPE to be ignored, for the whole
            // process. A handler the host had installed is put back, so its
            // own writes to a closed peer keep reaching it (the driver's
            // writes hold SIGPIPE back themselves, whatever the
            // disposition), but only over the connector's "ignore": what
            // another thread of the host set meanwhile stands. No call
            // swaps a disposition only if it is the expected one, so the
            // host's is put in place and the one it replaced looked at,
            // and put back when it was not the connector's. A host that
            // kept the default keeps the connector's "ignore", as ever.
            struct sigaction host {};
            sigaction(SIGPIPE, nullptr, &host);
            mysql_library_init(0, nullptr, nullptr);
            auto ignores = [](const struct sigaction& a) {
                return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_IGN;
            };
            const bool handled = (host.sa_flags & SA_SIGINFO) != 0 || (host.sa_handler != SIG_DFL && !ignores(host));
            struct sigaction replaced {};
            if (handled && sigaction(SIGPIPE, &host, &replaced) == 0 && !ignores(replaced))
                sigaction(SIGPIPE, &replaced, nullptr);
            ma_pvio_register_callback(1, &after_transfer);
            return true;
        }();
        ready.store(done, std::memory_order_release);
    });
}

}  // namespace

Result<std::shared_ptr<ZELKDatabase>> MySQLDatabase::create(const ZELKDatabaseConfig& config,
                                                            const sql::ServerOptions& options,
                                                            std::optional<sql::Deadline> by) {
    library_init();
    auto pool = Driver::Pool::create(options.pool, [config, options](sql::Deadline deadline) {
        return sql::connect_with_retry<MyConnection>(
            deadline, options, [&](std::chrono::milliseconds budget) { return MyConnection::attempt(config, budget); });
    });
    auto first = by ? pool->acquire(*by) : pool->acquire();
    if (!first) return Unexpected(ZELKError::other("Failed to connect to MySQL: " + first.error()));
    return std::make_shared<Driver>(config, std::move(pool));
}

}  // namespace zelk
