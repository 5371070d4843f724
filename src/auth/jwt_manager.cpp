/*
 * Makes and checks HS256 JSON Web Tokens under one secret. Keys::init turns the secret into two
 * prepared hash states, and both generate_token and validate_token sign through signature_text.
 * Generating writes the claims as JSON, encodes them behind the fixed header and appends the
 * signature. Validating splits the text at its last two dots, then checks the header, the
 * signature and the payload in that order, so no claim is read before the signature matches. A
 * payload in the library's own form is read by CanonicalClaims; others go through read_members and
 * read_claims, followed by the time and audience checks.
 */
#include "auth/jwt_manager.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "auth/auth_time.hpp"
#include "auth/json_members.hpp"
#include "cache/json_string.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

using auth_json::Member;
using auth_json::Members;

// The header every token of this library carries, and its base64url form.
constexpr std::string_view kHeaderPart = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";  // {"typ":"JWT","alg":"HS256"}
// A header is read before its signature is checked, so anyone can make the
// reader work on it: keep it short, shallow and of few members. A real
// header holds a handful; the claims are read only once signed.
constexpr std::size_t kMaxHeaderPartBytes = 8 * 1024;
constexpr auth_json::ReadOptions kHeaderOptions{.max_depth = 64, .max_members = 64};
// The claims validation reads; the payload's other members are passed over.
constexpr std::string_view kClaimNames[] = {"sub", "exp", "iat", "roles", "permissions", "nbf", "aud"};
// "aud" is named although read_claims does not use it: validate_token looks it up afterwards, and
// a name left out here would never be found.
constexpr auth_json::ReadOptions kClaimsOptions{.max_depth = 64, .only = kClaimNames};

// --- base64url without padding ----------------------------------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four symbols, and a rest of one or two bytes becomes two or three symbols
// without padding: "Man" gives "TWFu", a lone "M" gives "TQ".
void append_base64url(std::string& out, const unsigned char* data, std::size_t n) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // Eight bits fill the first symbol and two bits of the second. The shift by 16 leaves the
    // second symbol's low four bits zero, as decode_base64url demands.
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
}

// The position of a symbol in kAlphabet, or -1 for any other byte. The ranges must follow that
// table's order, or decoding no longer reverses encoding.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict: the url-safe alphabet only, no padding, no white space, and the
// unused low bits of the last symbol must be zero (one text per byte string).
std::optional<std::string> decode_base64url(std::string_view text, std::string& error) {
    // The whole text is checked before any of it is decoded, so the loop further down can use
    // sextet without testing for -1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            error = "Invalid padding";
            return std::nullopt;
        }
        if (sextet(c) < 0) {
            error = "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
            return std::nullopt;
        }
    }
    // Two or three symbols left over hold one or two bytes; a single one holds 6 bits, less than a
    // byte.
    if (text.size() % 4 == 1) {
        error = "Encoded text cannot have a 6-bit remainder.";
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        // Old bits are not cleared; they shift out at the top, and only the low ones are read. For
        // "TQ" the values 19 and 16 give 19 * 64 + 16 = 1232; shifted right by the 4 spare bits
        // that is 77, the letter "M".
        acc = (acc << 6) | static_cast<std::uint32_t>(sextet(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // "TR" would yield the same byte as "TQ" but leaves the spare bits at 0001, so it is refused.
    // Spare bits exist only when there is text, so the subtraction below cannot wrap.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        std::size_t last = text.size() - 1;
        error = "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                std::to_string(last) + ".";
        return std::nullopt;
    }
    return out;
}

// --- claims -------------------------------------------------------------------

ZELKError decoding_failed(std::string_view reason) {
    return ZELKError::other("JWT decoding failed: " + std::string(reason));
}
ZELKError json_error(std::string_view what) { return decoding_failed("JSON error: " + std::string(what)); }

std::string invalid_type(const Member& m, std::string_view expected) {
    return "invalid type: " + m.describe() + ", expected " + std::string(expected);
}

// A non-negative integer that fits 64 bits, or the reader's error text.
std::optional<std::uint64_t> read_u64(const Member& m, std::string& error) {
    // Values up to 2^63 - 1 arrive as Integer and larger ones as BigUnsigned, so both kinds are
    // accepted. A -1 fails as an invalid value, while 1.5 or "5" fails as an invalid type.
    if (m.kind == Member::Kind::Integer && m.integer >= 0) return static_cast<std::uint64_t>(m.integer);
    if (m.kind == Member::Kind::BigUnsigned) return m.big;
    error = m.kind == Member::Kind::Integer ? "invalid value: " + m.describe() + ", expected u64"
                                            : invalid_type(m, "u64");
    return std::nullopt;
}

// The claims of a payload in exactly the form this library writes:
// {"sub":S,"exp":N,"iat":N,"roles":[S,...],"permissions":[S,...]}, no white
// space, strings without escapes, integers in plain digits. Such a payload
// has no repeated, missing, extra or mistyped member, so reading it directly
// gives what the full reader gives; anything else returns none and takes the
// full reader. Part of validation's fast path.
class CanonicalClaims {
public:
    // Keeps a view only, so the text must outlive the reader.
    explicit CanonicalClaims(std::string_view text) : s_(text) {}

    // Each step consumes its part and moves i_ forward, and the chain stops at the first mismatch,
    // dropping what was filled so far. The last test refuses trailing text. The position is not
    // reset, so an object serves one call.
    std::optional<ZELKJWTClaims> read() {
        ZELKJWTClaims c;
        bool ok = lit("{\"sub\":") && str(c.sub) && lit(",\"exp\":") && u64(c.exp) && lit(",\"iat\":") &&
                  u64(c.iat) && lit(",\"roles\":") && list(c.roles) && lit(",\"permissions\":") &&
                  list(c.permissions) && lit("}") && i_ == s_.size();
        if (!ok) return std::nullopt;
        return c;
    }

private:
    bool lit(std::string_view l) {
        // Near the end substr returns a shorter piece, which simply compares unequal. No step
        // moves i_ past the end, so substr does not throw.
        if (s_.substr(i_, l.size()) != l) return false;
        i_ += l.size();
        return true;
    }
    bool str(std::string& out) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        std::size_t start = ++i_;
        while (i_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') break;
            // A backslash would need decoding and a bare control character is not valid JSON, so
            // both go to the full reader. UTF-8 is not checked here; the caller must have done it.
            if (c == '\\' || c < 0x20) return false;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        out.assign(s_.substr(start, i_ - start));
        ++i_;
        return true;
    }
    bool u64(std::uint64_t& out) {
        std::size_t start = i_;
        std::uint64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // Tests that v * 10 + d stays within 2^64 - 1 without computing it: after
            // 1844674407370955161 a digit 5 still passes and a 6 does not.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
            ++i_;
        }
        std::size_t n = i_ - start;
        // JSON allows no leading zeros, so 0 passes while 007 and an empty run of digits do not.
        if (n == 0 || (n > 1 && s_[start] == '0')) return false;
        out = v;
        return true;
    }
    bool list(std::vector<std::string>& out) {
        if (!lit("[")) return false;
        // The empty list is handled apart because the loop demands a string on every turn, which
        // also refuses a trailing comma as in ["a",].
        if (lit("]")) return true;
        do {
            if (!str(out.emplace_back())) return false;
        } while (lit(","));
        return lit("]");
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The claims from the payload's members; their texts are moved out.
Result<ZELKJWTClaims> read_claims(Members& c) {
    if (!c.is_object) {
        Member top;
        top.kind = c.top_kind;
        return std::unexpected(json_error(invalid_type(top, "struct Claims")));
    }
    static const char* const kFields[] = {"sub", "exp", "iat", "roles", "permissions", "nbf"};
    for (const char* f : kFields) {
        // The reader keeps only the last value of a repeated name; refusing the repeat avoids
        // choosing between the values.
        if (const Member* m = c.find(f); m && m->occurrences > 1)
            return std::unexpected(json_error("duplicate field `" + std::string(f) + "`"));
    }
    // The pointer leads into by_name and stays good because nothing in this function adds a
    // member.
    auto need = [&](const char* name) -> Result<Member*> {
        Member* m = c.find(name);
        if (!m) return std::unexpected(json_error("missing field `" + std::string(name) + "`"));
        return m;
    };
    ZELKJWTClaims out;
    std::string error;
    auto sub = need("sub");
    if (!sub) return std::unexpected(sub.error());
    if ((*sub)->kind != Member::Kind::String) return std::unexpected(json_error(invalid_type(**sub, "a string")));
    out.sub = std::move((*sub)->text);
    for (auto [name, field] : {std::pair{"exp", &out.exp}, std::pair{"iat", &out.iat}}) {
        auto m = need(name);
        if (!m) return std::unexpected(m.error());
        auto v = read_u64(**m, error);
        if (!v) return std::unexpected(json_error(error));
        *field = *v;
    }
    for (auto [name, field] : {std::pair{"roles", &out.roles}, std::pair{"permissions", &out.permissions}}) {
        auto m = need(name);
        if (!m) return std::unexpected(m.error());
        if ((*m)->kind != Member::Kind::Array) return std::unexpected(json_error(invalid_type(**m, "a sequence")));
        // The list is missing once an item was not a string: ["a",5] is reported through
        // first_other as integer `5`.
        if (!(*m)->strings)
            return std::unexpected(json_error("invalid type: " + (*m)->first_other + ", expected a string"));
        *field = std::move(*(*m)->strings);
    }
    // Optional, but it must be a u64 when present. Only its type is checked here; validate_token
    // compares the time.
    if (const Member* nbf = c.find("nbf"); nbf && !read_u64(*nbf, error)) return std::unexpected(json_error(error));
    return out;
}

// The header's checks, in order: its size, base64url, JSON object of few
// members with one string "alg", which must be HS256. None when it passes.
std::optional<ZELKError> check_header(std::string_view header_part) {
    // Measured on the encoded text, before anything is decoded: 8192 symbols stand for at most
    // 6144 bytes.
    if (header_part.size() > kMaxHeaderPartBytes) return decoding_failed("InvalidToken");
    std::string error;
    auto header_json = decode_base64url(header_part, error);
    if (!header_json) return decoding_failed("Base64 error: " + error);
    auto header = auth_json::read_members(*header_json, kHeaderOptions);
    if (!header && header.error().too_many_members) return decoding_failed("InvalidToken");
    if (!header) return json_error(header.error().text);
    if (!header->is_object) {
        Member top;
        top.kind = header->top_kind;
        return json_error(invalid_type(top, "struct Header"));
    }
    // kHeaderOptions names no members, so all of them are kept and a repeat of any name is caught,
    // not just one of "alg".
    for (const auto& [name, m] : header->by_name) {
        if (m.occurrences > 1) return json_error("duplicate field `" + name + "`");
    }
    const Member* alg = header->find("alg");
    if (!alg) return json_error("missing field `alg`");
    if (alg->kind != Member::Kind::String) return json_error(invalid_type(*alg, "a string"));
    // Signatures are computed with HMAC-SHA256 whatever the header says, so another name, "none"
    // or "hs256" included, is refused.
    if (alg->text != "HS256") return decoding_failed("InvalidAlgorithm");

    return std::nullopt;
}

}  // namespace

// --- the manager ----------------------------------------------------------------

struct ZELKJWTManager::Keys {
    // Kept for secret(); signing uses only the two states below.
    std::string secret;
    std::uint64_t expiry_secs = 0;
    EVP_MD* md = nullptr;
    // HMAC keyed once: the SHA-256 states after the key's inner and outer
    // pads. Every signature continues from copies of them, so threads share
    // them read-only and no call repeats the key schedule.
    EVP_MD_CTX* inner = nullptr;
    EVP_MD_CTX* outer = nullptr;

    // These calls accept null, so the destructor also cleans up when init throws half-way.
    ~Keys() {
        EVP_MD_CTX_free(inner);
        EVP_MD_CTX_free(outer);
        EVP_MD_free(md);
    }

    // Runs once, after secret is set and before the first signature. It throws when the digest is
    // unavailable or a step fails.
    void init() {
        md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        inner = EVP_MD_CTX_new();
        outer = EVP_MD_CTX_new();
        if (!md || !inner || !outer) throw std::runtime_error("SHA-256 unavailable");
        constexpr std::size_t kBlock = 64;
        // Zero-filled, so a shorter secret, or the 32-byte digest of a long one, is padded with
        // zeros to the block size. A secret of exactly 64 bytes is used as it is.
        std::array<unsigned char, kBlock> key{};
        if (secret.size() > kBlock) {
            // A key longer than the block is its digest (RFC 2104).
            unsigned int len = 0;
            if (!EVP_Digest(secret.data(), secret.size(), key.data(), &len, md, nullptr))
                throw std::runtime_error("SHA-256 failed");
        } else {
            std::copy(secret.begin(), secret.end(), key.begin());
        }
        std::array<unsigned char, kBlock> ipad, opad;
        for (std::size_t i = 0; i < kBlock; ++i) {
            ipad[i] = key[i] ^ 0x36;
            opad[i] = key[i] ^ 0x5c;
        }
        // Each state takes in one full block, so a copy of it carries on as if the pad had just
        // been hashed.
        if (!EVP_DigestInit_ex(inner, md, nullptr) || !EVP_DigestUpdate(inner, ipad.data(), kBlock) ||
            !EVP_DigestInit_ex(outer, md, nullptr) || !EVP_DigestUpdate(outer, opad.data(), kBlock))
            throw std::runtime_error("HMAC-SHA256 key set-up failed");
        // A plain memset on arrays about to go out of scope may be optimised away; this call is
        // not.
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(ipad.data(), ipad.size());
        OPENSSL_cleanse(opad.data(), opad.size());
    }

    // HMAC in two passes: the message is hashed on from the inner state, then that digest is
    // hashed on from the outer one. The stored states are only copied from, never advanced, which
    // is what lets one Keys serve many threads.
    std::array<unsigned char, 32> sign(std::string_view message) const {
        struct Free {
            void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
        };
        // One scratch context per thread, shared by all managers used on it. Copying a state in
        // replaces whatever the last call left, so nothing carries over. If it could not be
        // created it is null, which the test of w catches.
        thread_local std::unique_ptr<EVP_MD_CTX, Free> work(EVP_MD_CTX_new());
        std::array<unsigned char, 32> inner_hash{}, out{};
        unsigned int len = 0;
        EVP_MD_CTX* w = work.get();
        bool ok = w && EVP_MD_CTX_copy_ex(w, inner) && EVP_DigestUpdate(w, message.data(), message.size()) &&
                  EVP_DigestFinal_ex(w, inner_hash.data(), &len) && EVP_MD_CTX_copy_ex(w, outer) &&
                  EVP_DigestUpdate(w, inner_hash.data(), inner_hash.size()) && EVP_DigestFinal_ex(w, out.data(), &len);
        // Thrown and not returned: generate_token and validate_token let it pass, so their callers
        // do not see it as an error in the Result.
        if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
        return out;
    }

    std::string signature_text(std::string_view message) const {
        auto mac_bytes = sign(message);
        std::string out;
        // 32 bytes are ten groups of three and a rest of two, so 10 * 4 + 3 = 43 symbols.
        out.reserve(43);
        append_base64url(out, mac_bytes.data(), mac_bytes.size());
        return out;
    }
};

ZELKJWTManager ZELKJWTManager::create(std::string secret, std::uint64_t expiry_secs) {
    auto keys = std::make_shared<Keys>();
    keys->secret = std::move(secret);
    keys->expiry_secs = expiry_secs;
    // If this throws, the shared pointer releases the half-built keys and no manager is made.
    keys->init();
    return ZELKJWTManager(std::move(keys));
}

std::uint64_t ZELKJWTManager::get_token_expiry() const noexcept { return keys_->expiry_secs; }
const std::string& ZELKJWTManager::secret() const noexcept { return keys_->secret; }

Result<std::string> ZELKJWTManager::generate_token(std::string_view subject, const std::vector<std::string>& roles,
                                                   const std::vector<std::string>& permissions) const {
    auto now = clock::unix_seconds();
    // A token needs a true issue time, so an unreadable clock is an error here, where validation
    // takes 0 instead.
    if (!now) return std::unexpected(ZELKError::other("System time error: second time provided was later than self"));
    // Written by hand: the claims' member order is part of the format. The
    // string codec refuses text that is not UTF-8.
    std::string payload = "{\"sub\":";
    std::string failure;
    auto append_text = [&](std::string_view text) {
        // Only the first failure is kept. The payload is incomplete from then on, but it is
        // dropped before anything is signed.
        if (!failure.empty()) return;
        if (auto r = json_string::append_encoded(payload, text); !r) failure = r.error();
    };
    append_text(subject);
    payload += ",\"exp\":";
    // Issued at 1000 with a lifetime of 3600, a token gets exp 4600. The capped sum keeps a huge
    // lifetime from wrapping.
    payload += std::to_string(auth_time::add_secs(*now, keys_->expiry_secs));
    payload += ",\"iat\":";
    payload += std::to_string(*now);
    auto append_list = [&](const char* name, const std::vector<std::string>& items) {
        payload += name;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) payload.push_back(',');
            append_text(items[i]);
        }
        payload.push_back(']');
    };
    append_list(",\"roles\":[", roles);
    append_list(",\"permissions\":[", permissions);
    payload.push_back('}');
    if (!failure.empty()) return std::unexpected(ZELKError::other("JWT encoding failed: " + failure));

    std::string token(kHeaderPart);
    token.push_back('.');
    append_base64url(token, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    // The signature covers the encoded header, the dot and the encoded payload, so it is taken
    // before the second dot is added. validate_token signs the same stretch of text.
    std::string signature = keys_->signature_text(token);
    token.push_back('.');
    token += signature;
    return token;
}

Result<ZELKJWTClaims> ZELKJWTManager::validate_token(std::string_view token) const {
    // The last dot ends the signed message, the one before it the header.
    auto last = token.rfind('.');
    // "h.p.s" splits into the message "h.p" and the signature "s". With more dots the surplus
    // falls into the header part, where base64url decoding refuses it.
    if (last == std::string_view::npos) return std::unexpected(decoding_failed("InvalidToken"));
    std::string_view message = token.substr(0, last);
    std::string_view signature = token.substr(last + 1);
    auto middle = message.rfind('.');
    if (middle == std::string_view::npos) return std::unexpected(decoding_failed("InvalidToken"));
    std::string_view header_part = message.substr(0, middle);
    std::string_view payload_part = message.substr(middle + 1);

    std::string error;
    // The library's own header needs no reading; any other is read in full.
    if (header_part != kHeaderPart) {
        if (auto failed = check_header(header_part)) return std::unexpected(*failed);
    }
    // Compared in constant time, as text: any other length or form is simply
    // not the signature.
    std::string expected = keys_->signature_text(message);
    // The length test must come first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
        return std::unexpected(decoding_failed("InvalidSignature"));

    auto payload_json = decode_base64url(payload_part, error);
    if (!payload_json) return std::unexpected(decoding_failed("Base64 error: " + error));
    std::uint64_t now = auth_time::now_or_zero();
    // CanonicalClaims copies string bytes unchecked, so only valid UTF-8 may reach it. Other text
    // goes on to the full reader, whose parser refuses it with an error.
    if (text::is_utf8(*payload_json)) {
        if (auto canonical = CanonicalClaims(*payload_json).read()) {
            // The canonical form has no room for nbf or aud, so expiry is the only claim left to
            // check.
            if (auth_time::add_secs(canonical->exp, kLeewaySecs) < now)
                return std::unexpected(decoding_failed("ExpiredSignature"));
            return std::move(*canonical);
        }
    }
    auto members = auth_json::read_members(*payload_json, kClaimsOptions);
    if (!members) return std::unexpected(json_error(members.error().text));
    auto claims = read_claims(*members);
    if (!claims) return std::unexpected(claims.error());

    // A token is still good at exp + kLeewaySecs and expired one second later. The capped sum
    // keeps an exp near 2^64 from wrapping into the past.
    if (auth_time::add_secs(claims->exp, kLeewaySecs) < now) return std::unexpected(decoding_failed("ExpiredSignature"));
    if (const Member* nbf = members->find("nbf")) {
        // read_claims has already refused an nbf that is not a u64, so the fallback 0 is not used.
        std::uint64_t not_before = read_u64(*nbf, error).value_or(0);
        // The leeway is added to now; taking it from a small not_before would wrap below zero.
        if (not_before > auth_time::add_secs(now, kLeewaySecs))
            return std::unexpected(decoding_failed("ImmatureSignature"));
    }
    // Presence alone is enough, whatever the value, as Keys holds no audience to compare it with.
    if (members->find("aud")) return std::unexpected(decoding_failed("InvalidAudience"));
    return claims;
}

}  // namespace zelk
