// The strict number and word parsers. Where a parser accepts a text, the
// value must survive a trip through its own text form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/float_text.hpp"
#include "core/number_parse.hpp"
#include "fuzz_check.hpp"

namespace {

bool same_double(double a, double b) {
    if (std::isnan(a)) return std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto d = zelk::parse_f64(text)) {
        auto back = zelk::parse_f64(zelk::plain_double_text(*d));
        FUZZ_CHECK(back && same_double(*back, *d));
    }
    if (auto u = zelk::parse_u64(text)) {
        FUZZ_CHECK(zelk::parse_u64(std::to_string(*u)) == u);
        // Every unsigned integer text is a float text too.
        FUZZ_CHECK(zelk::parse_f64(text).has_value());
    }
    if (auto i = zelk::parse_i64(text)) {
        FUZZ_CHECK(zelk::parse_i64(std::to_string(*i)) == i);
        // "-0" is a signed text only.
        if (!text.starts_with('-')) FUZZ_CHECK(zelk::parse_u64(text) == static_cast<std::uint64_t>(*i));
    }
    (void)zelk::parse_bool_word(text);
    return 0;
}
