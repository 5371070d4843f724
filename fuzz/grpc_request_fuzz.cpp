// The request server's parser and reply builders: any bytes parse or fail
// cleanly; replies keep their exact layout and no message byte can end a
// reply line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "grpc/request_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk::grpc_wire;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto path = parse_request_path(text);
    if (path) FUZZ_CHECK(text.find(":path") != std::string_view::npos);
    auto body = request_body({data, size});
    FUZZ_CHECK(body.size() <= size);
    if (size <= kMaxPayload) {
        auto ok = build_grpc_response({data, size});
        FUZZ_CHECK(ok.size() == size + 75);
        FUZZ_CHECK(((std::size_t{ok[52]} << 16) | (std::size_t{ok[53]} << 8) | ok[54]) == size);
    }
    auto err = build_grpc_error_response(text);
    FUZZ_CHECK(err.size() >= size + 87);
    // Between the fixed head and the final blank line, no CR or LF of the message.
    for (std::size_t i = 83; i + 4 < err.size(); ++i) FUZZ_CHECK(err[i] != '\r' && err[i] != '\n');
    return 0;
}
