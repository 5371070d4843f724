#include "cache/backends/redis_backend.hpp"

#include "cache/json_string.hpp"
#include "core/debug_quote.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
using redis::Reply;

ZELKError failed(std::string_view what, std::string_view cause) {
    return ZELKError::other(std::string(what) + std::string(cause));
}

// The text of a failed command: the client's error or the server's reply.
template <class R>
std::optional<std::string> failure_of(const R& r) {
    if (!r) return r.error().message;
    if (r->is_error()) return r->str;
    return std::nullopt;
}

// A reply that a command did not expect, for its error text; a long text
// is cut.
std::string describe(const Reply& r) {
    constexpr std::size_t kShown = 64;
    auto quoted = [&](std::string_view kind) {
        std::string out(kind);
        out += ' ';
        append_debug_quoted(out, std::string_view(r.str).substr(0, kShown));
        if (r.str.size() > kShown) out += "...";
        return out;
    };
    switch (r.type) {
        case Reply::Type::Nil: return "nil";
        case Reply::Type::Integer: return "integer " + std::to_string(r.integer);
        case Reply::Type::Status: return quoted("status");
        case Reply::Type::String: return quoted("string");
        case Reply::Type::Error: return quoted("error");
        case Reply::Type::Array: break;
    }
    return "array of " + std::to_string(r.elements.size()) + " elements";
}

}  // namespace

ZELKRedisCache::ZELKRedisCache(std::shared_ptr<redis::Connection> connection)
    : connection_(std::move(connection)), counters_(std::make_shared<Counters>()) {}

Result<std::shared_ptr<ZELKRedisCache>> ZELKRedisCache::create(std::string_view url, redis::ConnectPolicy policy) {
    auto parsed = redis::parse_url(url);
    if (!parsed) return std::unexpected(failed("Redis client error: ", parsed.error()));
    auto connection = redis::Connection::open(std::move(*parsed), std::move(policy));
    if (!connection) return std::unexpected(failed("Redis connection error: ", connection.error().message));
    return std::make_shared<ZELKRedisCache>(std::move(*connection));
}

Result<std::optional<std::string>> ZELKRedisCache::get(std::string_view key) {
    auto r = connection_->command({"GET", key});
    // A failed command, a nil, anything but text, or bytes that are not
    // UTF-8: a miss.
    if (!r || r->type != Reply::Type::String || !text::is_utf8(r->str)) {
        counters_->misses.fetch_add(1, kRelaxed);
        return std::optional<std::string>();
    }
    // A JSON string gives its content; text that is not JSON is returned as
    // it is; any other JSON value counts as an error and gives nothing.
    std::string decoded;
    auto ok = json_string::decode_into(r->str, decoded);
    if (ok) {
        counters_->hits.fetch_add(1, kRelaxed);
        return std::optional<std::string>(std::move(decoded));
    }
    if (ok.error().kind == json_string::DecodeError::Kind::NotJson) {
        counters_->hits.fetch_add(1, kRelaxed);
        return std::optional<std::string>(std::move(r->str));
    }
    counters_->errors.fetch_add(1, kRelaxed);
    return std::optional<std::string>();
}

Result<void> ZELKRedisCache::set(std::string_view key, std::string_view value,
                                 std::optional<std::uint64_t> ttl_seconds) {
    // SET without a TTL also removes an expiry the key had.
    std::expected<Reply, redis::Error> r;
    if (ttl_seconds) {
        const std::string ttl = std::to_string(*ttl_seconds);
        r = connection_->command({"SETEX", key, ttl, value});
    } else {
        r = connection_->command({"SET", key, value});
    }
    if (auto f = failure_of(r)) return std::unexpected(failed("Redis set error: ", *f));
    // Stored only on the OK status: a peer that answers anything else has
    // not confirmed the write.
    if (r->type != Reply::Type::Status || r->str != "OK")
        return std::unexpected(failed("Redis set error: unexpected reply ", describe(*r)));
    return {};
}

Result<bool> ZELKRedisCache::del(std::string_view key) {
    auto r = connection_->command({"DEL", key});
    if (auto f = failure_of(r)) return std::unexpected(failed("Redis delete error: ", *f));
    return r->type == Reply::Type::Integer && r->integer > 0;
}

Result<std::vector<std::string>> ZELKRedisCache::list_keys() const {
    auto r = connection_->command({"KEYS", kKeyPattern});
    if (auto f = failure_of(r)) return std::unexpected(failed("Redis keys error: ", *f));
    std::vector<std::string> out;
    out.reserve(r->elements.size());
    for (auto& e : r->elements) out.push_back(std::move(e.str));
    return out;
}

Result<void> ZELKRedisCache::clear() {
    auto listed = list_keys();
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (listed->empty()) return {};
    std::vector<std::string_view> args;
    args.reserve(listed->size() + 1);
    args.push_back("DEL");
    for (const auto& k : *listed) args.push_back(k);
    auto r = connection_->command(args);
    if (auto f = failure_of(r)) return std::unexpected(failed("Redis clear error: ", *f));
    return {};
}

ZELKCacheStats ZELKRedisCache::stats() {
    ZELKCacheStats s;
    s.hits = counters_->hits.load(kRelaxed);
    s.misses = counters_->misses.load(kRelaxed);
    const std::uint64_t errors = counters_->errors.load(kRelaxed);
    s.avg_hit_rate = ZELKCacheStats::hit_rate(s.hits, s.misses);
    // DBSIZE counts the whole database the connection uses; 0 on failure.
    auto r = connection_->command({"DBSIZE"});
    if (r && r->type == Reply::Type::Integer && r->integer > 0) s.entries = static_cast<std::uint64_t>(r->integer);
    s.hit_count = s.hits;
    s.miss_count = s.misses;
    s.eviction_count = errors;
    return s;
}

Result<std::size_t> ZELKRedisCache::cleanup_expired() { return std::size_t{0}; }  // Redis expires keys itself

bool ZELKRedisCache::exists(std::string_view key) {
    auto r = connection_->command({"EXISTS", key});
    return r && r->type == Reply::Type::Integer && r->integer > 0;
}

Result<std::vector<std::string>> ZELKRedisCache::keys() { return list_keys(); }

}  // namespace zelk
