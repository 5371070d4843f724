/*
 * Checks how ZELKJWTManager writes and reads HS256 tokens, mostly against tokens built here from
 * raw text. b64url and forge encode and sign a header and payload directly with OpenSSL, so a
 * malformed payload can still carry a correct signature and get as far as the check that must
 * refuse it. claims supplies the usual payload, and decode_error turns a validation into one
 * string that the tables can compare. Each test keeps a FakeClock set to kNow alive for its whole
 * body, because the times in claims are worked out from the same constant.
 */
#include "auth/jwt_manager.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/clock.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Seconds since the Unix epoch. Forged claims and the fake clocks both start from it, so an offset
// such as kNow - 61 is an exact age and not an approximate one.
constexpr std::int64_t kNow = 1'700'000'000;

std::string b64url(std::string_view s) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // hence the extra 1. One input byte needs 1 * 4 + 1 = 5 bytes of room.
    std::string out((s.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    // The returned length leaves out the NUL, so this drops it. It must go before the padding
    // loop, which looks at the last character and would otherwise stop at the NUL.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Maps the standard alphabet to the URL one that JWT uses: '+' becomes '-' and '/' becomes
    // '_'.
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// A token over any header and payload text, signed with `secret` (HS256 or HS512).
std::string forge(std::string_view header, std::string_view payload, std::string_view secret = "k",
                  const EVP_MD* md = EVP_sha256()) {
    // The MAC covers the encoded text with its dot, not the raw JSON, so a token matches the
    // manager's only if the JSON agrees byte for byte, member order included.
    std::string message = b64url(header) + "." + b64url(payload);
    // 64 bytes is the size of an HMAC-SHA512 result, the longest used here; with SHA-256 only the
    // first 32 are filled, and len says how many to encode.
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &len);
    return message + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Member order matters: "typ" before "alg" is what the manager writes, and the round-trip test
// compares whole tokens.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// `extra` goes in just before the closing brace, so it must start with a comma, as in
// `,"aud":"x"`. The default expiry of kNow + 3600 is what a manager created with 3600 writes at
// kNow.
std::string claims(std::string_view extra = "", std::int64_t exp = kNow + 3600) {
    return R"({"sub":"u1","exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(kNow) +
           R"(,"roles":["admin"],"permissions":[])" + std::string(extra) + "}";
}

// Gives "valid" or the full error text, so that success and failure can share one column of a
// table.
std::string decode_error(const ZELKJWTManager& m, std::string_view token) {
    auto r = m.validate_token(token);
    return r ? std::string("valid") : r.error().display();
}

TEST(JwtManagerTest, ExampleBytesAndRoundTrip) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    auto token = m.generate_token("u1", {"admin"}, {});
    ASSERT_TRUE(token);
    // Equal text proves header, member order, number format and signature all at once, since a
    // difference in any of them would change the token.
    EXPECT_EQ(*token, forge(kHeader, claims()));
    EXPECT_TRUE(token->starts_with("eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."));
    auto c = m.validate_token(*token);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->sub, "u1");
    EXPECT_EQ(c->exp, static_cast<std::uint64_t>(kNow + 3600));
    EXPECT_EQ(c->iat, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(c->roles, std::vector<std::string>{"admin"});
    EXPECT_TRUE(c->permissions.empty());

    // Escapes as JSON requires; order and duplicates kept.
    auto odd = m.generate_token("q\"b\\\n\x01\xc3\xa9", {"b", "a", "b"}, {"\t"});
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, forge(kHeader, "{\"sub\":\"q\\\"b\\\\\\n\\u0001\xc3\xa9\",\"exp\":" + std::to_string(kNow + 3600) +
                                       ",\"iat\":" + std::to_string(kNow) +
                                       ",\"roles\":[\"b\",\"a\",\"b\"],\"permissions\":[\"\\t\"]}"));
    EXPECT_EQ(m.validate_token(*odd)->sub, "q\"b\\\n\x01\xc3\xa9");

    // A lone 0xff byte is not valid UTF-8 and so has no JSON string form; the failure has to come
    // back as an error value instead of a token.
    auto bad = m.generate_token("\xff", {}, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("JWT encoding failed: ")) << bad.error().display();

    // An empty secret is accepted as a key, and a lifetime of 0 gives exp equal to now, which
    // still validates because of the 60 second leeway. The token signed with "k" fails under this
    // key.
    auto empty = ZELKJWTManager::create("", 0);
    EXPECT_TRUE(empty.validate_token(*empty.generate_token("u", {}, {})));
    EXPECT_EQ(decode_error(empty, *token), "JWT decoding failed: InvalidSignature");
}

TEST(JwtManagerTest, MalformedTokensFailInCheckOrder) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    std::string good = forge(kHeader, claims());
    // The third part of a well-formed token, reused behind broken headers. It does not match them,
    // so getting a Base64 error shows that the header is decoded before the signature is compared.
    std::string sig = good.substr(good.rfind('.') + 1);
    struct Row {
        std::string token;
        std::string error;  // after "JWT decoding failed: "; a trailing "*" matches a prefix
    };
    // Rows follow the order of the checks: shape, header Base64, header JSON, algorithm,
    // signature, claims JSON, expiry, audience. The token is split from the right, so "x." + good
    // leaves a dot (byte 46) at offset 1 of the header. "QR" holds 12 bits, of which the last 4
    // must be zero, and R (byte 82) leaves 0001. The last row is both 61 seconds past expiry and
    // carries an audience, and expiry wins. A repeated "jti" passes while a repeated "sub" does
    // not.
    const Row rows[] = {
        {"", "InvalidToken"},
        {"abc", "InvalidToken"},
        {"a.b", "InvalidToken"},
        {"x." + good, "Base64 error: Invalid byte 46, offset 1."},
        {"eyJ=.e30." + sig, "Base64 error: Invalid padding"},
        {"e yJ.e30." + sig, "Base64 error: Invalid byte 32, offset 1."},
        {"QR." + good.substr(good.find('.') + 1), "Base64 error: Invalid last symbol 82, offset 1."},
        {"eyJhb." + good.substr(good.find('.') + 1), "Base64 error: Encoded text cannot have a 6-bit remainder."},
        {forge("[1]", claims()), "JSON error: invalid type: sequence, expected struct Header"},
        {forge("{}", claims()), "JSON error: missing field `alg`"},
        {forge(R"({"alg":5})", claims()), "JSON error: invalid type: integer `5`, expected a string"},
        {forge(R"({"alg":"HS256","alg":"HS256"})", claims()), "JSON error: duplicate field `alg`"},
        {forge("{\"alg\":\"HS256\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}", claims()),
         "JSON error: recursion limit exceeded*"},
        {forge("{\"alg", claims()), "JSON error: *"},
        {forge(R"({"alg":"none"})", claims()), "InvalidAlgorithm"},
        {forge(R"({"alg":"hs256"})", claims()), "InvalidAlgorithm"},
        {forge(R"({"alg":"HS512"})", claims(), "k", EVP_sha512()), "InvalidAlgorithm"},
        {forge(kHeader, claims(), "other"), "InvalidSignature"},
        {good + "A", "InvalidSignature"},
        {good.substr(0, good.size() - 1), "InvalidSignature"},
        {forge(kHeader, R"({"sub":"u1","exp":1,"iat":1,"roles":[]})"), "JSON error: missing field `permissions`"},
        {forge(kHeader, R"({"sub":"u1","exp":1,"iat":1,"permissions":[]})"), "JSON error: missing field `roles`"},
        {forge(kHeader, claims(R"(,"sub":"again")")), "JSON error: duplicate field `sub`"},
        {forge(kHeader, claims(R"(,"jti":"x","jti":"y")")), "valid"},
        {forge(kHeader, R"({"sub":"u1","exp":3600.0,"iat":1,"roles":[],"permissions":[]})"),
         "JSON error: invalid type: floating point `3600.0`, expected u64"},
        {forge(kHeader, R"({"sub":"u1","exp":-1,"iat":1,"roles":[],"permissions":[]})"),
         "JSON error: invalid value: integer `-1`, expected u64"},
        {forge(kHeader, R"({"sub":"u1","exp":18446744073709551616,"iat":1,"roles":[],"permissions":[]})"),
         "JSON error: invalid type: floating point `18446744073709551616`, expected u64"},
        {forge(kHeader, R"({"sub":"u1","exp":9999999999,"iat":1,"roles":[1],"permissions":[]})"),
         "JSON error: invalid type: integer `1`, expected a string"},
        {forge(kHeader, R"({"sub":7,"exp":9999999999,"iat":1,"roles":[],"permissions":[]})"),
         "JSON error: invalid type: integer `7`, expected a string"},
        {forge(kHeader, R"({"sub":"u","exp":9999999999,"iat":1,"roles":"admin","permissions":[]})"),
         "JSON error: invalid type: string \"admin\", expected a sequence"},
        {forge(kHeader, "[]"), "JSON error: invalid type: sequence, expected struct Claims"},
        {forge(kHeader, claims(R"(,"nbf":"soon")")), "JSON error: invalid type: string \"soon\", expected u64"},
        {forge(kHeader, claims(R"(,"aud":"x")")), "InvalidAudience"},
        {forge(kHeader, claims(R"(,"aud":"x")", kNow - 61)), "ExpiredSignature"},
    };
    for (const Row& row : rows) {
        std::string got = decode_error(m, row.token);
        std::string want = row.error == "valid" ? "valid" : "JWT decoding failed: " + row.error;
        // The star is taken off before comparing and only the start is matched, for JSON errors
        // whose remaining wording the table leaves open.
        if (want.ends_with("*")) {
            want.pop_back();
            EXPECT_TRUE(got.starts_with(want)) << row.token << "\n  got: " << got;
        } else {
            EXPECT_EQ(got, want) << row.token;
        }
    }
}

// Payloads in and near the library's own layout: the direct reader of the
// exact layout and the general reader must agree on every one.
TEST(JwtManagerTest, PayloadsNearTheWrittenLayout) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    // Starts with a comma because it follows directly after the digits of "exp". Its "iat" of 1 is
    // far before kNow and does not matter to the outcome.
    const std::string tail = R"(,"iat":1,"roles":["r"],"permissions":[]})";
    struct Row {
        std::string payload;
        std::string outcome;  // "sub=<value>" or the error after "JWT decoding failed: "
    };
    // Each row departs from the written layout in one small way, or not at all. The numbers sit on
    // the edge of 64 bits: 18446744073709551615 is the largest u64 and passes, one more is read as
    // floating point and fails. A leading zero is not JSON. A space after the closing brace is
    // allowed, an "x" there is not.
    const Row rows[] = {
        {R"({"sub":"a","exp":9999999999)" + tail, "sub=a"},
        {R"({"sub":"a\"b","exp":9999999999)" + tail, "sub=a\"b"},
        {R"({"sub":"\u00e9","exp":9999999999)" + tail, "sub=\xc3\xa9"},
        {R"({"sub": "a","exp":9999999999)" + tail, "sub=a"},
        {R"({"sub":"a","exp":18446744073709551615)" + tail, "sub=a"},
        {R"({"sub":"a","exp":9999999999,"iat":1,"roles":["r"],"permissions":[],"x":1})", "sub=a"},
        {R"({"exp":9999999999,"sub":"a","iat":1,"roles":["r"],"permissions":[]})", "sub=a"},
        {R"({"sub":"a","exp":9999999999,"iat":1,"roles":[],"permissions":["p","q"]})", "sub=a"},
        {R"({"sub":"a","exp":09999999999)" + tail, "JSON error: *"},
        {R"({"sub":"a","exp":18446744073709551616)" + tail, "JSON error: invalid type: floating point*"},
        {R"({"sub":"a","exp":1e10)" + tail, "JSON error: invalid type: floating point*"},
        {"{\"sub\":\"\xff\",\"exp\":9999999999" + tail, "JSON error: *"},
        {"{\"sub\":\"\x01\",\"exp\":9999999999" + tail, "JSON error: *"},
        {R"({"sub":"a","exp":9999999999)" + tail + "x", "JSON error: *"},
        {R"({"sub":"a","exp":9999999999,"iat":1,"roles":["r",],"permissions":[]})", "JSON error: *"},
        {R"({"sub":"a","exp":9999999999,"iat":1,"roles":["r"],"permissions":[]})" + std::string(" "), "sub=a"},
        {R"({"sub":"a","exp":1)" + tail, "ExpiredSignature"},
    };
    for (const Row& row : rows) {
        // The signature is correct for every row, so the outcome depends on the payload alone.
        auto r = m.validate_token(forge(kHeader, row.payload));
        // Cuts the common prefix so that rows hold only the part that differs. substr throws if an
        // error text is shorter than the prefix, so every failure here must be a decoding error.
        std::string got = r ? "sub=" + r->sub : r.error().display().substr(std::string("JWT decoding failed: ").size());
        if (row.outcome.ends_with("*")) {
            EXPECT_TRUE(got.starts_with(row.outcome.substr(0, row.outcome.size() - 1))) << row.payload << " -> " << got;
        } else {
            EXPECT_EQ(got, row.outcome) << row.payload;
        }
    }
}

// A header of `count` members: "alg" first, then distinct names.
std::string header_of(std::size_t count, std::string_view alg = "HS256") {
    std::string out = "{\"alg\":\"" + std::string(alg) + "\"";
    // Starts at 1 because "alg" already counts as the first member: header_of(3) gives alg, k1 and
    // k2.
    for (std::size_t i = 1; i < count; ++i) out += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}";
}

// The header is read before the signature is checked, by anyone's token: a
// long one or one of many members is refused before it is read further.
TEST(JwtManagerTest, HeaderIsBoundedBeforeTheSignatureCheck) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    // 6144 bytes are 8192 base64url characters; one more byte makes 8194.
    const std::string at_limit = R"({"alg":"HS256","x":")" + std::string(6144 - 22, 'v') + "\"}";
    // The 22 taken off above is the fixed text around the filler, 20 characters before it and 2
    // after. This assertion keeps the sum honest if that text is edited.
    ASSERT_EQ(b64url(at_limit).size(), 8192u);
    // Builds 65 members all named "alg". The expected InvalidToken, and not a duplicate field
    // error, shows that the member limit counts repeats.
    std::string repeated = "{\"alg\":\"HS256\"";
    for (int i = 1; i < 65; ++i) repeated += ",\"alg\":\"HS256\"";
    repeated += "}";
    struct Row {
        std::string token;
        std::string outcome;
    };
    // Pairs on either side of each limit: 8192 against 8194 characters, 64 against 65 members.
    // With 65 members the answer stays InvalidToken even for algorithm "none" or a wrong key, so
    // the limit is applied before both of those checks; with 64 the wrong key is what gets
    // reported.
    const Row rows[] = {
        {forge(at_limit, claims()), "valid"},
        {forge(R"({"alg":"HS256","x":")" + std::string(6144 - 21, 'v') + "\"}", claims()),
         "JWT decoding failed: InvalidToken"},
        {forge(header_of(64), claims()), "valid"},
        {forge(header_of(65), claims()), "JWT decoding failed: InvalidToken"},
        {forge(header_of(65, "none"), claims()), "JWT decoding failed: InvalidToken"},
        {forge(header_of(65), claims(), "other"), "JWT decoding failed: InvalidToken"},
        {forge(header_of(64), claims(), "other"), "JWT decoding failed: InvalidSignature"},
        {forge(repeated, claims()), "JWT decoding failed: InvalidToken"},
        {forge(R"({"alg":"HS256","typ":"JWT"})", claims()), "valid"},
        {forge(R"({"typ":"JWT","alg":"HS256","kid":"key-1","cty":"JWT"})", claims()), "valid"},
    };
    // Only the first 80 characters are printed on failure, since some of these tokens run past
    // 8,000.
    for (const Row& row : rows) EXPECT_EQ(decode_error(m, row.token), row.outcome) << row.token.substr(0, 80);

    // Headers of 60,000 and 90,000 members (845 KiB and 1.3 MiB) took seconds
    // each when every member was looked up among those before it.
    for (std::size_t count : {60'000u, 90'000u}) {
        // The token is built outside the timed part, and ".x" is no real signature: the refusal
        // must not depend on one.
        std::string token = b64url(header_of(count)) + "." + b64url(claims()) + ".x";
        // The best of three, so that a busy machine's pause is not taken
        // for the reader's time.
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 3; ++round) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(decode_error(m, token), "JWT decoding failed: InvalidToken");
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        EXPECT_LT(best, 50ms) << count << " members";
    }
}

TEST(JwtManagerTest, ExpiryAndNotBeforeLeeway) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    // The leeway is 60 seconds and inclusive: 60 past expiry still passes, 61 does not. The same
    // holds in the other direction for "nbf", 60 ahead against 61 ahead.
    EXPECT_EQ(decode_error(m, forge(kHeader, claims("", kNow - 60))), "valid");
    EXPECT_EQ(decode_error(m, forge(kHeader, claims("", kNow - 61))), "JWT decoding failed: ExpiredSignature");
    EXPECT_EQ(decode_error(m, forge(kHeader, claims("", 0))), "JWT decoding failed: ExpiredSignature");
    EXPECT_EQ(decode_error(m, forge(kHeader, claims(",\"nbf\":" + std::to_string(kNow + 60)))), "valid");
    EXPECT_EQ(decode_error(m, forge(kHeader, claims(",\"nbf\":" + std::to_string(kNow + 61)))),
              "JWT decoding failed: ImmatureSignature");

    // Here exp equals the time of issue, so the token lives on the leeway alone: valid after 60
    // seconds, expired one second later.
    auto zero = ZELKJWTManager::create("k", 0);
    std::string t = *zero.generate_token("u", {}, {});
    fake.advance(60s);
    EXPECT_TRUE(zero.validate_token(t));
    fake.advance(1s);
    EXPECT_EQ(decode_error(zero, t), "JWT decoding failed: ExpiredSignature");

    auto forever = ZELKJWTManager::create("k", UINT64_MAX);
    auto c = forever.validate_token(*forever.generate_token("u", {}, {}));
    ASSERT_TRUE(c);
    // The expiry must stop at the maximum. A wrapped sum would be kNow - 1, which the leeway would
    // still accept, so validation alone would not notice and the value itself is checked.
    EXPECT_EQ(c->exp, UINT64_MAX);
}

TEST(JwtManagerTest, NestingBombAndClockBeforeEpoch) {
    clock::FakeClock fake{clock::SystemTime(std::chrono::seconds(kNow))};
    auto m = ZELKJWTManager::create("k", 3600);
    std::string bomb = std::string(100000, '[') + std::string(100000, ']');
    // A header that long is refused for its length; a short one for its depth.
    EXPECT_EQ(decode_error(m, b64url(bomb) + ".e30.x"), "JWT decoding failed: InvalidToken");
    // 4,000 bytes encode to 5,334 characters, under the 8,192 limit, so this header does reach the
    // JSON reader and is stopped by its depth limit.
    std::string small_bomb = std::string(2000, '[') + std::string(2000, ']');
    EXPECT_TRUE(
        decode_error(m, b64url(small_bomb) + ".e30.x").starts_with("JWT decoding failed: JSON error: recursion"));
    // As a payload the large one is signed correctly and gets past the signature check; the depth
    // limit, not a length limit, refuses it.
    EXPECT_TRUE(decode_error(m, forge(kHeader, bomb)).starts_with("JWT decoding failed: JSON error: recursion"));
    EXPECT_EQ(decode_error(m, std::string(1 << 20, 'a')), "JWT decoding failed: InvalidToken");

    // One second before the epoch has no unsigned "iat", so issuing must fail with an error
    // instead of writing a huge wrapped number.
    fake.set(clock::SystemTime(-1s));
    auto r = m.generate_token("u", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "System time error: second time provided was later than self");
}

}  // namespace
}  // namespace zelk
