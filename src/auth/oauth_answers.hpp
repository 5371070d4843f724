// Reading a provider's JSON answers into the OAuth records. Only the members
// at the top level of an object are kept; an answer nested deeper than the
// cap is refused before it is read.
#pragma once

#include <cstddef>
#include <string_view>

#include "auth/oauth_records.hpp"
#include "core/error.hpp"

namespace zelk::oauth {

// Answers nested deeper than this are refused as undecodable.
inline constexpr std::size_t kMaxAnswerDepth = 128;

// A token answer. ExternalError "error decoding response body: ..." for a
// text that is not JSON, "Missing access_token" when the top level holds no
// string "access_token" (an array or a scalar included).
Result<ZELKOAuthToken> token_from_answer(std::string_view body);

// A user-information answer; "Missing user id" / "Missing email" as for the
// token. `provider` becomes the record's provider.
Result<ZELKOAuthUserInfo> user_info_from_answer(std::string_view body, std::string_view provider);

}  // namespace zelk::oauth
