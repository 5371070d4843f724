#include "fs/path_rules.hpp"

namespace zelk::fs_path {

namespace {

enum class Kind { Root, CurDir, ParentDir, Normal };

struct Component {
    Kind kind;
    std::size_t begin;
    std::size_t end;
};

// The last two components of `path` (the one before last may be absent).
// Only these are needed by parent() and file_name(), so the scan runs from
// the back and stops early.
struct Tail {
    std::optional<Component> last;
    std::optional<Component> before;
};

Tail tail_components(std::string_view path) noexcept {
    const bool rooted = !path.empty() && path.front() == '/';
    // A leading "." stands as a component of its own only at the very start.
    const bool cur_dir = !rooted && !path.empty() && path.front() == '.' &&
                         (path.size() == 1 || path[1] == '/');
    const std::size_t body = (rooted || cur_dir) ? 1 : 0;

    Tail t;
    auto take = [&t](Component c) {
        if (!t.last) {
            t.last = c;
            return false;
        }
        t.before = c;
        return true;
    };
    std::size_t end = path.size();
    while (end > body) {
        std::size_t sep = path.find_last_of('/', end - 1);
        std::size_t begin = (sep == std::string_view::npos || sep < body) ? body : sep + 1;
        std::string_view part = path.substr(begin, end - begin);
        end = (begin > body) ? begin - 1 : body;
        if (part.empty() || part == ".") continue;
        if (take({part == ".." ? Kind::ParentDir : Kind::Normal, begin, begin + part.size()})) return t;
    }
    if (rooted) take({Kind::Root, 0, 1});
    if (cur_dir) take({Kind::CurDir, 0, 1});
    return t;
}

}  // namespace

std::optional<std::string_view> parent(std::string_view path) noexcept {
    Tail t = tail_components(path);
    if (!t.last || t.last->kind == Kind::Root) return std::nullopt;
    return path.substr(0, t.before ? t.before->end : 0);
}

std::optional<std::string_view> file_name(std::string_view path) noexcept {
    Tail t = tail_components(path);
    if (!t.last || t.last->kind != Kind::Normal) return std::nullopt;
    return path.substr(t.last->begin, t.last->end - t.last->begin);
}

std::string join(std::string_view base, std::string_view tail) {
    if (!tail.empty() && tail.front() == '/') return std::string(tail);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += tail;
    return out;
}

}  // namespace zelk::fs_path
