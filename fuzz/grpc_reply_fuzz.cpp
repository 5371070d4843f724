// The gRPC client's reply decoder: any headers and body bytes, split
// anywhere, give a payload or a status and never read past what they were
// given; BytesValue decoding and the status text take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "grpc/client_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk::grpc_client_wire;
    std::span<const std::uint8_t> in(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto bv = decode_bytes_value(in);
    if (auto* v = std::get_if<std::vector<std::uint8_t>>(&bv)) FUZZ_CHECK(v->size() <= size);

    // First byte: where the body splits; the rest up to a NUL: a header
    // value; after it: the body.
    if (size > 0) {
        std::size_t nul = text.find('\0', 1);
        std::string_view value = text.substr(1, nul == std::string_view::npos ? std::string_view::npos : nul - 1);
        auto body = nul == std::string_view::npos ? std::span<const std::uint8_t>() : in.subspan(nul + 1);
        std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
        ReplyReader r;
        r.header(":status", value, false);
        r.header("x-bin", value, false);
        r.header("grpc-status-details-bin", value, true);
        bool ok = r.data(body.first(cut)) && r.data(body.subspan(cut));
        r.header("grpc-message", value, true);
        r.header("grpc-status", value.substr(0, 2), true);
        auto out = r.finish();
        if (auto* payload = std::get_if<std::vector<std::uint8_t>>(&out)) {
            FUZZ_CHECK(ok);
            FUZZ_CHECK(payload->size() <= body.size());
        } else {
            std::string st = status_text(std::get<Status>(out));
            FUZZ_CHECK(st.starts_with("status: "));
        }
    }
    FUZZ_CHECK(percent_decode(text).size() <= size);
    if (auto b = base64_decode(text)) FUZZ_CHECK(b->size() <= size);
    (void)parse_endpoint(text);
    (void)valid_request_path(text);
    return 0;
}
