#include "gateway/router.hpp"

#include <charconv>

#include "core/diagnostics.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::gateway::routing";

void log_lock_failure(std::string_view which, const ZELKLockError& e) {
    diag::log(diag::Level::Error, kTarget, "Failed to acquire {} write lock: {}", which, e.display());
}

// The cache key of a request: method length, ":", method, then the path's
// segments each behind one "/" ("/" for none). The length prefix keeps any
// method text apart from the path.
void cache_key(std::string& key, std::string_view method, const std::vector<std::string_view>& segments) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, method.size());
    key.assign(digits, end);
    key.push_back(':');
    key.append(method);
    if (segments.empty()) key.push_back('/');
    for (std::string_view s : segments) {
        key.push_back('/');
        key.append(s);
    }
}

using Node = RwLock<RadixNode>;

// The node's content for a lookup, or null when its lock is poisoned. The
// lookup holds `trees` for reading, which keeps every writer of the nodes
// out, so the node locks themselves need not be taken.
const RadixNode* readable(const Node* node) {
    return node && !node->is_poisoned() ? &node->unlocked_value() : nullptr;
}

// A node on the explicit search stack, with what it offers below it.
struct Frame {
    const RadixNode* node;
    std::uint32_t depth;
    std::uint8_t stage;
};

// Depth-first search on an explicit stack: a path of any length never
// deepens the call stack. Each node is visited at most once.
using RouteRef = std::shared_ptr<const ZELKRoute>;

const RouteRef* search(const RadixNode* root, const std::vector<std::string_view>& segments,
                       std::vector<Frame>& stack) {
    const std::size_t n = segments.size();
    if (n == 0) return root->route ? &root->route : nullptr;
    stack.clear();
    stack.push_back(Frame{root, 0, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const RadixNode* next = nullptr;
        switch (f.stage++) {
            case 0:
                if (const RadixNodeRef* c = f.node->find_child(PathSegmentKind::Static, segments[f.depth]))
                    next = readable(c->get());
                break;
            case 1:
                next = readable(f.node->param_child.get());
                break;
            case 2:
                // A wildcard takes the rest of the path when it holds a route.
                if (const RadixNode* w = readable(f.node->wildcard_child.get()); w && w->route) return &w->route;
                continue;
            default:
                stack.pop_back();
                continue;
        }
        if (!next) continue;
        const std::size_t depth = f.depth + 1;
        if (depth == n) {
            if (next->route) return &next->route;
        } else {
            stack.push_back(Frame{next, static_cast<std::uint32_t>(depth), 0});
        }
    }
    return nullptr;
}

// Pairs the route's own parameter names with the request's segments.
// Returns whether the pattern is fully static.
bool extract_params(const ZELKRoute& route, const std::vector<std::string_view>& segments,
                    std::vector<std::string_view>& pattern, std::vector<std::pair<std::string, std::string>>& out) {
    split_path_views(route.path, pattern);
    bool is_static = true;
    for (std::size_t i = 0; i < pattern.size() && i < segments.size(); ++i) {
        switch (segment_kind(pattern[i])) {
            case PathSegmentKind::Static:
                break;
            case PathSegmentKind::Param:
                is_static = false;
                out.emplace_back(std::string(pattern[i].substr(1)), std::string(segments[i]));
                break;
            case PathSegmentKind::Wildcard: {
                std::string rest(segments[i]);
                for (std::size_t j = i + 1; j < segments.size(); ++j) {
                    rest.push_back('/');
                    rest.append(segments[j]);
                }
                out.emplace_back(std::string(pattern[i].substr(1)), std::move(rest));
                return false;
            }
        }
    }
    return is_static;
}

}  // namespace

void ZELKRouter::add_route(ZELKRoute route) {
    {
        auto t = write_safe(trees_, "trees for add_route");
        if (!t) return log_lock_failure("trees", t.error());
        auto [it, made] = (**t).try_emplace(route.method);
        it->second.insert(route);
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    auto r = write_safe(routes_, "routes for add_route");
    if (!r) return log_lock_failure("routes", r.error());
    (**r).push_back(std::move(route));
    auto c = write_safe(cache_, "cache for add_route");
    if (!c) return log_lock_failure("cache", c.error());
    (**c).clear();
}

void ZELKRouter::clear_all_routes() {
    {
        auto t = write_safe(trees_, "trees for clear");
        if (!t) return log_lock_failure("trees", t.error());
        for (auto& [method, tree] : **t) tree.clear();
    }
    generation_.fetch_add(1, std::memory_order_acq_rel);
    auto r = write_safe(routes_, "routes for clear");
    if (!r) return log_lock_failure("routes", r.error());
    auto c = write_safe(cache_, "cache for clear");
    if (!c) return log_lock_failure("cache", c.error());
    (**r).clear();
    (**c).clear();
}

std::uint64_t ZELKRouter::get_route_count() const {
    auto r = read_safe(routes_, "routes for count");
    return r ? (**r).size() : 0;
}

std::optional<ZELKRouteMatch> ZELKRouter::match(std::string_view method, std::string_view path) const {
    // Scratch space reused by each thread's lookups.
    struct Scratch {
        std::vector<std::string_view> segments;
        std::vector<std::string_view> pattern;
        std::vector<Frame> stack;
        std::string key;
    };
    thread_local Scratch scratch;
    auto& [segments, pattern, stack, key] = scratch;

    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    split_path_views(path, segments);
    cache_key(key, method, segments);
    if (auto c = read_safe(cache_, "cache for match")) {
        if (auto it = (**c).find(key); it != (**c).end()) return ZELKRouteMatch{it->second, {}};
    }

    ZELKRouteMatch m;
    {
        auto t = read_safe(trees_, "trees for match");
        if (!t) return std::nullopt;
        auto it = (**t).find(method);
        if (it == (**t).end()) return std::nullopt;
        const RadixNode* root = readable(it->second.root.get());
        const RouteRef* found = root ? search(root, segments, stack) : nullptr;
        if (!found) return std::nullopt;
        // Shared, so the route outlives its node once `trees` is released.
        m.route = *found;
    }
    if (extract_params(*m.route, segments, pattern, m.params)) {
        auto c = write_safe(cache_, "cache for match");
        if (c && generation_.load(std::memory_order_acquire) == generation) (**c).insert_or_assign(key, m.route);
    }
    return m;
}

}  // namespace zelk
