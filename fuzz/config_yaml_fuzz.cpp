// Configuration files in YAML, alias and nesting bombs included: the reader
// must refuse them within its limits instead of exhausting memory or stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/flatten.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto pairs = zelk::flatten_yaml_static(text);
    if (pairs) FUZZ_CHECK(pairs->size() <= zelk::FlattenLimits::kMaxPairs);
    return 0;
}
