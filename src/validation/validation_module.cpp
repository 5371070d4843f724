/*
 * Checks single values against preset rule lists by handing each to a runner made with the
 * builder. Runners with fixed field names live in function-local statics, built on first use and
 * shared by later calls, while the two checks that take the field name from the caller build a
 * runner per call. The outcome comes straight from validate_value, so one value can collect
 * several errors.
 */
#include "validation/validation_module.hpp"

#include <string>

#include "validation/validator_builder.hpp"

namespace zelk {

namespace {

// The fixed runners are built once; running only reads them.
const ZELKValidationRunner& email_runner() {
    // The chain yields an lvalue reference and build() needs an rvalue, hence the std::move.
    static const ZELKValidationRunner r = std::move(ZELKValidatorBuilder("email").is_email().max_length(255)).build();
    return r;
}

const ZELKValidationRunner& username_runner() {
    static const ZELKValidationRunner r =
        std::move(ZELKValidatorBuilder("username").not_empty().min_length(3).max_length(32).alphanumeric()).build();
    return r;
}

const ZELKValidationRunner& password_runner() {
    static const ZELKValidationRunner r = std::move(ZELKValidatorBuilder("password").not_empty().min_length(8)).build();
    return r;
}

template <void (ZELKValidatorBuilder::*Add)()>
const ZELKValidationRunner& single_rule_runner(const char* field) {
    // One static exists per Add, not per field: the name given in the first call stays, so each
    // Add must keep to one field name.
    static const ZELKValidationRunner r = [field] {
        ZELKValidatorBuilder b(field);
        (b.*Add)();
        return std::move(b).build();
    }();
    return r;
}

}  // namespace

ZELKValidationResult ZELKValidationModule::validate_email(std::string_view value) {
    return email_runner().validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_username(std::string_view value) {
    return username_runner().validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_password(std::string_view value) {
    return password_runner().validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_url(std::string_view value) {
    return single_rule_runner<&ZELKValidatorBuilder::add_url>("url").validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_ip(std::string_view value) {
    return single_rule_runner<&ZELKValidatorBuilder::add_ip>("ip").validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_not_empty(std::string_view field_name, std::string_view value) {
    // Braces, since parentheses here would declare a function.
    ZELKValidatorBuilder b{std::string(field_name)};
    b.add_not_empty();
    return std::move(b).build().validate_value(value);
}

ZELKValidationResult ZELKValidationModule::validate_length(std::string_view field_name, std::string_view value,
                                                           std::size_t min, std::size_t max) {
    ZELKValidatorBuilder b{std::string(field_name)};
    b.min_length(min).max_length(max);
    return std::move(b).build().validate_value(value);
}

}  // namespace zelk
