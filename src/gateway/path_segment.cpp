/*
 * Cuts a path at its slashes into views of the caller's text and, for patterns, copies each piece
 * and classes it by its first byte.
 */
#include "gateway/path_segment.hpp"

namespace zelk {

PathSegmentKind segment_kind(std::string_view piece) noexcept {
    if (piece.empty()) return PathSegmentKind::Static;
    if (piece.front() == '*') return PathSegmentKind::Wildcard;
    if (piece.front() == ':') return PathSegmentKind::Param;
    return PathSegmentKind::Static;
}

void split_path_views(std::string_view path, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    // A start equal to the size runs once more and adds nothing. "/a//b" gives "a" and "b", since
    // the cuts at 0 and 3 leave empty pieces.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<PathSegment> split_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    split_path_views(path, pieces);
    std::vector<PathSegment> out;
    out.reserve(pieces.size() < 4 ? 4 : pieces.size());
    for (std::string_view p : pieces) out.push_back(PathSegment{std::string(p), segment_kind(p)});
    return out;
}

}  // namespace zelk
