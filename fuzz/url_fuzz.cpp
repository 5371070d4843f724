// The URL validity rule and the host parser under it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "validation/url_validity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zelk::url::is_valid_absolute_url(text);
    (void)zelk::url::is_valid_host(text, /*special=*/true);
    (void)zelk::url::is_valid_host(text, /*special=*/false);
    return 0;
}
