// Path patterns cut into segments: the pieces between slashes, empty pieces
// skipped, each piece's kind taken from its first byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class PathSegmentKind : std::uint8_t { Static = 0, Param = 1, Wildcard = 2 };

struct PathSegment {
    std::string value;  // the piece as written, marker included (":id", "*rest")
    PathSegmentKind kind = PathSegmentKind::Static;
};

// "*" first gives Wildcard, ":" first gives Param, anything else Static; a
// marker further in ("a:b") does not count.
PathSegmentKind segment_kind(std::string_view piece) noexcept;

// The segments of a pattern; none for "", "/" or only slashes (the root).
std::vector<PathSegment> split_path(std::string_view path);

// The same pieces as views into `path`, for matching without copies.
void split_path_views(std::string_view path, std::vector<std::string_view>& out);

}  // namespace zelk
