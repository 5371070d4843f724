/*
 * Builds and tears down a tree of route segments. An insertion cuts the route's path, walks down
 * from the root by finding or creating one child per segment, stores the route at the last node
 * and raises the count. Teardown moves child references onto a work list instead of recursing; the
 * node destructor and the reset used by clearing share it. Insertion and clearing take locks that
 * can fail, and a failure returns early with the earlier steps kept.
 */
#include "gateway/radix_tree.hpp"

#include <utility>

namespace zelk {

namespace {

RadixNodeRef new_node(PathSegment s) { return std::make_shared<RwLock<RadixNode>>(RadixNode(std::move(s))); }

void take_children(RadixNode& n, std::vector<RadixNodeRef>& work) {
    for (auto& [text, child] : n.children) work.push_back(std::move(child));
    n.children.clear();
    if (n.param_child) work.push_back(std::move(n.param_child));
    if (n.wildcard_child) work.push_back(std::move(n.wildcard_child));
}

// Drops the nodes in `work`. A node this list owns alone hands its children
// to the list before it goes, so no destructor ever reaches a deep subtree.
void release_all(std::vector<RadixNodeRef>& work) {
    while (!work.empty()) {
        RadixNodeRef n = std::move(work.back());
        work.pop_back();
        // A count of 1 means the list holds the last reference, so the children can be taken. A
        // node still held elsewhere keeps its subtree and loses only this reference.
        if (n.use_count() == 1) take_children(*n->write(), work);
    }
}

const char* insert_context(PathSegmentKind kind) {
    switch (kind) {
        case PathSegmentKind::Static:
            return "node for insert write";
        case PathSegmentKind::Param:
            return "node for insert write param";
        default:
            return "node for insert write wildcard";
    }
}

// Storing replaces the previous route and handler.
void store(RadixNode& n, ZELKRoute route) {
    // The handler is copied first, because the next line moves the route away.
    n.handler = route.handler;
    n.route = std::make_shared<const ZELKRoute>(std::move(route));
}

}  // namespace

RadixNode::~RadixNode() {
    std::vector<RadixNodeRef> work;
    take_children(*this, work);
    release_all(work);
}

void RadixNode::reset() {
    std::vector<RadixNodeRef> work;
    take_children(*this, work);
    release_all(work);
    segment = PathSegment{};
    route.reset();
    handler.reset();
}

RadixNodeRef RadixNode::get_or_create_child(PathSegment s) {
    switch (s.kind) {
        case PathSegmentKind::Static: {
            if (auto it = children.find(s.value); it != children.end()) return it->second;
            // The text is copied before the segment is moved, as both the map key and the new node
            // need it.
            std::string key = s.value;
            RadixNodeRef child = new_node(std::move(s));
            children.emplace(std::move(key), child);
            return child;
        }
        case PathSegmentKind::Param:
            if (!param_child) param_child = new_node(std::move(s));
            return param_child;
        default:
            if (!wildcard_child) wildcard_child = new_node(std::move(s));
            return wildcard_child;
    }
}

// The result points into this node, so it holds only while the node's children stay unchanged;
// insertion copies the reference before its read lock ends.
const RadixNodeRef* RadixNode::find_child(PathSegmentKind kind, std::string_view value) const {
    switch (kind) {
        case PathSegmentKind::Static: {
            auto it = children.find(value);
            return it == children.end() ? nullptr : &it->second;
        }
        case PathSegmentKind::Param:
            return param_child ? &param_child : nullptr;
        default:
            return wildcard_child ? &wildcard_child : nullptr;
    }
}

ZELKRadixTree::ZELKRadixTree() : root(std::make_shared<RwLock<RadixNode>>()) {}

void ZELKRadixTree::insert(ZELKRoute route) {
    std::vector<PathSegment> segments = split_path(route.path);
    RadixNodeRef node = root;
    const char* final_context = "root for insert";
    const char* count_context = "count for insert";
    if (!segments.empty()) {
        final_context = "final node for insert";
        count_context = "count for insert final";
        // One node lock at a time: read first, write only to create.
        for (PathSegment& s : segments) {
            RadixNodeRef next;
            {
                auto r = read_safe(*node, "node for insert read");
                if (!r) return;
                if (const RadixNodeRef* found = (**r).find_child(s.kind, s.value)) next = *found;
            }
            // The read guard has ended by here: a readers-writer lock grants no write access while
            // a reader remains.
            if (!next) {
                auto w = write_safe(*node, insert_context(s.kind));
                if (!w) return;
                next = (**w).get_or_create_child(std::move(s));
            }
            node = std::move(next);
        }
    }
    auto w = write_safe(*node, final_context);
    if (!w) return;
    store(**w, std::move(route));
    // The route is already stored, so failing to lock the count leaves it in place, uncounted.
    if (auto c = write_safe(count, count_context)) ++**c;
}

void ZELKRadixTree::clear() {
    // The root is emptied in place, not replaced, so references to it stay valid.
    auto w = write_safe(*root, "root for clear");
    if (!w) return;
    (**w).reset();
    if (auto c = write_safe(count, "count for clear")) **c = 0;
}

}  // namespace zelk
