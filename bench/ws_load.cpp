// WebSocket echo load: one client process, N connections each sending a
// message and waiting for its echo in turn, for a fixed time.
//
//   ws_load                          our server's built-in echo against a bare
//                                    Beast echo server, both in this process
//   ws_load client PORT CONNS SIZE SECONDS   load one server; prints
//                                    "<messages/s> <p99 µs>"
//   ws_load beast-echo               a bare Beast echo server; prints its port,
//                                    serves until standard input closes
//
// bench/ws_bench.py runs the comparisons that need Python (the websockets
// echo server, a Python echo handler, the clients' send rates).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/load_result.hpp"
#include "ws/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Result = zelk::bench::LoadResult;

// One instance is shared by reference among the connections of a single load() run. No field needs
// a lock, because one thread runs them all.
struct Totals {
    std::vector<double> latencies_us;
    std::size_t count = 0;
    std::size_t errors = 0;
};

asio::awaitable<void> one_connection(std::uint16_t port, std::size_t size, Clock::time_point end, Totals& t) {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<tcp::socket> ws(ex);
    try {
        co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::use_awaitable);
        ws.next_layer().set_option(tcp::no_delay(true));
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        ws.binary(true);
        std::string payload(size, 'x');
        beast::flat_buffer buf;
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
            co_await ws.async_read(buf, asio::use_awaitable);
            // Only the length is compared, not the bytes. A wrong length counts as an error, yet
            // its round trip still goes into the latencies.
            if (buf.size() != size) ++t.errors;
            // async_read appends to what the buffer holds. Without this, the second 64-byte echo
            // would leave 128 bytes and count as an error.
            buf.consume(buf.size());
            t.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            ++t.count;
        }
        co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    } catch (const std::exception&) {
        // A failed connect, handshake, echo or close ends this connection alone and adds one
        // error; the samples it has already stored stay.
        ++t.errors;
    }
}

Result load(std::uint16_t port, int conns, std::size_t size, double seconds) {
    asio::io_context ioc(1);
    Totals t;
    // The deadline is fixed before any connection opens, so connecting and the handshake use up
    // part of the time. It is checked only between messages, so a round trip begun just before it
    // still completes.
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < conns; ++i) asio::co_spawn(ioc, one_connection(port, size, end, t), asio::detached);
    auto t0 = Clock::now();
    // Runs the queued coroutines on this thread and returns once the last has finished, which
    // keeps their references to t valid. The measured time therefore includes any overrun past the
    // deadline.
    ioc.run();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    return zelk::bench::load_result(t.latencies_us, t.errors, took);
}

// The limit: a Beast echo server with nothing around it.
asio::awaitable<void> beast_session(tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    try {
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        for (;;) {
            co_await ws.async_read(buf, asio::use_awaitable);
            // Answers in the frame type received, text or binary, since a stream sends text by
            // default.
            ws.binary(ws.got_binary());
            co_await ws.async_write(buf.data(), asio::use_awaitable);
            // The write sends straight from this buffer, so its bytes may be released only after
            // the write completes.
            buf.consume(buf.size());
        }
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> beast_accept(tcp::acceptor& a) {
    for (;;) {
        auto s = co_await a.async_accept(asio::use_awaitable);
        s.set_option(tcp::no_delay(true));
        asio::co_spawn(a.get_executor(), beast_session(std::move(s)), asio::detached);
    }
}

// Declaration order matters: acceptor is built on ioc, so ioc must come first and be destroyed
// last.
struct BeastEcho {
    explicit BeastEcho(unsigned threads) : acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // The accept loop is queued before the threads start, because run() returns at once when
        // the context has no work.
        asio::co_spawn(ioc, beast_accept(acceptor), asio::detached);
        for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
    }
    ~BeastEcho() {
        // The accept loop never ends by itself, so without stop() the joins would wait forever.
        // Joining here also ends the threads before the members they use are destroyed.
        ioc.stop();
        for (auto& t : pool) t.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::vector<std::thread> pool;
};

// hardware_concurrency() may return 0 when the count is unknown: 0 gives 2 threads, 8 gives 8.
unsigned server_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

int compare_in_process() {
    zelk::ZELKWSServerConfig cfg;
    cfg.port = 0;
    zelk::ZELKWSServer ours(cfg);
    if (!ours.start()) return 1;
    BeastEcho bare(server_threads());
    std::printf("%-34s %12s %10s %12s %10s %9s\n", "case", "ours msg/s", "p99 µs", "Beast msg/s", "p99 µs",
                "Beast/ours");
    // Four cases, each loading the two servers one after the other for 2 seconds, take about 16
    // seconds in all.
    for (int conns : {1, 64}) {
        for (std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
            auto a = load(ours.bound_port(), conns, size, 2.0);
            auto b = load(bare.port(), conns, size, 2.0);
            std::string label = std::to_string(conns) + " conn, " + std::to_string(size) + " B binary echo";
            std::printf("%-34s %12.0f %10.1f %12.0f %10.1f %9.2f\n", label.c_str(), a.per_second, a.p99_us,
                        b.per_second, b.p99_us, b.per_second / std::max(a.per_second, 1.0));
        }
    }
    (void)ours.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "client") == 0) {
        auto r = load(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]),
                      static_cast<std::size_t>(std::stoul(argv[4])), std::stod(argv[5]));
        // The third value is the error count, which also decides the exit status.
        std::printf("%.1f %.1f %zu\n", r.per_second, r.p99_us, r.errors);
        return r.errors ? 1 : 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "beast-echo") == 0) {
        BeastEcho bare(server_threads());
        std::printf("%u\n", static_cast<unsigned>(bare.port()));
        // Output to a pipe is normally buffered, so a parent process waiting for the port would
        // not see it without the flush.
        std::fflush(stdout);
        std::string line;
        // Input lines are discarded; end of input leaves the loop, and the destructor of bare then
        // stops the server.
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    return compare_in_process();
}
