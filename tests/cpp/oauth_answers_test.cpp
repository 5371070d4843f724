/*
 * Checks how the body of a provider's answer becomes a token or a user record, without any
 * network. Each table row feeds one body to the reader and compares either the fields of the
 * result or the text of the error. Optional members of the wrong type are treated as absent, while
 * a required member of the wrong type counts as missing. Bodies that are not one complete JSON
 * document within the depth cap fail with a separate decoding error.
 */
#include "auth/oauth_answers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk::oauth {
namespace {

// Gives an empty string for a success, so it can be streamed into an assertion message whether or
// not the result holds an error.
std::string error_of(const Result<ZELKOAuthToken>& r) { return r ? std::string() : r.error().display(); }

TEST(OAuthAnswersTest, TokenMappingTable) {
    struct Row {
        std::string body;
        std::string token_type;
        std::optional<std::string> refresh;
        std::optional<std::string> scope;
        std::optional<std::int64_t> expires_in;
    };
    // Absent and empty differ: a missing token_type becomes "Bearer", but an empty one stays
    // empty, and an empty refresh_token or scope is a present, empty string. For expires_in only
    // integer literals within the signed 64-bit range count, so 3600.0, 1e3 and 2^63 leave it
    // unset while the token itself is still accepted. Negative and zero lifetimes pass through
    // unchanged.
    const Row rows[] = {
        {R"({"access_token":"a"})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","token_type":"mac","refresh_token":"r","scope":"x y","expires_in":3600})", "mac", "r",
         "x y", 3600},
        {R"({"access_token":"a","expires_in":-1})", "Bearer", {}, {}, -1},
        {R"({"access_token":"a","expires_in":0})", "Bearer", {}, {}, 0},
        {R"({"access_token":"a","expires_in":3600.0})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":3600.5})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":1e3})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":"3600"})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":9223372036854775807})", "Bearer", {}, {}, INT64_MAX},
        {R"({"access_token":"a","expires_in":-9223372036854775808})", "Bearer", {}, {}, INT64_MIN},
        {R"({"access_token":"a","expires_in":9223372036854775808})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":18446744073709551616})", "Bearer", {}, {}, {}},
        {R"({"access_token":"a","expires_in":null,"token_type":7,"refresh_token":[],"scope":{"x":1}})", "Bearer", {},
         {}, {}},
        {R"({"access_token":"a","token_type":"","refresh_token":"","scope":""})", "", "", "", {}},
        // nested members with the same names do not count; the last repeat wins
        {R"({"x":{"token_type":"inner","expires_in":5},"access_token":"old","access_token":"a"})", "Bearer", {}, {},
         {}},
        {"  {\"access_token\" : \"a\", \"extra\": [1, {\"b\": null}]}\n", "Bearer", {}, {}, {}},
    };
    for (const Row& row : rows) {
        auto t = token_from_answer(row.body);
        // Stops at the first refused body, because the checks below dereference the result.
        ASSERT_TRUE(t) << row.body << ": " << error_of(t);
        EXPECT_EQ(t->access_token, "a") << row.body;
        EXPECT_EQ(t->token_type, row.token_type) << row.body;
        EXPECT_EQ(t->refresh_token, row.refresh) << row.body;
        EXPECT_EQ(t->scope, row.scope) << row.body;
        EXPECT_EQ(t->expires_in, row.expires_in) << row.body;
    }
}

TEST(OAuthAnswersTest, TokenFailures) {
    struct Row {
        std::string body;
        std::string error_prefix;
    };
    // Given when the JSON is readable but has no string access_token at its top level. A top-level
    // array, string or null ends here too, not in the decoding error.
    const std::string missing = "External error: Missing access_token";
    // Only the start of the message is fixed; the parser's own detail follows it.
    const std::string decode = "External error: error decoding response body: ";
    // The decoding rows include an empty body, text after a complete object, a byte that is not
    // valid UTF-8, and deep nesting. The 100,000 opening brackets must come back as an error and
    // not exhaust the stack.
    const Row rows[] = {
        {"{}", missing},
        {R"({"access_token":42})", missing},
        {R"({"access_token":null})", missing},
        {R"({"x":{"access_token":"a"}})", missing},
        {R"([{"access_token":"a"}])", missing},
        {R"("access_token")", missing},
        {"null", missing},
        {"", decode},
        {"   ", decode},
        {"not json", decode},
        {R"({"access_token":"a")", decode},
        {R"({"access_token":"a"} trailing)", decode},
        {"{\"access_token\":\"\xff\"}", decode},
        {std::string(100000, '[') + std::string(100000, ']'), decode},
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", decode},
    };
    for (const Row& row : rows) {
        auto t = token_from_answer(row.body);
        // Cuts the printed body to 60 characters, since one row is 200,000 characters long.
        ASSERT_FALSE(t) << row.body.substr(0, 60);
        EXPECT_EQ(t.error().kind(), ZELKError::Kind::ExternalError);
        std::string shown = t.error().display();
        EXPECT_TRUE(shown.starts_with(row.error_prefix)) << shown;
        // The missing-token message must match exactly, whereas a decoding error must say
        // something beyond its prefix.
        if (row.error_prefix == missing) {
            EXPECT_EQ(shown, missing);
        } else {
            EXPECT_GT(shown.size(), decode.size()) << shown;
        }
    }
}

TEST(OAuthAnswersTest, NestingUpToTheCapIsRead) {
    // The outer object is itself one level, so kMaxAnswerDepth - 1 arrays inside it reach the cap
    // exactly.
    std::string deep = "{\"access_token\":\"a\",\"n\":" + std::string(kMaxAnswerDepth - 1, '[') +
                       std::string(kMaxAnswerDepth - 1, ']') + "}";
    EXPECT_TRUE(token_from_answer(deep));
    // One more array makes kMaxAnswerDepth + 1 levels, the smallest nesting that must be refused.
    std::string over = "{\"access_token\":\"a\",\"n\":" + std::string(kMaxAnswerDepth, '[') +
                       std::string(kMaxAnswerDepth, ']') + "}";
    EXPECT_FALSE(token_from_answer(over));
}

TEST(OAuthAnswersTest, UserInfoMappingTable) {
    struct Row {
        std::string body;
        std::string outcome;  // "ok" or the error display text
    };
    // The tests after the loop use rows[0] and rows[2] by position, so keep those two in place
    // when adding rows. The id is reported before the email when both are missing, as the empty
    // object shows.
    const Row rows[] = {
        {R"({"id":"u1","email":"e@x","name":"N","avatar_url":"http://a","provider":"other"})", "ok"},
        {R"({"id":"u1","email":"e@x"})", "ok"},
        {R"({"id":"u1","email":"e@x","name":5,"avatar_url":null})", "ok"},
        {R"({"id":42,"email":"e@x"})", "External error: Missing user id"},
        {R"({"id":"u1"})", "External error: Missing email"},
        {R"({"id":"u1","email":7})", "External error: Missing email"},
        {R"({})", "External error: Missing user id"},
        {R"([1,2])", "External error: Missing user id"},
    };
    for (const Row& row : rows) {
        auto u = user_info_from_answer(row.body, "prov");
        if (row.outcome == "ok") {
            ASSERT_TRUE(u) << row.body << ": " << u.error().display();
            EXPECT_EQ(u->id, "u1");
            EXPECT_EQ(u->email, "e@x");
            // The provider comes from the caller's argument; the "provider":"other" member in the
            // first row must not replace it.
            EXPECT_EQ(u->provider, "prov");
        } else {
            ASSERT_FALSE(u) << row.body;
            EXPECT_EQ(u.error().display(), row.outcome);
        }
    }
    auto full = user_info_from_answer(rows[0].body, "prov");
    EXPECT_EQ(full->name, "N");
    EXPECT_EQ(full->avatar_url, "http://a");
    // A number for name and a null for avatar_url both leave the field unset without failing the
    // record, and an empty provider argument is kept as given.
    auto partial = user_info_from_answer(rows[2].body, "");
    EXPECT_EQ(partial->name, std::nullopt);
    EXPECT_EQ(partial->avatar_url, std::nullopt);
    EXPECT_EQ(partial->provider, "");
}

}  // namespace
}  // namespace zelk::oauth
