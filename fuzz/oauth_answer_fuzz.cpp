// The OAuth token and user-information mappings against a plain reading of
// the same text as a JSON document: both must accept the same texts and the
// records must hold the top-level members that document holds (the last of
// repeated names).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/oauth_answers.hpp"
#include "core/json_depth.hpp"
#include "fuzz_check.hpp"

namespace {

using json = nlohmann::json;

// A member of another type counts as absent, so {"scope": 5} and {"scope": null} both give
// nothing, just like a document with no scope.
std::optional<std::string> string_at(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_at(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    // The unsigned test has to come first because is_number_integer is also true for unsigned
    // values. Without the range check, 9223372036854775808 would turn into a negative number; here
    // it gives nothing, as does a fraction such as 1.5.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto token = zelk::oauth::token_from_answer(body);
    auto user = zelk::oauth::user_info_from_answer(body, "provider-x");

    // Stays empty for two reasons, nesting beyond kMaxAnswerDepth or text that is not JSON. The
    // depth is tested before the parse, so the reader never runs on a body that is too deep.
    std::optional<json> doc;
    if (!zelk::json_depth::too_deep(body, zelk::oauth::kMaxAnswerDepth)) {
        json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) doc = std::move(parsed);
    }
    // Both mappings must refuse such a body, and with identical error text, so the failure does
    // not depend on which record was asked for.
    if (!doc) {
        FUZZ_CHECK(!token && !user);
        FUZZ_CHECK(token.error().display().find("error decoding response body: ") != std::string::npos);
        FUZZ_CHECK(token.error().display() == user.error().display());
        return 0;
    }

    // A valid document that is not an object, such as [1], also gets this far. It has no members,
    // so it must fail for the missing token and not as a decoding error.
    auto access = string_at(*doc, "access_token");
    FUZZ_CHECK(token.has_value() == access.has_value());
    if (token) {
        FUZZ_CHECK(token->access_token == *access);
        // Only this member has a fallback: a token_type that is absent or not a string reads as
        // "Bearer", while the other optional ones stay empty.
        FUZZ_CHECK(token->token_type == string_at(*doc, "token_type").value_or("Bearer"));
        FUZZ_CHECK(token->refresh_token == string_at(*doc, "refresh_token"));
        FUZZ_CHECK(token->scope == string_at(*doc, "scope"));
        FUZZ_CHECK(token->expires_in == integer_at(*doc, "expires_in"));
    } else {
        FUZZ_CHECK(token.error().display().find("Missing access_token") != std::string::npos);
    }

    auto id = string_at(*doc, "id");
    auto email = string_at(*doc, "email");
    FUZZ_CHECK(user.has_value() == (id && email));
    if (user) {
        FUZZ_CHECK(user->id == *id);
        FUZZ_CHECK(user->email == *email);
        FUZZ_CHECK(user->name == string_at(*doc, "name"));
        FUZZ_CHECK(user->avatar_url == string_at(*doc, "avatar_url"));
        // The provider comes from the caller's argument, even if the body has a member of that
        // name.
        FUZZ_CHECK(user->provider == "provider-x");
    } else {
        // The id is judged first: {} must report the user id, and the email is named only when a
        // string id is present.
        FUZZ_CHECK(user.error().display().find(id ? "Missing email" : "Missing user id") != std::string::npos);
    }
    return 0;
}
