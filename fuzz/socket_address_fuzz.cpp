// The socket-address parser: whatever parses shows itself in a form that
// parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/socket_address.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto a = zelk::SocketAddress::parse(text);
    if (a) {
        auto back = zelk::SocketAddress::parse(a->to_string());
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(*back == *a);
    }
    return 0;
}
