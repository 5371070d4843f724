/*
 * Runs unary gRPC calls against one endpoint and repeats those that fail in a transient way.
 * connect parses the endpoint, makes the I/O context once and stores a Connection; call copies
 * that Connection and the retry settings under the lock, then works without it. Each attempt
 * frames the payload, sends it over the current channel and turns a failing status into an error,
 * whose text decides on a retry. Halting sets a flag that connect and call check again after each
 * long wait, so both report the halt rather than a transport failure.
 */
#include "grpc/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include "core/diagnostics.hpp"
#include "core/text.hpp"
#include "grpc/client_wire.hpp"
#include "grpc/grpc_error.hpp"
#include "grpc/h2_channel.hpp"

namespace zelk {

namespace wire = grpc_client_wire;

namespace {

constexpr std::string_view kTarget = "zelk::grpc::client";
constexpr std::string_view kUserAgent = "zelk/0.1.8";

// The handle of an open connection. An attempt that finds the connection
// broken (closed by the peer, told to go away) opens a new one first.
class Connection {
public:
    Connection(grpc_h2::Io& io, grpc_h2::Target target, std::chrono::nanoseconds timeout,
               std::shared_ptr<grpc_h2::Channel> channel)
        : io_(io), target_(std::move(target)), timeout_(timeout), channel_(std::move(channel)) {}

    wire::ReplyReader::Outcome unary(const std::string& path, std::vector<std::uint8_t> body) {
        std::shared_ptr<grpc_h2::Channel> channel;
        {
            // Held while a broken channel is replaced, so concurrent callers wait and then share
            // the one new channel instead of each opening their own. It is released before the
            // request itself, which lets calls overlap.
            std::lock_guard lock(m_);
            if (!channel_->usable()) {
                auto opened = grpc_h2::Channel::open(io_, target_, timeout_);
                if (auto* why = std::get_if<std::string>(&opened)) {
                    wire::Status s;
                    // Unavailable is one of the codes is_retryable_error looks for, so a failed
                    // reopening uses up one attempt and the next attempt tries to open again.
                    s.code = wire::Code::Unavailable;
                    s.message = *why;
                    return s;
                }
                channel_ = std::get<std::shared_ptr<grpc_h2::Channel>>(std::move(opened));
            }
            // The local copy keeps this channel alive for the request even if another caller
            // replaces channel_ meanwhile.
            channel = channel_;
        }
        return channel->unary(path, std::move(body), timeout_);
    }

private:
    grpc_h2::Io& io_;
    grpc_h2::Target target_;
    std::chrono::nanoseconds timeout_;
    std::mutex m_;
    std::shared_ptr<grpc_h2::Channel> channel_;
};

ZELKError client_error(std::string text) { return GrpcError::client(std::move(text)).to_error(); }
ZELKError halted_error() { return client_error("Client halted: the process is exiting"); }
ZELKError connection_failed(std::string text) { return GrpcError::connection_failed(std::move(text)).to_error(); }

// Works on the error's text, where attempt has put the status name through status_text. The three
// names must therefore stay spelled as in the code name table of the wire code; renaming one there
// would silently end its retries.
bool is_retryable_error(const ZELKError& e) {
    std::string text = e.display();
    return text.find("UNAVAILABLE") != std::string::npos || text.find("DEADLINE_EXCEEDED") != std::string::npos ||
           text.find("RESOURCE_EXHAUSTED") != std::string::npos;
}

}  // namespace

struct ZELKGrpcClient::State {
    std::string endpoint;

    // Never held while a channel is opened or a request runs, so halt and the setters need not
    // wait for the network.
    mutable std::mutex m;  // the fields below up to `connection`
    Duration timeout = Duration::from_secs(30);
    std::uint32_t retry_count = 3;
    Duration retry_delay{0, 100'000'000};
    // Declared before connection so that it is destroyed after it: a Connection keeps a plain
    // reference to this object.
    std::unique_ptr<grpc_h2::Io> io;  // made by the first connect
    std::shared_ptr<Connection> connection;

    bool halted = false;  // under m, for good

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> request_id{0};
    mutable std::mutex stats_m;
    ZELKGrpcStats stats;

    bool is_halted() const {
        std::lock_guard lock(m);
        return halted;
    }

    // One try without any retry logic. The body is encoded anew each time because unary consumes
    // it. A bad path or an oversized message yields an error without a retryable name, so call
    // gives up after that single attempt.
    Result<std::vector<std::uint8_t>> attempt(Connection& conn, const std::string& path,
                                              std::span<const std::uint8_t> data) {
        if (!wire::valid_request_path(path)) return std::unexpected(client_error("Invalid path: invalid uri character"));
        auto body = wire::encode_request(data);
        if (!body) {
            wire::Status s;
            s.code = wire::Code::Internal;
            s.message = fmt::format("message larger than max ({} vs. 4294967295)", data.size());
            return std::unexpected(client_error("RPC call failed: " + wire::status_text(s)));
        }
        auto outcome = conn.unary(path, std::move(*body));
        if (auto* status = std::get_if<wire::Status>(&outcome)) {
            return std::unexpected(client_error("RPC call failed: " + wire::status_text(*status)));
        }
        return std::get<std::vector<std::uint8_t>>(std::move(outcome));
    }
};

ZELKGrpcClient::ZELKGrpcClient(std::string endpoint) : state_(std::make_shared<State>()) {
    state_->endpoint = std::move(endpoint);
}

ZELKGrpcClient::~ZELKGrpcClient() {
    bool held;
    {
        std::lock_guard lock(state_->m);
        held = state_->connection != nullptr;
    }
    if (held) disconnect();
    // The context is taken out under the lock but destroyed after it is released, since ending its
    // thread can take time. By now the connection that refers to it has been let go.
    std::unique_ptr<grpc_h2::Io> io;
    {
        std::lock_guard lock(state_->m);
        io = std::move(state_->io);
    }
    io.reset();
}

Result<void> ZELKGrpcClient::connect() {
    auto& st = *state_;
    auto endpoint = wire::parse_endpoint(st.endpoint);
    if (!endpoint) return std::unexpected(connection_failed("Invalid endpoint: invalid URI"));
    std::chrono::nanoseconds timeout;
    grpc_h2::Io* io;
    {
        // Checking halted and making the context under one lock means that no context can appear
        // after halt has set the flag. The raw pointer stays valid once the lock is gone because
        // only the destructor takes the context away.
        std::lock_guard lock(st.m);
        if (st.halted) return std::unexpected(halted_error());
        timeout = st.timeout.to_chrono();
        if (!st.io) {
            auto made = grpc_h2::Io::create();
            if (auto* why = std::get_if<std::string>(&made)) return std::unexpected(ZELKError::other(*why));
            st.io = std::get<std::unique_ptr<grpc_h2::Io>>(std::move(made));
        }
        io = st.io.get();
    }
    std::string scheme = text::ascii_lower(endpoint->scheme);
    // Plaintext to a caller who asked for TLS would leak what TLS protects.
    if (scheme == "https") return std::unexpected(connection_failed("Connection failed: TLS (https) is not supported"));
    std::string port = endpoint->port;
    if (port.empty() && scheme == "http") port = "80";
    if (scheme.empty() || endpoint->host.empty() || port.empty()) {
        return std::unexpected(connection_failed("Connection failed: transport error"));
    }
    grpc_h2::Target target{endpoint->host, port, endpoint->scheme, endpoint->authority, std::string(kUserAgent)};
    auto opened = grpc_h2::Channel::open(*io, target, timeout);
    if (std::holds_alternative<std::string>(opened)) {
        // A halt during the opening also makes it fail, so the flag is asked first to report the
        // true cause.
        if (st.is_halted()) return std::unexpected(halted_error());
        return std::unexpected(connection_failed("Connection failed: transport error"));
    }
    auto conn = std::make_shared<Connection>(*io, std::move(target), timeout,
                                             std::get<std::shared_ptr<grpc_h2::Channel>>(std::move(opened)));
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(st.m);
        // The flag may have been set since the opening succeeded; storing the connection then
        // would leave a halted client looking connected.
        if (st.halted) return std::unexpected(halted_error());
        old = std::exchange(st.connection, std::move(conn));
    }
    // Dropped outside the lock, because closing may take time. A call still using the old
    // connection holds its own reference and finishes on it.
    old.reset();
    st.connected = true;
    diag::log(diag::Level::Info, kTarget, "gRPC client connected to {}", st.endpoint);
    return {};
}

Result<std::vector<std::uint8_t>> ZELKGrpcClient::call(std::string_view service_name, std::string_view method,
                                                      std::span<const std::uint8_t> data) {
    auto& st = *state_;
    std::shared_ptr<Connection> conn;
    std::uint32_t retries;
    Duration delay;
    {
        // A snapshot for the whole call: later changes by with_retry, connect or disconnect do not
        // affect the attempts of a call already under way.
        std::lock_guard lock(st.m);
        if (st.halted) return std::unexpected(halted_error());
        conn = st.connection;
        retries = st.retry_count;
        delay = st.retry_delay;
    }
    if (!conn) return std::unexpected(client_error("Not connected to gRPC server"));
    if (!st.connected) return std::unexpected(client_error("gRPC client not connected"));
    std::uint64_t id = st.request_id.fetch_add(1);
    std::string path = fmt::format("/{}/{}", service_name, method);
    diag::log(diag::Level::Debug, kTarget, "gRPC call: {} (request_id={})", path, id);
    std::optional<ZELKError> last;
    // With a count of 3 there are up to four attempts, with a pause before the second, third and
    // fourth. The 64-bit counter lets the loop end even when the count is the largest 32-bit
    // value.
    for (std::uint64_t n = 0; n <= retries; ++n) {
        if (n > 0) {
            std::this_thread::sleep_for(delay.to_chrono());
            diag::log(diag::Level::Warn, kTarget, "Retrying gRPC call (attempt {}/{})", n, retries);
        }
        // Asked after the pause, so a halt that came during it stops the call before another
        // request starts.
        if (n > 0 && st.is_halted()) return std::unexpected(halted_error());
        auto reply = st.attempt(*conn, path, data);
        if (!reply && st.is_halted()) return std::unexpected(halted_error());
        if (reply) {
            std::lock_guard lock(st.stats_m);
            st.stats.requests_received += 1;
            st.stats.requests_completed += 1;
            st.stats.bytes_received += data.size();
            st.stats.bytes_sent += reply->size();
            return reply;
        }
        {
            std::lock_guard lock(st.stats_m);
            // Counted per attempt, not per call: two failed attempts followed by a success add 2
            // here and 1 to the completed requests.
            st.stats.requests_failed += 1;
        }
        last = reply.error();
        if (!is_retryable_error(*last)) break;
    }
    // The loop runs at least once and arrives here only after a failure, so last holds a value.
    return std::unexpected(std::move(*last));
}

void ZELKGrpcClient::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKGrpcClient::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    auto& st = *state_;
    grpc_h2::Io* io;
    {
        std::lock_guard lock(st.m);
        // Set before the context is stopped, so that an attempt broken off by the stop finds the
        // flag and reports the halt. With no context yet there is nothing to wait for, and connect
        // will refuse to make one.
        st.halted = true;
        io = st.io.get();
    }
    // The connection stays until the release: closing it would wait on the
    // context, which nobody runs any more.
    return !io || io->halt(deadline);
}

void ZELKGrpcClient::disconnect() {
    auto& st = *state_;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(st.m);
        conn = std::move(st.connection);
    }
    conn.reset();
    st.connected = false;
    diag::log(diag::Level::Info, kTarget, "gRPC client disconnected from {}", st.endpoint);
}

bool ZELKGrpcClient::is_connected() const {
    std::lock_guard lock(state_->m);
    return state_->connection != nullptr;
}

// The reference needs no lock, as the endpoint is not changed after construction; it is valid as
// long as the client lives.
const std::string& ZELKGrpcClient::get_endpoint() const { return state_->endpoint; }

ZELKGrpcStats ZELKGrpcClient::get_stats() const {
    std::lock_guard lock(state_->stats_m);
    return state_->stats;
}

void ZELKGrpcClient::with_retry(std::uint32_t count, Duration delay) {
    std::lock_guard lock(state_->m);
    state_->retry_count = count;
    state_->retry_delay = delay;
}

void ZELKGrpcClient::with_timeout(Duration timeout) {
    std::lock_guard lock(state_->m);
    state_->timeout = timeout;
}

}  // namespace zelk
