// The quoted debug form of any byte string: quoted, UTF-8, and with no raw
// quote, backslash or control character left inside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/debug_quote.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out = zelk::debug_quoted(text);
    FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
    FUZZ_CHECK(zelk::text::is_utf8(out));
    std::string_view inner(out.data() + 1, out.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(inner[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        if (c == '\\') {
            FUZZ_CHECK(i + 1 < inner.size());
            ++i;  // the escaped character
        } else {
            FUZZ_CHECK(c != '"');
        }
    }
    return 0;
}
