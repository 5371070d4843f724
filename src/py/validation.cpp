// Python classes of the validation area: results and their parts, the field
// builder and runner, the ready-made checks and the JSON schema validator.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/frame.hpp"
#include "py/tree.hpp"
#include "validation/schema_validator.hpp"
#include "validation/validation_module.hpp"
#include "validation/validation_result.hpp"
#include "validation/validator_builder.hpp"

namespace zelk::py {

// Placeholders of the validation submodule: classes without members.
struct ZELKSanitizer {};
struct ZELKSanitizationConfig {};

}  // namespace zelk::py

// The registrations use fully qualified names at global scope, so the namespace is closed before
// them and reopened after. The placeholder structs have to be defined above this point to be named
// here. ZELKValidationSeverity is not listed; its class is built by EnumBuilder instead.
ZELK_PY_CLASS(zelk::ZELKValidationError);
ZELK_PY_CLASS(zelk::ZELKValidationResult);
ZELK_PY_CLASS(zelk::ZELKValidatorBuilder);
ZELK_PY_CLASS(zelk::ZELKValidationRunner);
ZELK_PY_CLASS(zelk::ZELKValidationModule);
ZELK_PY_CLASS(zelk::ZELKSchemaValidator);
ZELK_PY_CLASS(zelk::py::ZELKSanitizer);
ZELK_PY_CLASS(zelk::py::ZELKSanitizationConfig);

namespace zelk::py {

namespace {

// --- ZELKValidationResult

// False asks for a failed result; it gets one, even without errors.
ZELKValidationResult make_result(bool is_valid) {
    // A failed result needs its own factory, because an empty error list counts as valid:
    // ZELKValidationResult(False) is failed and has no errors, while failure([]) is valid.
    return is_valid ? ZELKValidationResult::success() : ZELKValidationResult::marked_invalid();
}
ZELKValidationResult result_success() { return ZELKValidationResult::success(); }
// The severities decide the outcome, not the length of the list, so a list holding just a Warning
// still gives a valid result.
ZELKValidationResult result_failure(std::vector<ZELKValidationError>& errors) {
    return ZELKValidationResult::invalid(errors);
}
std::string result_text(const ZELKValidationResult& r) { return r.text(); }

// --- ZELKValidatorBuilder

ZELKValidatorBuilder make_builder(std::string& field_name) { return ZELKValidatorBuilder(std::move(field_name)); }

template <void (ZELKValidatorBuilder::*Add)()>
void add_plain(ZELKValidatorBuilder& b) {
    (b.*Add)();
}
void add_min_length(ZELKValidatorBuilder& b, std::size_t min) { b.add_min_length(min); }
void add_max_length(ZELKValidatorBuilder& b, std::size_t max) { b.add_max_length(max); }
// Value bounds are signed 64-bit integers, unlike the length limits above, which are std::size_t
// and cannot be negative.
void add_min_value(ZELKValidatorBuilder& b, std::int64_t min) { b.add_min_value(min); }
void add_max_value(ZELKValidatorBuilder& b, std::int64_t max) { b.add_max_value(max); }
// Both bounds are handed on without being compared. add_range(10, 5) is therefore accepted,
// although no integer is both at least 10 and at most 5.
void add_range(ZELKValidatorBuilder& b, std::int64_t min, std::int64_t max) { b.add_range(min, max); }
// The parameter is a non-const reference to the converted argument, a C++ string separate from the
// Python str, so moving out of it leaves the caller's object unchanged.
void add_contains(ZELKValidatorBuilder& b, std::string& substring) { b.add_contains(std::move(substring)); }
void set_nullable(ZELKValidatorBuilder& b, bool nullable) { b.set_nullable(nullable); }
void set_optional(ZELKValidatorBuilder& b, bool optional) { b.set_optional(optional); }

// --- ZELKValidationRunner

ZELKValidationRunner make_runner(std::string& field_name) { return ZELKValidationRunner(std::move(field_name)); }
// The view owns no characters, so nothing that outlives the call may keep it.
ZELKValidationResult runner_validate(const ZELKValidationRunner& r, std::string_view value) {
    return r.validate_value(value);
}
// Ends in validate_value like runner_validate, but its parameter can also be absent. None arrives
// as an empty optional, whereas "" arrives as a present view of length 0, so a missing value and
// an empty one stay distinct.
ZELKValidationResult runner_validate_optional(const ZELKValidationRunner& r, std::optional<std::string_view> value) {
    return r.validate_value(value);
}

// --- ZELKSchemaValidator

ZELKSchemaValidator make_schema_validator(std::string_view schema) { return ZELKSchemaValidator(schema); }
ZELKValidationResult schema_validate_json(const ZELKSchemaValidator& v, std::string_view data) {
    return v.validate_json(data);
}

// Writes one link of the builder chain, hence the leading dot and no semicolon. For add_email the
// name becomes the Python method name, the member pointer given to add_plain and the head of the
// docstring, which then reads "Appends the e-mail rule." The text must be a string literal, since
// it is joined to its neighbours by literal concatenation. CPython takes the part before the "--"
// line as the method's text signature.
#define ZELK_ADD_PLAIN(name, text)                                                                  \
    .method<#name, &add_plain<&ZELKValidatorBuilder::name>>(#name "($self)\n--\n\nAppends the " text \
                                                                   " rule.")

PyTypeObject* error_class() {
    return ClassBuilder<ZELKValidationError>("ZELKValidationError")
                  .doc("One finding of a validation run.")
                  .create();
}

// The strings after a function pointer are the Python parameter names, in the order of the C++
// parameters. Calling the class goes through make_result; success and failure are static and need
// no instance.
PyTypeObject* result_class() {
    return ClassBuilder<ZELKValidationResult>("ZELKValidationResult")
                   .doc("ZELKValidationResult(is_valid)\n--\n\n"
                        "The outcome of a validation run. False gives a failed result without errors.")
                   .init<&make_result, "is_valid">()
                   .static_method<"success", &result_success>("success()\n--\n\nA valid result.")
                   .static_method<"failure", &result_failure, "errors">(
                       "failure(errors)\n--\n\nA result made of copies of the given errors; valid when "
                       "none has severity Error.")
                   .str<&result_text>()
                   .create();
}

// The order of the values is not a ranking: Critical comes after Info. Code that compares
// severities must not rely on position in this list.
PyTypeObject* severity_class() {
    EnumBuilder<ZELKValidationSeverity> severity("ZELKValidationSeverity",
                                                 {{ZELKValidationSeverity::Error, "Error"},
                                                  {ZELKValidationSeverity::Warning, "Warning"},
                                                  {ZELKValidationSeverity::Info, "Info"},
                                                  {ZELKValidationSeverity::Critical, "Critical"}});
    // The docstring goes through the class builder inside the enum builder, and has to be set
    // before create() makes the class object.
    severity.cls().doc("How much a validation finding matters.");
    return severity.create();
}

// Rules without arguments come from the macro, so their Python names cannot drift from the C++
// ones. Rules with an argument are written out, because each needs a parameter name and a wrapper
// of its own type.
PyTypeObject* builder_class() {
    return
        ClassBuilder<ZELKValidatorBuilder>("ZELKValidatorBuilder")
            .doc("ZELKValidatorBuilder(field_name)\n--\n\nCollects the rules of one field.")
            .init<&make_builder, "field_name">()
            // clang-format off
            ZELK_ADD_PLAIN(add_email, "e-mail")
            ZELK_ADD_PLAIN(add_url, "URL")
            ZELK_ADD_PLAIN(add_ip, "IPv4 address")
            ZELK_ADD_PLAIN(add_uuid, "UUID")
            ZELK_ADD_PLAIN(add_base64, "Base64")
            ZELK_ADD_PLAIN(add_numeric, "number")
            ZELK_ADD_PLAIN(add_alphanumeric, "letters-and-digits")
            ZELK_ADD_PLAIN(add_not_empty, "not-empty")
            // clang-format on
            .method<"add_min_length", &add_min_length, "min">(
                "add_min_length($self, min)\n--\n\nAppends a minimum length in characters.")
            .method<"add_max_length", &add_max_length, "max">(
                "add_max_length($self, max)\n--\n\nAppends a maximum length in characters.")
            .method<"add_min_value", &add_min_value, "min">(
                "add_min_value($self, min)\n--\n\nAppends a lower bound for integer values.")
            .method<"add_max_value", &add_max_value, "max">(
                "add_max_value($self, max)\n--\n\nAppends an upper bound for integer values.")
            .method<"add_range", &add_range, "min", "max">(
                "add_range($self, min, max)\n--\n\nAppends bounds for integer values (min > max is not "
                "refused).")
            .method<"add_contains", &add_contains, "substring">(
                "add_contains($self, substring)\n--\n\nAppends a required substring (case-sensitive).")
            .method<"set_nullable", &set_nullable, "nullable">(
                "set_nullable($self, nullable)\n--\n\nWhether a missing value is accepted.")
            .method<"set_optional", &set_optional, "optional">(
                "set_optional($self, optional)\n--\n\nWhether a missing value is accepted.")
            .create();
}

// Presence is split over two methods rather than tested in one: validate declares a plain string
// parameter, and validate_optional is the one whose parameter type has room for None.
PyTypeObject* runner_class() {
    return ClassBuilder<ZELKValidationRunner>("ZELKValidationRunner")
                   .doc("ZELKValidationRunner(field_name)\n--\n\nRuns a field's rules over values.")
                   .init<&make_runner, "field_name">()
                   .method<"validate", &runner_validate, "value">(
                       "validate($self, value)\n--\n\nRuns every rule on the value.")
                   .method<"validate_optional", &runner_validate_optional, "value">(
                       "validate_optional($self, value)\n--\n\nLike validate; None is a missing value.")
                   .create();
}

// The builder gets nothing but a name, as the C++ struct has nothing to expose. The class exists
// so that it can be filed and found by name.
PyTypeObject* sanitizer_class() {
    return ClassBuilder<ZELKSanitizer>("ZELKSanitizer").create();
}

PyTypeObject* sanitization_config_class() {
    return ClassBuilder<ZELKSanitizationConfig>("ZELKSanitizationConfig").create();
}

// By the contract in the docstring, text that does not parse raises nothing, neither in the
// constructor nor in validate_json. A schema text of "{" gives a validator that accepts every
// document, so a caller who must notice a broken schema has to parse it beforehand.
PyTypeObject* schema_class() {
    return
        ClassBuilder<ZELKSchemaValidator>("ZELKSchemaValidator")
            .doc("ZELKSchemaValidator(schema)\n--\n\n"
                 "Checks JSON documents against the top-level \"type\", \"required\", \"minLength\",\n"
                 "\"maxLength\", \"pattern\" and \"enum\" of a JSON schema text. A schema text that does\n"
                 "not parse gives a validator that accepts every document; a document text that does\n"
                 "not parse is validated as null.")
            .init<&make_schema_validator, "schema">()
            .method<"validate_json", &schema_validate_json, "data">(
                "validate_json($self, data)\n--\n\nValidates one JSON document text.")
            .create();
}

// The checks are static functions of the C++ class, so they are bound directly, without wrappers.
// The five checks of a particular field take just the value; validate_not_empty and
// validate_length are general and take the field name first. The names must follow the C++
// parameter order: swapping "min" and "max" here would silently swap the bounds for keyword
// callers.
PyTypeObject* module_class() {
    return
        ClassBuilder<ZELKValidationModule>("ZELKValidationModule")
            .doc("Ready-made checks of common fields.")
            .static_method<"validate_email", &ZELKValidationModule::validate_email, "value">(
                "validate_email(value)\n--\n\nAn e-mail address of at most 255 characters.")
            .static_method<"validate_username", &ZELKValidationModule::validate_username, "value">(
                "validate_username(value)\n--\n\nNot empty, 3 to 32 characters, letters and digits only.")
            .static_method<"validate_password", &ZELKValidationModule::validate_password, "value">(
                "validate_password(value)\n--\n\nNot empty, at least 8 characters.")
            .static_method<"validate_url", &ZELKValidationModule::validate_url, "value">(
                "validate_url(value)\n--\n\nAn absolute URL.")
            .static_method<"validate_ip", &ZELKValidationModule::validate_ip, "value">(
                "validate_ip(value)\n--\n\nAn IPv4 address in dotted decimal.")
            .static_method<"validate_not_empty", &ZELKValidationModule::validate_not_empty, "field_name",
                           "value">(
                "validate_not_empty(field_name, value)\n--\n\nSomething besides white space.")
            .static_method<"validate_length", &ZELKValidationModule::validate_length, "field_name", "value",
                           "min", "max">(
                "validate_length(field_name, value, min, max)\n--\n\nA length in characters within bounds.")
            .create();
}

#undef ZELK_ADD_PLAIN

}  // namespace

// The area's entry point, run as a Binder. It gives false with a Python exception set as soon as
// add_classes fails.
bool bind_validation(ClassRegistry& registry) {
    // The registry's map is keyed by string_view, which does not own its text. The names are
    // string literals, so those keys stay valid for the whole process.
    static const ClassMaker kMakers[] = {
        {"ZELKValidationError", &error_class},
        {"ZELKValidationResult", &result_class},
        {"ZELKValidationSeverity", &severity_class},
        {"ZELKValidatorBuilder", &builder_class},
        {"ZELKValidationRunner", &runner_class},
        {"ZELKSanitizer", &sanitizer_class},
        {"ZELKSanitizationConfig", &sanitization_config_class},
        {"ZELKSchemaValidator", &schema_class},
        {"ZELKValidationModule", &module_class},
    };
    // Static, so that classes already made survive a failed import. std::size ties the slot count
    // to the table, and the slots start out null. If the fifth maker fails, slots 0 to 3 stay
    // filled and a retry goes on from slot 4.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
