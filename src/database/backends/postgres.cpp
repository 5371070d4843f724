#include "database/backends/postgres.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "core/float_text.hpp"
#include "core/char_code.hpp"
#include "core/json_compact.hpp"
#include "database/lru_cache.hpp"
#include "database/sql_driver.hpp"
#include "net/tls_step.hpp"

namespace zelk {

namespace {

using sql::Outcome;

constexpr std::size_t kStatementCacheSize = 100;

// Type OIDs the driver sends or reads specially (pg_type.h).
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kNumeric = 1700,
              kJsonb = 3802;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view first_line(std::string_view s) {
    s = trim(s);
    auto nl = s.find('\n');
    return trim(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// The cause of a failed connection attempt, from libpq's message. libpq
// writes one "connection to server at ... failed: <detail>" per address it
// tried; the last one tells.
struct AttemptFailure {
    sql::Cause cause;
    bool retry = false;
};

AttemptFailure attempt_failure(std::string_view message) {
    auto at = message.rfind("failed: ");
    std::string_view detail = first_line(at == std::string_view::npos ? message : message.substr(at + 8));
    AttemptFailure a;
    for (std::string_view server : {"FATAL:  ", "ERROR:  "}) {
        if (detail.starts_with(server)) {
            std::string_view text = trim(detail.substr(server.size()));
            a.cause = sql::from_database(text).error();
            a.retry = text.starts_with("the database system is starting up");
            return a;
        }
    }
    if (detail.find("SSL") != std::string_view::npos) {
        a.cause = sql::from_tls(detail).error();
        return a;
    }
    a.cause = sql::from_io(detail).error();
    for (std::string_view unreachable : {"Connection refused", "No route to host", "Network is unreachable",
                                         "timeout expired", "Connection timed out"}) {
        if (detail.starts_with(unreachable)) a.retry = true;
    }
    return a;
}

// The cause of a failed statement: the server's primary message, or the
// connection's failure when it broke.
sql::Failure statement_failure(PGconn* conn, const PGresult* res) {
    if (PQstatus(conn) != CONNECTION_OK) return sql::from_io(first_line(PQerrorMessage(conn)));
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary) return sql::from_database(primary);
    const char* message = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
    return sql::from_database(first_line(message && *message ? message : PQerrorMessage(conn)));
}

// Why the server refused to run one of our prepared statements, where the
// statement cache is to blame.
enum class Refusal {
    None,
    // The tables under it changed the shape of its result. The check runs
    // while the statement is bound, before anything of it runs.
    Stale,
    // The server no longer knows it (DISCARD ALL or DEALLOCATE ALL ran).
    Missing,
};

Refusal refusal(const PGresult* res) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (!state) return Refusal::None;
    std::string_view code(state);
    if (code == "26000") return Refusal::Missing;
    if (code != "0A000") return Refusal::None;
    // 0A000 stands for every unsupported feature; only the plan cache's
    // revalidation means a stale statement. Its message may be translated,
    // the name of the function that reports it is not.
    const char* function = PQresultErrorField(res, PG_DIAG_SOURCE_FUNCTION);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if ((function && std::string_view(function) == "RevalidateCachedQuery") ||
        (primary && std::string_view(primary) == "cached plan must not change result type"))
        return Refusal::Stale;
    return Refusal::None;
}

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

bool ok_status(const PGresult* r) {
    auto s = PQresultStatus(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Every libpq call that may enter OpenSSL (a TLS session's set-up, reads,
// writes and end; the SCRAM login's hashes and random bytes) is a TLS step.
// The connection is non-blocking, so none of them waits for the server:
// the driver waits for the socket between them.
using net::in_tls_step;

// Waits for the server as libpq's own waits do: not at all while its TLS
// session holds bytes read from the socket already (libpq takes no more of
// a record than its buffer holds), until `until` at the latest.
short wait_for_server(PGconn* conn, short events, sql::Deadline until = sql::kNoDeadline) {
    return sql::wait_for_socket(PQsocket(conn), events, until, static_cast<const SSL*>(PQsslStruct(conn, "OpenSSL")));
}

// Sends what is queued as the socket takes it, reading the server's answers
// meanwhile so that neither side waits for the other. False when the
// connection broke.
bool flush(PGconn* conn) {
    for (int left; (left = in_tls_step([&] { return PQflush(conn); })) != 0;) {
        if (left < 0) return false;
        if ((wait_for_server(conn, POLLIN | POLLOUT) & ~POLLOUT) &&
            !in_tls_step([&] { return PQconsumeInput(conn); }))
            return false;
    }
    return true;
}

// Ends a copy the server began, which the driver does not run: one into the
// server is refused, one out of it read to its end and dropped. False when
// the connection broke.
bool end_copy(PGconn* conn, ExecStatusType copy) {
    if (copy == PGRES_COPY_IN) {
        int queued;
        while ((queued = in_tls_step([&] { return PQputCopyEnd(conn, "COPY from the client is not supported"); })) == 0)
            wait_for_server(conn, POLLOUT);
        return queued > 0 && flush(conn);
    }
    for (;;) {
        char* row = nullptr;
        const int got = in_tls_step([&] { return PQgetCopyData(conn, &row, 1); });
        if (row) PQfreemem(row);
        if (got == -1) return true;  // the end; the command's result follows
        if (got < -1) return false;
        if (got == 0) {
            wait_for_server(conn, POLLIN);
            if (!in_tls_step([&] { return PQconsumeInput(conn); })) return false;
        }
    }
}

// One request sent by `send` (a PQsend* call) and run to its end as PQexec
// would: its last result (one with which the connection broke ends it), none
// when it could not be sent. The result of a statement that began a copy is
// the copy's start; the copy is ended at once, so that the connection is
// ready for the next request, as PQexec made it at its next call.
template <class Send>
PgResult exchange(PGconn* conn, Send&& send) {
    if (!in_tls_step(send)) return nullptr;
    flush(conn);  // a broken connection: the result says so
    PgResult last;
    bool copied = false;
    for (;;) {
        // Not busy: the next result is read, or there is none, without a wait.
        while (PQisBusy(conn)) {
            wait_for_server(conn, POLLIN);
            if (!in_tls_step([&] { return PQconsumeInput(conn); })) break;  // broken: the result says why
        }
        PgResult result(in_tls_step([&] { return PQgetResult(conn); }));
        if (!result) break;
        const auto status = PQresultStatus(result.get());
        if (!copied) last = std::move(result);
        if (PQstatus(conn) == CONNECTION_BAD || status == PGRES_COPY_BOTH) break;
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
            copied = true;
            if (!end_copy(conn, status)) break;
        }
    }
    return last;
}

// The host list libpq is given, with the addresses of each name looked up
// here, by the attempt's deadline: libpq would look a name up inside its
// first call, a TLS step, for as long as the name server takes, and a slow
// name server would hold every fork back. Each address is listed
// with its name, which the TLS session is checked against; socket folders
// (and libpq's default, no host) are kept as they are.
struct HostList {
    std::string hosts;
    std::string addresses;
};

std::expected<HostList, std::string> looked_up(std::string_view hosts, sql::Deadline until) {
    HostList list;
    std::string failure;
    auto add = [&](std::string_view host, std::string_view address) {
        if (!list.hosts.empty() || !list.addresses.empty()) {
            list.hosts += ',';
            list.addresses += ',';
        }
        list.hosts += host;
        list.addresses += address;
    };
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(hosts.find(',', at), hosts.size());
        const std::string host(hosts.substr(at, end - at));
        if (host.empty() || host.front() == '/' || host.front() == '@') {
            add(host, "");
        } else if (auto found = sql::addresses_of(host, until)) {
            for (const std::string& address : *found) add(host, address);
        } else {
            failure = "could not translate host name \"" + host + "\" to address: " + found.error();
        }
        if (end == hosts.size()) break;
        at = end + 1;
    }
    if (list.hosts.empty() && list.addresses.empty() && !failure.empty()) return std::unexpected(failure);
    return list;
}

// A column value in the server's text form, by its type.
DBValue column_value(Oid type, std::string_view t) {
    switch (type) {
        case kInt2:
        case kInt4:
        case kInt8: {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec == std::errc() && end == t.data() + t.size()) return db_int(v);
            return db_text_or_bytes(t);
        }
        case kFloat4:
        case kFloat8: {
            double v = 0;
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(v)) return DBValue(v);
            return DBValue(nullptr);  // NaN, Infinity, -Infinity
        }
        case kBool:
            return DBValue(t == "t");
        case kBytea: {
            // The hex output form: "\x" and two digits per byte.
            if (t.starts_with("\\x") && t.size() % 2 == 0) {
                DBValue::array_t a;
                a.reserve((t.size() - 2) / 2);
                for (std::size_t i = 2; i < t.size(); i += 2) {
                    int hi = text::hex_value(t[i]), lo = text::hex_value(t[i + 1]);
                    if (hi < 0 || lo < 0) return db_text_or_bytes(t);
                    a.emplace_back(static_cast<std::uint64_t>(hi * 16 + lo));
                }
                return DBValue(std::move(a));
            }
            return db_text_or_bytes(t);
        }
        default:
            // Text types, and every other type as the text the server writes
            // for it (numeric exact, dates, uuid, json, arrays ...).
            return db_text_or_bytes(t);
    }
}

// The parameters as libpq takes them; the texts live here or in the caller's
// values, which outlive the call.
class Encoded {
public:
    Outcome<void> add(const DBValue& v) {
        using T = DBValue::value_t;
        switch (v.type()) {
            case T::null:
            case T::discarded:
                push(0, nullptr, 0, 0);
                break;
            case T::boolean:
                push(kBool, v.get<bool>() ? "t" : "f", 1, 0);
                break;
            case T::number_integer:
                keep(std::to_string(v.get<std::int64_t>()), kInt8, 0);
                break;
            case T::number_unsigned: {
                auto u = v.get<std::uint64_t>();
                bool fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                keep(std::to_string(u), fits ? kInt8 : kNumeric, 0);
                break;
            }
            case T::number_float: {
                double d = v.get<double>();
                keep(std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity") : json_double_text(d),
                     kFloat8, 0);
                break;
            }
            case T::string: {
                const auto& s = v.get_ref<const std::string&>();
                // Text parameters travel NUL-terminated.
                if (s.find('\0') != std::string::npos)
                    return sql::from_configuration("a text parameter holds a NUL byte, which PostgreSQL text cannot hold");
                push(0, s.c_str(), static_cast<int>(s.size()), 0);
                break;
            }
            default:
                // jsonb in its binary input form: version 1, then the JSON text.
                keep("\x01" + compact_json_text(v), kJsonb, 1);
        }
        return {};
    }

    void reserve(std::size_t n) {
        types_.reserve(n);
        values_.reserve(n);
        lengths_.reserve(n);
        formats_.reserve(n);
        storage_.reserve(n);
    }
    int size() const { return static_cast<int>(values_.size()); }
    const Oid* types() const { return types_.data(); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

    // The statement cache key: the text and the types sent.
    std::string key(std::string_view sql) const {
        std::string k(sql);
        k.push_back('\0');
        for (Oid t : types_) {
            k += std::to_string(t);
            k.push_back(',');
        }
        return k;
    }

private:
    void push(Oid type, const char* value, int length, int format) {
        types_.push_back(type);
        values_.push_back(value);
        lengths_.push_back(length);
        formats_.push_back(format);
    }
    void keep(std::string s, Oid type, int format) {
        storage_.push_back(std::move(s));  // reserved: earlier pointers stay valid
        const std::string& kept = storage_.back();
        push(type, kept.c_str(), static_cast<int>(kept.size()), format);
    }

    std::vector<Oid> types_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::vector<std::string> storage_;
};

enum class Mode { Execute, Query, QueryOne };

struct Prepared {
    std::string name;
    std::shared_ptr<const ZELKDBRow::Columns> columns;
};

struct PgConnection {
public:
    static sql::Attempt<PgConnection> attempt(const ZELKDatabaseConfig& c, std::chrono::milliseconds budget) {
        const auto until = std::chrono::steady_clock::now() + budget;
        auto hosts = looked_up(c.host, until);
        if (!hosts) return failed(hosts.error());
        const std::string port = std::to_string(c.port);
        const char* sslmode = c.ssl_mode == SslMode::Disable   ? "disable"
                              : c.ssl_mode == SslMode::Require ? "require"
                                                               : "prefer";
        // libpq's own timeout (whole seconds, at least 2) backs up ours.
        const std::string timeout = std::to_string(std::max<long long>(2, (budget.count() + 999) / 1000));
        const char* keys[] = {"host",     "hostaddr", "port",          "dbname",          "user", "password",
                              "sslmode", "client_encoding", "connect_timeout", nullptr};
        const char* values[] = {hosts->hosts.c_str(), hosts->addresses.c_str(), port.c_str(),
                                c.database.c_str(),   c.username.c_str(),       c.password.c_str(),
                                sslmode,              "UTF8",                   timeout.c_str(),
                                nullptr};
        // expand_dbname 0: a database name holding "=" or a URL stays a name.
        PGconn* raw = in_tls_step([&] { return PQconnectStartParams(keys, values, 0); });
        if (!raw) return {nullptr, sql::from_io("out of memory").error(), false};
        std::unique_ptr<PgConnection> conn(new PgConnection(raw));
        // The drivers log nothing: libpq would print every notice on stderr,
        // those the server sends while the connection is set up included.
        PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
        if (PQstatus(raw) == CONNECTION_BAD) return failed(PQerrorMessage(raw));
        // Non-blocking from the start: libpq sends each message of the
        // set-up whole, and would wait inside PQconnectPoll (a step, with
        // no deadline) for a socket that cannot take one at once. Here such
        // a send fails instead; it never happens with a server that reads.
        if (in_tls_step([&] { return PQsetnonblocking(raw, 1); }) != 0) return failed(PQerrorMessage(raw));

        // One thing no deadline reaches: a SCRAM login's key derivation
        // (as many HMAC rounds as the server asks for, up to 2^31 - 1) runs
        // whole inside one PQconnectPoll call. libpq takes no limit on the
        // rounds; the driver cannot refuse them first, since libpq may read
        // the server's challenge in the very call that sent the client's
        // first message; and the call stays a step, since every round takes
        // OpenSSL's process-wide locks. A server that asks for millions of
        // rounds holds the connect, and forks, for as long as they take.
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) return failed(PQerrorMessage(raw));
            const short want = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            if (wait_for_server(raw, want, until) == 0)
                return {nullptr, sql::from_io("timeout expired while connecting to the server").error(), true};
            st = in_tls_step([&] { return PQconnectPoll(raw); });
        }
        return {std::move(conn), {}, false};
    }

    static sql::Attempt<PgConnection> failed(std::string_view message) {
        auto f = attempt_failure(message);
        return {nullptr, std::move(f.cause), f.retry};
    }

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection() { in_tls_step([&] { PQfinish(conn_); }); }

    Outcome<std::uint64_t> execute(std::string_view sql, const DBParams& params) {
        std::uint64_t count = 0;
        auto r = run(sql, params, [&](const PGresult* res, Prepared&) {
            const char* tuples = PQcmdTuples(const_cast<PGresult*>(res));
            std::from_chars(tuples, tuples + std::strlen(tuples), count);
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return count;
    }

    Outcome<ZELKDBResult> query(std::string_view sql, const DBParams& params) {
        std::vector<ZELKDBRow> rows;
        auto r = run(sql, params, [&](const PGresult* res, Prepared& p) { rows = convert(res, p, Mode::Query); });
        if (!r) return std::unexpected(std::move(r.error()));
        std::uint64_t n = rows.size();
        return ZELKDBResult(std::move(rows), n, std::nullopt);
    }

    Outcome<std::optional<ZELKDBRow>> query_one(std::string_view sql, const DBParams& params) {
        std::vector<ZELKDBRow> rows;
        auto r = run(sql, params, [&](const PGresult* res, Prepared& p) { rows = convert(res, p, Mode::QueryOne); });
        if (!r) return std::unexpected(std::move(r.error()));
        if (rows.empty()) return std::optional<ZELKDBRow>();
        return std::optional<ZELKDBRow>(std::move(rows.front()));
    }

    Outcome<void> begin() { return simple("BEGIN"); }
    Outcome<void> rollback() { return simple("ROLLBACK"); }
    Outcome<void> commit() {
        PgResult res = command("COMMIT");
        if (!res || !ok_status(res.get())) return statement_failure(conn_, res.get());
        // The server ends a transaction in which a statement failed with a
        // rollback, and says so only in the command tag.
        if (std::string_view(PQcmdStatus(res.get())) != "COMMIT")
            return sql::from_database("the transaction was rolled back: a statement in it had failed");
        return {};
    }

    bool is_alive() {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        switch (sql::idle_socket_state(PQsocket(conn_))) {
            case sql::SocketState::Quiet:
                return true;
            case sql::SocketState::Gone:
                return false;
            case sql::SocketState::Readable:
                // A notice, or the server's last words before it closed.
                return in_tls_step([&] { return PQconsumeInput(conn_); }) == 1 && PQstatus(conn_) == CONNECTION_OK &&
                       sql::idle_socket_state(PQsocket(conn_)) != sql::SocketState::Gone;
        }
        return false;
    }

    // Back to the pool only outside a transaction; one left open is rolled back.
    bool make_clean() {
        if (PQstatus(conn_) != CONNECTION_OK) return false;
        switch (PQtransactionStatus(conn_)) {
            case PQTRANS_IDLE:
                break;
            case PQTRANS_INTRANS:
            case PQTRANS_INERROR:
                if (!simple("ROLLBACK") || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
                break;
            default:
                return false;
        }
        deallocate_dropped();
        return PQstatus(conn_) == CONNECTION_OK;
    }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}

    PgResult command(const char* text) {
        return exchange(conn_, [&] { return PQsendQuery(conn_, text); });
    }

    Outcome<void> simple(const char* text) {
        PgResult res = command(text);
        if (!res || !ok_status(res.get())) return statement_failure(conn_, res.get());
        return {};
    }

    // A statement the server refuses as stale (a table under it changed)
    // is dropped from the cache; outside a transaction it is prepared again
    // and run once more, which is safe because the refusal comes before it
    // runs. Inside one the refusal has aborted the transaction: the caller
    // gets the error.
    template <class OnResult>
    Outcome<void> run(std::string_view sql, const DBParams& params, OnResult&& on_result) {
        if (sql.find('\0') != std::string_view::npos)
            return sql::from_configuration("the statement text holds a NUL byte");
        Encoded enc;
        enc.reserve(params.size());
        for (const auto& v : params) {
            if (auto r = enc.add(v); !r) return r;
        }
        deallocate_dropped();
        const std::string key = enc.key(sql);
        for (bool first = true;; first = false) {
            auto prepared = statement(key, sql, enc);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            PgResult res = exchange(conn_, [&] {
                return PQsendQueryPrepared(conn_, (*prepared)->name.c_str(), enc.size(), enc.values(), enc.lengths(),
                                           enc.formats(), 0);
            });
            if (res && ok_status(res.get())) {
                on_result(res.get(), **prepared);
                return {};
            }
            auto failure = statement_failure(conn_, res.get());
            const Refusal why = refusal(res.get());
            if (why == Refusal::None) return failure;
            drop(key);
            if (why == Refusal::Stale && first && PQtransactionStatus(conn_) == PQTRANS_IDLE) continue;
            return failure;
        }
    }

    // The prepared statement for the text and parameter types (`key`),
    // prepared now if this connection has none.
    Outcome<Prepared*> statement(const std::string& key, std::string_view sql, const Encoded& enc) {
        if (Prepared* p = cache_.find(key)) return p;
        std::string name = "zelk_s" + std::to_string(next_name_++);
        const std::string text(sql);
        PgResult res = exchange(
            conn_, [&] { return PQsendPrepare(conn_, name.c_str(), text.c_str(), enc.size(), enc.types()); });
        if (!res || !ok_status(res.get())) return statement_failure(conn_, res.get());
        if (auto evicted = cache_.put(key, Prepared{std::move(name), nullptr}))
            deallocate(std::move(evicted->second.name));
        return &cache_.entries().front().second;
    }

    void drop(std::string_view key) {
        if (auto gone = cache_.take(key)) deallocate(std::move(gone->name));
    }

    // A DEALLOCATE waits until no transaction is open: in an aborted one the
    // server would refuse it, and a failing one would abort a healthy one.
    // One the server no longer knows fails harmlessly then.
    void deallocate(std::string name) {
        dropped_.push_back(std::move(name));
        deallocate_dropped();
    }

    void deallocate_dropped() {
        if (dropped_.empty() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
        for (const auto& name : dropped_) command(("DEALLOCATE " + name).c_str());
        dropped_.clear();
    }

    // The rows of a result, in the server's order; the column names are
    // kept with the statement while they stay the same.
    static std::vector<ZELKDBRow> convert(const PGresult* res, Prepared& p, Mode mode) {
        const int rows = PQntuples(res);
        const int cols = PQnfields(res);
        auto& known = p.columns;
        bool same = known && known->size() == static_cast<std::size_t>(cols);
        for (int c = 0; same && c < cols; ++c) same = (*known)[static_cast<std::size_t>(c)] == PQfname(res, c);
        if (!same) {
            ZELKDBRow::Columns names;
            names.reserve(static_cast<std::size_t>(cols));
            for (int c = 0; c < cols; ++c) names.emplace_back(PQfname(res, c));
            known = std::make_shared<const ZELKDBRow::Columns>(std::move(names));
        }
        std::vector<Oid> types(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) types[static_cast<std::size_t>(c)] = PQftype(res, c);
        const int take = mode == Mode::QueryOne ? std::min(rows, 1) : rows;
        std::vector<ZELKDBRow> out;
        out.reserve(static_cast<std::size_t>(take));
        for (int r = 0; r < take; ++r) {
            ZELKDBRow::Values values;
            values.reserve(static_cast<std::size_t>(cols));
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(res, r, c)) {
                    values.emplace_back(std::nullopt);
                } else {
                    std::string_view t(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
                    values.emplace_back(column_value(types[static_cast<std::size_t>(c)], t));
                }
            }
            out.emplace_back(known, std::move(values));
        }
        return out;
    }

    PGconn* conn_;
    sql::LruCache<Prepared> cache_{kStatementCacheSize};
    std::vector<std::string> dropped_;  // prepared on the server, no longer cached
    std::uint64_t next_name_ = 0;
};

struct PostgresEngine {
    static constexpr std::string_view name = "PostgreSQL";
    static constexpr DatabaseType type = DatabaseType::Postgres;
    using Conn = PgConnection;
};

using Driver = sql::SqlDriver<PostgresEngine>;

}  // namespace

Result<std::shared_ptr<ZELKDatabase>> PostgresDatabase::create(const ZELKDatabaseConfig& config,
                                                               const sql::ServerOptions& options,
                                                               std::optional<sql::Deadline> by) {
    auto pool = Driver::Pool::create(options.pool, [config, options](sql::Deadline deadline) {
        return sql::connect_with_retry<PgConnection>(
            deadline, options, [&](std::chrono::milliseconds budget) { return PgConnection::attempt(config, budget); });
    });
    // One connection now, kept idle: an unreachable server or a refused
    // login fails here, not at the first statement.
    auto first = by ? pool->acquire(*by) : pool->acquire();
    if (!first) return Unexpected(ZELKError::other("Failed to connect to PostgreSQL: " + first.error()));
    return std::make_shared<Driver>(config, std::move(pool));
}

}  // namespace zelk
