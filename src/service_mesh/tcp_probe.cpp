// The TCP probe (and the gRPC probe, which is the TCP probe on the address
// after its scheme): resolve, try each address in order, connect and close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "core/clock.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/probe_context.hpp"

namespace zelk {

namespace asio = boost::asio;
using asio::ip::tcp;
using ProbeResult = health_check::ZELKHealthCheckResult;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" split at the last ":"; an IPv6 host in brackets; the port
// decimal, 0-65535. A NUL is refused: the resolver reads the host as a C
// string and would probe whatever comes before it.
std::optional<HostPort> split_host_port(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

std::string system_text(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message();
}

// One probe's resolver and socket, on its strand. The connect has no time
// limit of its own (the system's applies), so a stopped task abandons it:
// what is pending is cancelled and the socket closed at once.
struct Attempt {
    explicit Attempt(Strand s) : strand(std::move(s)), resolver(strand), socket(strand) {}
    Strand strand;
    tcp::resolver resolver;
    tcp::socket socket;
    bool abandoned = false;  // strand only

    void abandon() {
        abandoned = true;
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

asio::awaitable<ProbeResult> tcp_probe(std::shared_ptr<Attempt> a, std::string target, std::string endpoint) {
    const auto start = clock::steady_now();
    ProbeResult r;
    r.endpoint = std::move(endpoint);
    auto finish = [&](std::optional<std::string> error) {
        r.is_healthy = !error;
        r.error_message = std::move(error);
        r.response_time = clock::steady_now() - start;
        return std::move(r);
    };
    const auto abandoned = [&] { return finish(system_text(asio::error::operation_aborted)); };
    std::optional<HostPort> hp = split_host_port(target);
    if (!hp) co_return finish("invalid socket address");
    if (a->abandoned) co_return abandoned();
    auto [rec, results] =
        co_await a->resolver.async_resolve(hp->host, hp->port, tcp::resolver::numeric_service, kTuple);
    if (a->abandoned) co_return abandoned();
    if (rec) co_return finish(rec.message());
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        auto [cec] = co_await a->socket.async_connect(entry.endpoint(), kTuple);
        boost::system::error_code ignored;
        a->socket.close(ignored);
        if (a->abandoned) co_return abandoned();
        if (!cec) co_return finish(std::nullopt);
        last = cec;
    }
    co_return finish(system_text(last));
}

class TcpProvider : public ZELKHealthCheckProvider {
public:
    explicit TcpProvider(std::size_t skip) : skip_(skip) {}

    void check_health(ProbeContext& context, const std::string& endpoint, const health_check::ZELKHealthCheckConfig&,
                      Done done) override {
        std::string_view target = endpoint;
        // The gRPC probe connects to what follows its scheme.
        if (skip_ && target.starts_with("grpcs://")) {
            target.remove_prefix(8);
        } else if (skip_ && target.starts_with("grpc://")) {
            target.remove_prefix(7);
        }
        auto attempt = std::make_shared<Attempt>(asio::make_strand(context.io));
        if (context.stop) {
            context.stop->on_stop([attempt] { asio::post(attempt->strand, [attempt] { attempt->abandon(); }); });
        }
        asio::co_spawn(attempt->strand, tcp_probe(attempt, std::string(target), endpoint),
                       [stop = context.stop, done = std::move(done)](std::exception_ptr e, ProbeResult r) {
                           if (stop) stop->clear();
                           if (e) return done(std::unexpected(ZELKError::service_mesh("probe failed")));
                           done(std::move(r));
                       });
    }

private:
    std::size_t skip_;
};

}  // namespace

std::shared_ptr<ZELKHealthCheckProvider> make_tcp_health_check_provider() { return std::make_shared<TcpProvider>(0); }
std::shared_ptr<ZELKHealthCheckProvider> make_grpc_health_check_provider() {
    return std::make_shared<TcpProvider>(1);
}

}  // namespace zelk
