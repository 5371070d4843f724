// The protocol's frame writer: its text parses as JSON, gives back the
// target and payload, and has the length the manager computes for it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "protocol/frame_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no first byte to read and would make the remainder below divide by zero.
    if (size < 1) return 0;
    // The first byte picks where the rest is cut: with size 5 and a first byte of 7, split is 2,
    // giving a two-byte target and a two-byte payload.
    std::size_t split = data[0] % (size);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    split = std::min(split, rest.size());
    zelk::ZELKFrame f;
    f.target_id = std::string(rest.substr(0, split));
    f.payload.assign(rest.begin() + static_cast<std::ptrdiff_t>(split), rest.end());
    f.source_id = "protocol_manager";
    f.header.length = static_cast<std::uint32_t>(f.payload.size());
    f.header.sequence_number = size * 0x9E3779B97F4A7C15ull;
    std::string text = zelk::protocol_json::encode_frame(f);
    // The length must agree for any target bytes; the JSON checks below need UTF-8, since the
    // reader rejects strings that are not.
    FUZZ_CHECK(zelk::protocol_json::encoded_frame_length(f) == text.size());
    if (zelk::text::is_utf8(f.target_id)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(!j.is_discarded());
        FUZZ_CHECK(j["target_id"].get<std::string>() == f.target_id);
        FUZZ_CHECK(j["payload"].get<std::vector<std::uint8_t>>() == f.payload);
    }
    return 0;
}
