// The queue message reader: whatever it accepts must write and read back
// equal, and nothing may crash, hang or leak on the way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "queue/message_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = zelk::message_from_json(text);
    if (!message) {
        FUZZ_CHECK(message.error().display().find(" at line ") != std::string::npos);
        return 0;
    }
    auto written = zelk::message_to_json(*message);
    FUZZ_CHECK(written.has_value());
    auto back = zelk::message_from_json(*written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *message);
    return 0;
}
