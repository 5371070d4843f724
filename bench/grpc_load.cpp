// Request-server load: one client process, N connections each sending a
// unary echo request and waiting for its reply in turn, for a fixed time.
//
//   grpc_load                        our request server with a C++ echo
//                                    service (the limit), in this process
//   grpc_load client PORT CONNS SIZE SECONDS       load our request server
//   grpc_load grpc-client PORT CONNS SIZE SECONDS  load a gRPC server through
//                                    the grpc++ generic stub, one channel a
//                                    connection; both print
//                                    "<requests/s> <p99 µs> <errors>"
//   grpc_load cpp-echo               our request server with a C++ echo
//                                    service; prints its port, serves until
//                                    standard input closes
//
// bench/grpc_bench.py runs the comparisons that need Python (a Python echo
// handler, the grpcio server).
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/server.hpp"
#include "support/load_result.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kService = "echo.Echo";
constexpr const char* kPath = "/echo.Echo/Echo";

using Result = zelk::bench::LoadResult;

struct Totals {
    std::vector<double> latencies_us;
    std::size_t errors = 0;
};

// Runs `conns` threads, each one connection driven by `one(end, totals)`.
Result run(int conns, double seconds, const std::function<void(Clock::time_point, Totals&)>& one) {
    std::vector<Totals> per(static_cast<std::size_t>(conns));
    std::vector<std::thread> threads;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto t0 = Clock::now();
    for (auto& t : per) threads.emplace_back([&one, &t, end] { one(end, t); });
    for (auto& t : threads) t.join();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Totals all;
    for (auto& t : per) {
        all.latencies_us.insert(all.latencies_us.end(), t.latencies_us.begin(), t.latencies_us.end());
        all.errors += t.errors;
    }
    return zelk::bench::load_result(all.latencies_us, all.errors, took);
}

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Our request server over a plain socket: a request is one write, its reply
// the 75-byte frame around the echoed payload.
void raw_connection(std::uint16_t port, std::size_t size, Clock::time_point end, Totals& t) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ++t.errors;
        ::close(fd);
        return;
    }
    std::string request = std::string("POST ") + kPath + " HTTP/2.0\r\n:path " + kPath +
                          "\r\ncontent-type: application/grpc\r\n\r\n" + std::string(size, 'x');
    const std::size_t want = size + 75;
    std::vector<char> reply(want + 1);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            ++t.errors;
            break;
        }
        std::size_t got = 0;
        while (got < want) {
            ssize_t k = ::recv(fd, reply.data() + got, want - got, 0);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        if (got != want || reply[51] != 0) {
            ++t.errors;
            break;
        }
        t.latencies_us.push_back(micros_since(t0));
    }
    ::close(fd);
}

// A gRPC server through the generic stub: its own channel (no shared
// subchannel) and completion queue, one call at a time.
void grpc_connection(std::uint16_t port, std::size_t size, Clock::time_point end, Totals& t) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue cq;
    std::string payload(size, 'x');
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        grpc::ClientContext ctx;
        grpc::ByteBuffer reply;
        grpc::Status status;
        auto call = stub.PrepareUnaryCall(&ctx, kPath, request, &cq);
        call->StartCall();
        call->Finish(&reply, &status, reinterpret_cast<void*>(1));
        void* tag = nullptr;
        bool ok = false;
        if (!cq.Next(&tag, &ok) || !ok || !status.ok() || reply.Length() != size) {
            ++t.errors;
            break;
        }
        t.latencies_us.push_back(micros_since(t0));
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
}

struct EchoService final : zelk::ZELKGrpcService {
    zelk::Result<std::vector<std::uint8_t>> handle_request(std::string_view,
                                                           std::span<const std::uint8_t> data) override {
        return std::vector<std::uint8_t>(data.begin(), data.end());
    }
    std::string service_name() const override { return kService; }
};

struct CppEcho {
    CppEcho() {
        zelk::ZELKGrpcConfig c;
        c.port = 0;
        zelk::ZELKGrpcServiceRegistry registry;
        registry.register_service(std::make_shared<EchoService>());
        server = std::make_unique<zelk::ZELKGrpcServer>(c, registry);
        auto r = server->start();
        if (!r) {
            std::fprintf(stderr, "start: %s\n", r.error().display().c_str());
            std::exit(1);
        }
    }
    ~CppEcho() { (void)server->stop(); }
    std::unique_ptr<zelk::ZELKGrpcServer> server;
};

int limit_in_process() {
    CppEcho echo;
    std::uint16_t port = echo.server->bound_port();
    std::printf("%-40s %12s %10s\n", "our request server, C++ echo service", "requests/s", "p99 µs");
    for (int conns : {1, 16}) {
        for (std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
            auto r = run(conns, 2.0,
                         [&](Clock::time_point end, Totals& t) { raw_connection(port, size, end, t); });
            std::string label = std::to_string(conns) + " conn, " + std::to_string(size) + " B echo";
            std::printf("%-40s %12.0f %10.1f%s\n", label.c_str(), r.per_second, r.p99_us,
                        r.errors ? "  (errors)" : "");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && (std::strcmp(argv[1], "client") == 0 || std::strcmp(argv[1], "grpc-client") == 0)) {
        bool grpc_peer = std::strcmp(argv[1], "grpc-client") == 0;
        auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
        auto size = static_cast<std::size_t>(std::stoul(argv[4]));
        auto r = run(std::stoi(argv[3]), std::stod(argv[5]), [&](Clock::time_point end, Totals& t) {
            if (grpc_peer) {
                grpc_connection(port, size, end, t);
            } else {
                raw_connection(port, size, end, t);
            }
        });
        std::printf("%.1f %.1f %zu\n", r.per_second, r.p99_us, r.errors);
        return r.errors ? 1 : 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "cpp-echo") == 0) {
        CppEcho echo;
        std::printf("%u\n", static_cast<unsigned>(echo.server->bound_port()));
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    return limit_in_process();
}
