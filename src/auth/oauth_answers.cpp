/*
 * Turns the JSON body of a provider's answer into a token or user record. Both public functions
 * first have read_answer parse the body, keeping only the members they name, then pick each field
 * by name and kind. A required member that is absent or of the wrong kind ends in an error, while
 * an optional one is left empty or gets a default.
 */
#include "auth/oauth_answers.hpp"

#include "auth/json_members.hpp"

namespace zelk::oauth {

namespace {

using auth_json::Member;

// The members each answer is read for; the others are passed over.
constexpr std::string_view kTokenNames[] = {"access_token", "refresh_token", "expires_in", "token_type", "scope"};
constexpr std::string_view kUserInfoNames[] = {"id", "email", "name", "avatar_url"};

// A member looked up later must also be in `names`, or it would look absent in every answer.
Result<auth_json::Members> read_answer(std::string_view body, std::span<const std::string_view> names) {
    auto members = auth_json::read_members(body, {.max_depth = kMaxAnswerDepth, .only = names});
    if (!members)
        return std::unexpected(ZELKError::external("error decoding response body: " + members.error().text));
    return std::move(*members);
}

// A member of another kind counts as absent, so a numeric "id" such as 42 ends in "Missing user
// id". An empty string is still a string and passes.
std::optional<std::string> string_member(const auth_json::Members& r, const std::string& key) {
    const Member* m = r.find(key);
    if (!m || m->kind != Member::Kind::String) return std::nullopt;
    return m->text;
}

}  // namespace

Result<ZELKOAuthToken> token_from_answer(std::string_view body) {
    auto r = read_answer(body, kTokenNames);
    if (!r) return std::unexpected(r.error());
    auto access = string_member(*r, "access_token");
    if (!access) return std::unexpected(ZELKError::external("Missing access_token"));
    ZELKOAuthToken t;
    t.access_token = std::move(*access);
    t.refresh_token = string_member(*r, "refresh_token");
    // Taken only when it is a JSON integer: 3600 is stored, while "3600" in quotes leaves the
    // field empty without failing the answer.
    if (const Member* m = r->find("expires_in"); m && m->kind == Member::Kind::Integer) t.expires_in = m->integer;
    t.token_type = string_member(*r, "token_type").value_or("Bearer");
    t.scope = string_member(*r, "scope");
    return t;
}

Result<ZELKOAuthUserInfo> user_info_from_answer(std::string_view body, std::string_view provider) {
    auto r = read_answer(body, kUserInfoNames);
    if (!r) return std::unexpected(r.error());
    auto id = string_member(*r, "id");
    if (!id) return std::unexpected(ZELKError::external("Missing user id"));
    auto email = string_member(*r, "email");
    if (!email) return std::unexpected(ZELKError::external("Missing email"));
    ZELKOAuthUserInfo u;
    u.id = std::move(*id);
    u.email = std::move(*email);
    u.name = string_member(*r, "name");
    u.avatar_url = string_member(*r, "avatar_url");
    u.provider = std::string(provider);
    return u;
}

}  // namespace zelk::oauth
