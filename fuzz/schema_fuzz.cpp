// The schema validator with an untrusted schema and an untrusted document.
// Input: schema text, a NUL byte, document text (no NUL: the text is both).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "validation/schema_validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view schema = text, document = text;
    if (std::size_t cut = text.find('\0'); cut != std::string_view::npos) {
        schema = text.substr(0, cut);
        document = text.substr(cut + 1);
    }
    zelk::ZELKSchemaValidator validator(schema);
    auto result = validator.validate_json(document);
    FUZZ_CHECK(result.is_valid() == result.errors().empty());
    FUZZ_CHECK(zelk::text::is_utf8(result.text()));
    return 0;
}
