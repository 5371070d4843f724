// One HTTP method's route tree: a node per path segment, each node shared and
// guarded by its own readers-writer lock. Static children are found by their
// text; a level has at most one parameter child and one wildcard child.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/rwlock.hpp"
#include "core/text_hash.hpp"
#include "gateway/path_segment.hpp"
#include "gateway/route.hpp"

namespace zelk {

struct RadixNode;
using RadixNodeRef = std::shared_ptr<RwLock<RadixNode>>;

struct RadixNode {
    RadixNode() = default;
    explicit RadixNode(PathSegment s) : segment(std::move(s)) {}
    RadixNode(RadixNode&&) = default;
    RadixNode& operator=(RadixNode&&) = delete;
    // Releases the subtree without recursion: a path of 200,000 segments is a
    // chain that deep, and recursive destruction would overflow the stack.
    ~RadixNode();

    // The child for `s`, created when absent. The lookup is made again here,
    // so a child another insertion created meanwhile is reused. A parameter
    // child keeps the segment of its first registration (":id" stays when
    // ":name" arrives). The caller holds this node's write lock.
    RadixNodeRef get_or_create_child(PathSegment s);
    // The existing child for a segment of `kind` and text `value`, or null.
    const RadixNodeRef* find_child(PathSegmentKind kind, std::string_view value) const;

    // Empties the node (an empty root), releasing its subtree iteratively.
    void reset();

    PathSegment segment;
    // The registered route, copied once when stored and shared read-only
    // with lookups from then on.
    std::shared_ptr<const ZELKRoute> route;
    std::unordered_map<std::string, RadixNodeRef, TextHash, std::equal_to<>> children;
    std::shared_ptr<const ZELKRouteHandler> handler;
    RadixNodeRef param_child;
    RadixNodeRef wildcard_child;
};

struct ZELKRadixTree {
    ZELKRadixTree();

    // Stores the route at the node its path leads to, creating the nodes on
    // the way, and counts the insertion (a replacement counts again). A lock
    // that cannot be taken ends the insertion where it stands, silently.
    void insert(ZELKRoute route);
    // Empties the root and sets the count to 0.
    void clear();

    RadixNodeRef root;
    RwLock<std::uint64_t> count{0};
};

}  // namespace zelk
