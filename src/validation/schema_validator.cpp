/*
 * Checks a JSON document against a few keywords of a schema held since construction. Schema and
 * document texts both go through parse_json_or_null, so malformed input turns into null. validate
 * reads the keywords one after another, skips those whose value has an unusable type, and gathers
 * the findings in one result. The pattern is compiled in the constructor and reused by each
 * validate call.
 */
#include "validation/schema_validator.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "core/json_depth.hpp"
#include "core/json_compact.hpp"
#include "core/text.hpp"
#include "validation/json_same.hpp"
#include "validation/schema_pattern.hpp"

namespace zelk {

namespace {

using nlohmann::json;

// Deeper documents are read as null.
constexpr std::size_t kMaxDepth = 128;

// An unrecognised type name sets `known` to false and returns true, so the caller reports nothing
// for it. "number" accepts integers and floats alike.
bool matches_type(const json& doc, std::string_view type, bool& known) {
    known = true;
    if (type == "object") return doc.is_object();
    if (type == "array") return doc.is_array();
    if (type == "string") return doc.is_string();
    if (type == "number") return doc.is_number();
    if (type == "boolean") return doc.is_boolean();
    if (type == "integer") {
        // An unsigned value must also fit a signed 64-bit integer: 9223372036854775807 passes, one
        // more does not. 1.0 is stored as a float and is no "integer".
        if (doc.is_number_unsigned())
            return doc.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return doc.is_number_integer();
    }
    known = false;
    return true;
}

// A limit keyword counts only as a non-negative integer.
std::optional<std::uint64_t> limit_of(const json& schema, const char* key) {
    auto it = schema.find(key);
    // is_number_integer is true for signed and unsigned storage. 5.0 and "5" leave the keyword
    // without effect.
    if (it == schema.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A schema built in code may hold 5 as signed, so the sign has to be tested before the cast.
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// Findings about the document itself carry the field name "root"; a missing required field is
// reported under its own name.
ZELKValidationError root_error(std::string message, const char* code) {
    return ZELKValidationError::make("root", std::move(message), code);
}


}  // namespace

json parse_json_or_null(std::string_view text) {
    // The depth is judged on the raw text, before the parser builds a nested value.
    if (json_depth::too_deep(text, kMaxDepth)) return nullptr;
    // The last argument turns exceptions off; a failed parse comes back as a discarded value
    // instead.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return nullptr;
    return doc;
}

ZELKSchemaValidator::ZELKSchemaValidator(std::string_view schema_text)
    : ZELKSchemaValidator(parse_json_or_null(schema_text)) {}

ZELKSchemaValidator::ZELKSchemaValidator(nlohmann::json schema) : schema_(std::move(schema)) {
    // Without an object there are no keywords to read, so pattern_ stays null and validate accepts
    // any document.
    if (!schema_.is_object()) return;
    if (auto it = schema_.find("pattern"); it != schema_.end() && it->is_string())
        pattern_ = schema_pattern::compile(it->get_ref<const std::string&>());
}

ZELKValidationResult ZELKSchemaValidator::validate_json(std::string_view data) const {
    return validate(parse_json_or_null(data));
}

ZELKValidationResult ZELKSchemaValidator::validate(const json& doc) const {
    ZELKValidationResult result = ZELKValidationResult::success();
    if (!schema_.is_object()) return result;

    // A "type" given as an array of names is not a string and is skipped.
    if (auto it = schema_.find("type"); it != schema_.end() && it->is_string()) {
        const auto& type = it->get_ref<const std::string&>();
        bool known;
        // matches_type must run first: it is what sets `known`, which is uninitialised until then.
        if (!matches_type(doc, type, known) && known)
            result.add_error(root_error("Expected " + type + ", got " + compact_json_text(doc), "TYPE_MISMATCH"));
    }

    // Applies only to objects. A key that is present with a null value satisfies the requirement.
    if (auto it = schema_.find("required"); it != schema_.end() && it->is_array() && doc.is_object()) {
        for (const auto& name : *it) {
            if (!name.is_string()) continue;
            const auto& key = name.get_ref<const std::string&>();
            if (!doc.contains(key)) result.add_error(ZELKValidationError::make(key, "Field is required", "REQUIRED"));
        }
    }

    if (doc.is_string()) {
        const auto& s = doc.get_ref<const std::string&>();
        auto min = limit_of(schema_, "minLength");
        auto max = limit_of(schema_, "maxLength");
        // The string is counted only when a limit exists; otherwise the 0 is not compared with
        // anything.
        std::size_t length = (min || max) ? text::code_points(s) : 0;
        if (min && length < *min)
            result.add_error(root_error("String must be at least " + std::to_string(*min) + " characters", "MIN_LENGTH"));
        if (max && length > *max)
            result.add_error(root_error("String must be at most " + std::to_string(*max) + " characters", "MAX_LENGTH"));

        // This is a search, not a whole-string match: the pattern "b" accepts "abc".
        if (pattern_ && !schema_pattern::search(*pattern_, s))
            result.add_error(root_error("String does not match required pattern", "PATTERN"));
    }

    if (auto it = schema_.find("enum"); it != schema_.end() && it->is_array()) {
        bool any = false;
        for (const auto& allowed : *it) {
            // json_same keeps number kinds apart, so an enum of 1 does not admit 1.0.
            if (json_same(allowed, doc)) {
                any = true;
                break;
            }
        }
        // An empty "enum" array leaves `any` false and so rejects each document.
        if (!any) result.add_error(root_error("Value must be one of the allowed values", "ENUM"));
    }
    return result;
}

}  // namespace zelk
