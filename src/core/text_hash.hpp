// Hash for maps keyed by std::string that are searched with a string_view
// without building a string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zelk {

// Deliberately not noexcept: libstdc++ then stores each node's hash, so a
// lookup compares stored hashes instead of rehashing every key in the bucket.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace zelk
