// The text forms of a double: each must read back as the same double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/float_text.hpp"
#include "core/number_parse.hpp"
#include "fuzz_check.hpp"

namespace {

void round_trip(double v, const std::string& text) {
    auto back = zelk::parse_f64(text);
    FUZZ_CHECK(back.has_value());
    if (std::isnan(v)) {
        FUZZ_CHECK(std::isnan(*back));
    } else {
        FUZZ_CHECK(std::memcmp(&v, &*back, sizeof v) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every whole eight bytes are one double, in the machine's byte order.
    for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
        double v;
        std::memcpy(&v, data + at, sizeof v);
        round_trip(v, zelk::json_double_text(v));
        round_trip(v, zelk::plain_double_text(v));
        round_trip(v, zelk::debug_double_text(v));
    }
    return 0;
}
