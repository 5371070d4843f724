// Checks a JSON document against the top-level keywords "type", "required",
// "minLength", "maxLength", "pattern" and "enum" of a schema. Nested keywords
// are not read.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>

#include "validation/schema_pattern.hpp"
#include "validation/validation_result.hpp"

namespace zelk {

class ZELKSchemaValidator {
public:
    // A schema text that does not parse is stored as null, and a null schema
    // accepts every document.
    explicit ZELKSchemaValidator(std::string_view schema_text);
    explicit ZELKSchemaValidator(nlohmann::json schema);

    // A document text that does not parse is validated as null.
    ZELKValidationResult validate_json(std::string_view data) const;
    // Every finding, in keyword order; never stops early.
    ZELKValidationResult validate(const nlohmann::json& document) const;

    const nlohmann::json& schema() const noexcept { return schema_; }

private:
    nlohmann::json schema_;
    // "pattern", compiled once with the schema; null when absent or when it
    // does not compile (then the keyword is skipped).
    std::shared_ptr<const schema_pattern::CompiledPattern> pattern_;
};

// One JSON document, or null when the text does not parse or nests deeper
// than 128 levels (deeper values would exhaust the stack when compared or
// written out).
nlohmann::json parse_json_or_null(std::string_view text);

}  // namespace zelk
