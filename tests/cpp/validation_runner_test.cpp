/*
 * Checks validation from the result value outwards: how errors are sorted into a result and
 * worded, how a builder hands its rules to a runner, and which errors the module's ready-made
 * checks report for chosen inputs. Most checks compare either the full result text or the list of
 * error codes, so both the set of errors and their order are fixed. The last test calls the module
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "validation/validation_module.hpp"
#include "validation/validator_builder.hpp"

namespace zelk {
namespace {

// Reads only errors(), so warnings never show up in the list. Order is kept, which makes a
// comparison with a literal vector a check on rule order too.
std::vector<std::string> codes(const ZELKValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.errors()) out.push_back(e.code);
    return out;
}

TEST(ValidationResult, InvalidSortsBySeverityAndText) {
    auto warn = ZELKValidationError::make("w", "careful", "W");
    warn.severity = ZELKValidationSeverity::Warning;
    auto info = ZELKValidationError::make("i", "note", "I");
    info.severity = ZELKValidationSeverity::Info;
    auto crit = ZELKValidationError::make("c", "boom", "C");
    crit.severity = ZELKValidationSeverity::Critical;

    // None of these three severities makes the result invalid. Only the Warning is counted in
    // warnings(); the Info and Critical entries appear in neither list.
    auto only_warnings = ZELKValidationResult::invalid({warn, info, crit});
    EXPECT_TRUE(only_warnings.is_valid());
    EXPECT_EQ(only_warnings.warnings().size(), 1u);
    EXPECT_TRUE(only_warnings.errors().empty());
    EXPECT_EQ(only_warnings.text(), "Validation passed");

    // The warning sits between two errors, yet the text counts 2 and joins a and b in the order
    // given.
    auto mixed = ZELKValidationResult::invalid(
        {ZELKValidationError::make("a", "one", "X"), warn, ZELKValidationError::make("b", "two", "Y")});
    EXPECT_FALSE(mixed.is_valid());
    EXPECT_EQ(mixed.text(), "Validation failed with 2 error(s): a: one, b: two");

    // add_error sorts by severity as well: the warning leaves the result valid, and the later
    // error, with the severity that make() sets, turns it invalid.
    auto added = ZELKValidationResult::success();
    added.add_error(warn);
    EXPECT_TRUE(added.is_valid());
    added.add_error(ZELKValidationError::make("f", "m", "C"));
    EXPECT_FALSE(added.is_valid());
    EXPECT_EQ(added.text(), "Validation failed with 1 error(s): f: m");

    // Validity is not derived from the error count alone: marked_invalid() fails with zero errors
    // and leaves nothing after the colon, while an empty list given to invalid() passes.
    EXPECT_EQ(ZELKValidationResult::marked_invalid().text(), "Validation failed with 0 error(s): ");
    EXPECT_EQ(ZELKValidationResult::invalid({}).text(), "Validation passed");
}

TEST(ValidationRunner, MissingValueAndFlags) {
    ZELKValidationRunner plain("age");
    auto r = plain.validate_value(std::nullopt);
    ASSERT_EQ(r.errors().size(), 1u);
    EXPECT_EQ(r.errors()[0].field, "age");
    EXPECT_EQ(r.errors()[0].message, "Value is required");
    EXPECT_EQ(r.errors()[0].code, "REQUIRED");

    // Either flag is enough by itself. The not-empty rule is present in both rounds, yet a missing
    // value that is allowed brings no error from it.
    for (auto [nullable, optional] : {std::pair{true, false}, std::pair{false, true}}) {
        ZELKValidatorBuilder b("age");
        b.add_not_empty();
        b.set_nullable(nullable);
        b.set_optional(optional);
        EXPECT_EQ(std::move(b).build().validate_value(std::nullopt).text(), "Validation passed");
    }
}

TEST(ValidationRunner, BuildMovesFieldsAndRunsEveryRuleInOrder) {
    ZELKValidatorBuilder b("code");
    b.add_numeric();
    b.add_range(1, 10);
    b.add_contains("7");
    b.set_optional(true);
    auto runner = std::move(b).build();
    // std::move is only a cast, so this reads the builder after build() has emptied its rule list;
    // a builder is therefore good for one runner.
    EXPECT_TRUE(b.rules().empty());
    EXPECT_EQ(runner.field_name(), "code");
    EXPECT_EQ(runner.rules().size(), 3u);
    EXPECT_TRUE(runner.optional());
    EXPECT_FALSE(runner.nullable());

    // "x" breaks the first and third rules, which shows that a failure does not stop the run. The
    // range rule between them reports nothing for text that is not a number.
    auto r = runner.validate_value("x");
    EXPECT_EQ(codes(r), (std::vector<std::string>{"NUMERIC", "CONTAINS"}));
    for (const auto& e : r.errors()) EXPECT_EQ(e.field, "code");
    EXPECT_TRUE(runner.validate_value("7").is_valid());
}

TEST(ValidationModule, FixedRuleLists) {
    using M = ZELKValidationModule;
    EXPECT_EQ(M::validate_username("a!").text(),
              "Validation failed with 2 error(s): username: Value must be at least 3 characters, "
              "username: Value must contain only alphanumeric characters");
    EXPECT_EQ(codes(M::validate_username("")), (std::vector<std::string>{"NOT_EMPTY", "MIN_LENGTH", "ALPHANUMERIC"}));
    EXPECT_EQ(codes(M::validate_username(std::string(33, 'a'))), (std::vector<std::string>{"MAX_LENGTH"}));
    // Eight blanks count as empty, and no length error comes with that.
    EXPECT_EQ(codes(M::validate_password("        ")), (std::vector<std::string>{"NOT_EMPTY"}));
    // Length is counted in characters, not bytes: the two-byte é makes this text 6 bytes but 5
    // characters, so limits of 5 and 5 both hold.
    EXPECT_TRUE(M::validate_length("f", "h\xc3\xa9llo", 5, 5).is_valid());

    // 244 letters plus the 12 characters of "@example.com" give 256. The address is otherwise well
    // formed, so the length error stands alone.
    std::string long_email = std::string(244, 'a') + "@example.com";
    ASSERT_EQ(long_email.size(), 256u);
    auto r = M::validate_email(long_email);
    EXPECT_EQ(codes(r), (std::vector<std::string>{"MAX_LENGTH"}));
    EXPECT_EQ(r.errors()[0].field, "email");

    EXPECT_EQ(M::validate_url("nope").errors()[0].field, "url");
    EXPECT_EQ(M::validate_ip("300.1.1.1").errors()[0].code, "IP_ADDRESS_RANGE");
    EXPECT_EQ(M::validate_not_empty("title", " ").text(), "Validation failed with 1 error(s): title: Value cannot be empty");
}

TEST(ValidationModule, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!ZELKValidationModule::validate_email("user@example.com").is_valid()) ++failures;
                if (ZELKValidationModule::validate_ip("1.2.3.4").errors().size() != 0) ++failures;
            }
        });
    }
    // The threads use the counter by reference, so they must all be joined before it is read or
    // goes out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zelk
