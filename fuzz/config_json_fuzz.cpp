// Configuration files in JSON: any text either flattens or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/flatten.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pairs = zelk::flatten_json_static(text);
    if (!pairs) return 0;
    FUZZ_CHECK(pairs->size() <= zelk::FlattenLimits::kMaxPairs);
    // The parser refuses text that is not UTF-8, so every key and value is.
    for (const auto& [key, value] : *pairs) {
        FUZZ_CHECK(zelk::text::is_utf8(key));
        FUZZ_CHECK(zelk::text::is_utf8(value));
    }
    return 0;
}
