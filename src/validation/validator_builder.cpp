/*
 * Collects rules for one field and hands them over as a runner. The chaining forms call their
 * in-place counterparts, and those end in add_rule, so the list keeps call order and repeats: a
 * rule added twice runs twice and can report twice. Rules without parameters come from one shared
 * object per type, while those with bounds or a substring get a new object per call.
 */
#include "validation/validator_builder.hpp"

#include <memory>

#include "validation/rules.hpp"

namespace zelk {

namespace {

// Rules without parameters are the same for every builder: share one each.
template <class R>
const ZELKRuleHandle& shared_rule() {
    // Each R has its own static, made on first use; it keeps the rule alive between builders,
    // which only copy the handle.
    static const ZELKRuleHandle rule = std::make_shared<const R>();
    return rule;
}

}  // namespace

ZELKValidatorBuilder& ZELKValidatorBuilder::is_email() {
    add_email();
    return *this;
}
ZELKValidatorBuilder& ZELKValidatorBuilder::not_empty() {
    add_not_empty();
    return *this;
}
ZELKValidatorBuilder& ZELKValidatorBuilder::alphanumeric() {
    add_alphanumeric();
    return *this;
}
ZELKValidatorBuilder& ZELKValidatorBuilder::min_length(std::size_t min) {
    add_min_length(min);
    return *this;
}
ZELKValidatorBuilder& ZELKValidatorBuilder::max_length(std::size_t max) {
    add_max_length(max);
    return *this;
}

void ZELKValidatorBuilder::add_email() { add_rule(shared_rule<EmailRule>()); }
void ZELKValidatorBuilder::add_url() { add_rule(shared_rule<UrlRule>()); }
void ZELKValidatorBuilder::add_ip() { add_rule(shared_rule<IpAddressRule>()); }
void ZELKValidatorBuilder::add_uuid() { add_rule(shared_rule<UuidRule>()); }
void ZELKValidatorBuilder::add_base64() { add_rule(shared_rule<Base64Rule>()); }
void ZELKValidatorBuilder::add_numeric() { add_rule(shared_rule<NumericRule>()); }
void ZELKValidatorBuilder::add_alphanumeric() { add_rule(shared_rule<AlphanumericRule>()); }
void ZELKValidatorBuilder::add_not_empty() { add_rule(shared_rule<NotEmptyRule>()); }
void ZELKValidatorBuilder::add_min_length(std::size_t min) { add_rule(std::make_shared<const MinLengthRule>(min)); }
void ZELKValidatorBuilder::add_max_length(std::size_t max) { add_rule(std::make_shared<const MaxLengthRule>(max)); }
void ZELKValidatorBuilder::add_min_value(std::int64_t min) { add_rule(std::make_shared<const MinValueRule>(min)); }
void ZELKValidatorBuilder::add_max_value(std::int64_t max) { add_rule(std::make_shared<const MaxValueRule>(max)); }
void ZELKValidatorBuilder::add_range(std::int64_t min, std::int64_t max) {
    add_rule(std::make_shared<const RangeRule>(min, max));
}
void ZELKValidatorBuilder::add_contains(std::string substring) {
    add_rule(std::make_shared<const ContainsRule>(std::move(substring)));
}

ZELKValidationRunner ZELKValidatorBuilder::build() && {
    ZELKValidationRunner runner(std::move(field_name_), std::move(rules_), nullable_, optional_);
    // A moved-from string may still hold text, so it is cleared explicitly. The name is not kept
    // for reuse: rules added after this would build a runner with an empty field name.
    field_name_.clear();
    rules_.clear();
    nullable_ = optional_ = false;
    return runner;
}

}  // namespace zelk
