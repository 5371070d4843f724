// Our gRPC client driven from C++: sequential unary calls to one server for
// a fixed time, the limit the Python face is measured against.
//
//   grpc_client_loop PORT SIZE SECONDS   prints "<calls/s> <p99 µs> <errors>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "grpc/client.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: grpc_client_loop PORT SIZE SECONDS\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    zelk::ZELKGrpcClient client(std::string("http://127.0.0.1:") + argv[1]);
    if (!client.connect()) return 1;
    std::vector<std::uint8_t> payload(std::stoul(argv[2]), 'x');
    auto end = Clock::now() + std::chrono::duration<double>(std::stod(argv[3]));
    std::vector<double> latencies;
    std::size_t errors = 0;
    auto start = Clock::now();
    for (auto t = start; t < end;) {
        auto r = client.call("bench.Echo", "Echo", payload);
        auto now = Clock::now();
        if (!r) ++errors;
        latencies.push_back(std::chrono::duration<double, std::micro>(now - t).count());
        t = now;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    std::printf("%.0f %.1f %zu\n", static_cast<double>(latencies.size()) / secs, p99, errors);
    return 0;
}
