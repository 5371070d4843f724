// Configuration files in TOML: any text either flattens or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/flatten.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pairs = zelk::flatten_toml_static(text);
    if (pairs) FUZZ_CHECK(pairs->size() <= zelk::FlattenLimits::kMaxPairs);
    return 0;
}
