// The JSON string codec: decoding agrees with the JSON reader on what is a
// string and what it holds, and every decoded or UTF-8 text round-trips.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cache/json_string.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace js = zelk::json_string;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto decoded = js::decode(input);
    if (decoded) {
        // What the reader makes of the input is the same string.
        auto parsed = nlohmann::json::parse(input, nullptr, false);
        FUZZ_CHECK(parsed.is_string());
        FUZZ_CHECK(parsed.get_ref<const std::string&>() == *decoded);
        auto again = js::encode(*decoded);
        FUZZ_CHECK(again.has_value());
        auto back = js::decode(*again);
        FUZZ_CHECK(back && *back == *decoded);
    } else {
        // Refused as not JSON only when the reader refuses it too.
        FUZZ_CHECK(nlohmann::json::accept(input) == (decoded.error().kind == js::DecodeError::Kind::NotString));
        FUZZ_CHECK(decoded.error().text.find(" at line ") != std::string::npos);
    }

    auto encoded = js::encode(input);
    FUZZ_CHECK(encoded.has_value() == zelk::text::is_utf8(input));
    if (encoded) {
        auto back = js::decode(*encoded);
        FUZZ_CHECK(back && *back == input);
    }
    return 0;
}
