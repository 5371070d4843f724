// ZELKRouter: the gateway's route table. Routes go into one radix tree per
// method, into a list in registration order, and every registration or clear
// empties the lookup cache. `match` finds the route for a request path.
//
// Lock order: `trees` before any node lock of its trees, a node before its
// tree's count, `routes` before `cache`; `trees` is released before `routes`
// is taken. A lock that reports poisoning ends the operation where it stands
// (see add_route and clear_all_routes).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rwlock.hpp"
#include "core/text_hash.hpp"
#include "gateway/radix_tree.hpp"
#include "gateway/route.hpp"

namespace zelk {

struct ZELKRouteMatch {
    std::shared_ptr<const ZELKRoute> route;
    // Parameter and wildcard values by the names of the route's own pattern,
    // in pattern order; values are raw (not percent-decoded).
    std::vector<std::pair<std::string, std::string>> params;
};

class ZELKRouter {
public:
    ZELKRouter() = default;
    ZELKRouter(const ZELKRouter&) = delete;
    ZELKRouter& operator=(const ZELKRouter&) = delete;

    // Registers the route: its method's tree (made on first use), the list,
    // then empties the cache. Lock failures are logged under
    // "zelk::gateway::routing" and leave what was done so far.
    void add_route(ZELKRoute route);
    // Empties every tree (the methods stay), the list and the cache.
    void clear_all_routes();
    // Length of the route list; 0 when its lock cannot be taken.
    std::uint64_t get_route_count() const;

    // The route for `path` in the tree of `method` (exact text). At each
    // level the static child is tried first, then the parameter child, then
    // the wildcard child, backtracking when a branch fails deeper down. A
    // parameter takes one segment, a wildcard every remaining one (at least
    // one) joined by "/". Fully static matches are served from the cache.
    std::optional<ZELKRouteMatch> match(std::string_view method, std::string_view path) const;

private:
    friend struct RouterTestPeer;
    using TreeMap = std::unordered_map<std::string, ZELKRadixTree, TextHash, std::equal_to<>>;
    using CacheMap = std::unordered_map<std::string, std::shared_ptr<const ZELKRoute>, TextHash, std::equal_to<>>;

    RwLock<TreeMap> trees_;
    RwLock<std::vector<ZELKRoute>> routes_;
    // Key: method length, ":", method, normalised path; fully static
    // matches only, so it never outgrows the static routes.
    mutable RwLock<CacheMap> cache_;
    // Moves on every registration and clear; a lookup that saw another
    // value when it began does not fill the cache.
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zelk
