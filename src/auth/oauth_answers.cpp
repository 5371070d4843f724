#include "auth/oauth_answers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/json_depth.hpp"
#include "core/json_error.hpp"

namespace zelk::oauth {

namespace {

using json = nlohmann::json;

// What the mappings need of a top-level member: a string, an integer that
// fits in 64 signed bits, or anything else.
struct Member {
    enum class Kind { String, Integer, Other } kind = Kind::Other;
    std::string text;
    std::int64_t integer = 0;
};

// Walks the answer once, keeping the top-level members of an object (the
// last of repeated names) and nothing below them. Syntax is still checked
// to the end, so a truncated or trailing-garbage answer is not JSON.
class TopLevelReader final : public nlohmann::json_sax<json> {
public:
    bool is_object() const { return is_object_; }
    const Member* find(const std::string& key) const {
        auto it = members_.find(key);
        return it == members_.end() ? nullptr : &it->second;
    }
    const std::string& error() const { return error_; }

    bool null() override { return keep(Member{}); }
    bool boolean(bool) override { return keep(Member{}); }
    bool number_integer(number_integer_t v) override {
        return keep(Member{Member::Kind::Integer, {}, static_cast<std::int64_t>(v)});
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return keep(Member{});
        return keep(Member{Member::Kind::Integer, {}, static_cast<std::int64_t>(v)});
    }
    bool number_float(number_float_t, const string_t&) override { return keep(Member{}); }
    bool string(string_t& s) override { return keep(Member{Member::Kind::String, std::move(s), 0}); }
    bool binary(binary_t&) override { return keep(Member{}); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) is_object_ = true;
        return enter();
    }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = json_error_text(e);
        return false;
    }

private:
    bool keep(Member m) {
        if (depth_ == 1 && is_object_) members_.insert_or_assign(key_, std::move(m));
        return true;
    }
    // A container as a member value counts as "another type".
    bool enter() {
        if (depth_ == 1 && is_object_) members_.insert_or_assign(key_, Member{});
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool is_object_ = false;
    std::string key_;
    std::unordered_map<std::string, Member> members_;
    std::string error_;
};

Result<TopLevelReader> read_answer(std::string_view body) {
    if (auto too_deep = json_depth::too_deep(body, kMaxAnswerDepth))
        return std::unexpected(ZELKError::external("error decoding response body: " + *too_deep));
    TopLevelReader reader;
    bool ok = json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                              /*strict=*/true);
    if (!ok) {
        std::string why = reader.error().empty() ? std::string("invalid JSON") : reader.error();
        return std::unexpected(ZELKError::external("error decoding response body: " + why));
    }
    return reader;
}

std::optional<std::string> string_member(const TopLevelReader& r, const std::string& key) {
    const Member* m = r.find(key);
    if (!m || m->kind != Member::Kind::String) return std::nullopt;
    return m->text;
}

}  // namespace

Result<ZELKOAuthToken> token_from_answer(std::string_view body) {
    auto r = read_answer(body);
    if (!r) return std::unexpected(r.error());
    auto access = string_member(*r, "access_token");
    if (!access) return std::unexpected(ZELKError::external("Missing access_token"));
    ZELKOAuthToken t;
    t.access_token = std::move(*access);
    t.refresh_token = string_member(*r, "refresh_token");
    if (const Member* m = r->find("expires_in"); m && m->kind == Member::Kind::Integer) t.expires_in = m->integer;
    t.token_type = string_member(*r, "token_type").value_or("Bearer");
    t.scope = string_member(*r, "scope");
    return t;
}

Result<ZELKOAuthUserInfo> user_info_from_answer(std::string_view body, std::string_view provider) {
    auto r = read_answer(body);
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
