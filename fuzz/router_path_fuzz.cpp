// The gateway router against a plain model of its matching rules. The input
// is a script, one operation a line:
//   A<method> <pattern>   add a route
//   M<method> <path>      match a request path
//   C                     clear every route
// Every match must give what the model gives: the route registered last for
// the best pattern shape (static before parameter before wildcard at the
// first level where they differ; a wildcard only as the last piece, taking
// at least one segment) and its parameters under that route's own names.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "gateway/path_segment.hpp"
#include "gateway/router.hpp"

namespace {

using zelk::PathSegmentKind;

std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> out;
    zelk::split_path_views(path, out);
    return out;
}

// A pattern's shape: parameters and wildcards lose their names, so two
// patterns of one shape land on the same tree node.
std::string shape_of(std::string_view pattern) {
    std::string out;
    for (std::string_view p : pieces(pattern)) {
        switch (zelk::segment_kind(p)) {
            case PathSegmentKind::Static:
                out += 's' + std::to_string(p.size()) + ':' + std::string(p);
                break;
            case PathSegmentKind::Param:
                out += 'p';
                break;
            case PathSegmentKind::Wildcard:
                out += 'w';
                break;
        }
    }
    return out;
}

// The kinds of the pattern's pieces when it matches `segments`, or nothing.
std::optional<std::vector<int>> match_kinds(std::string_view pattern, const std::vector<std::string_view>& segments) {
    std::vector<std::string_view> pat = pieces(pattern);
    std::vector<int> kinds;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        PathSegmentKind k = zelk::segment_kind(pat[i]);
        if (k == PathSegmentKind::Wildcard) {
            // Nothing below a wildcard is ever reached.
            if (i + 1 != pat.size() || i >= segments.size()) return std::nullopt;
            kinds.push_back(2);
            return kinds;
        }
        if (i >= segments.size()) return std::nullopt;
        if (k == PathSegmentKind::Static && pat[i] != segments[i]) return std::nullopt;
        kinds.push_back(k == PathSegmentKind::Static ? 0 : 1);
    }
    if (pat.size() != segments.size()) return std::nullopt;
    return kinds;
}

std::vector<std::pair<std::string, std::string>> params_of(std::string_view pattern,
                                                           const std::vector<std::string_view>& segments) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string_view> pat = pieces(pattern);
    for (std::size_t i = 0; i < pat.size() && i < segments.size(); ++i) {
        PathSegmentKind k = zelk::segment_kind(pat[i]);
        if (k == PathSegmentKind::Param) out.emplace_back(std::string(pat[i].substr(1)), std::string(segments[i]));
        if (k == PathSegmentKind::Wildcard) {
            std::string rest(segments[i]);
            for (std::size_t j = i + 1; j < segments.size(); ++j) rest += "/" + std::string(segments[j]);
            out.emplace_back(std::string(pat[i].substr(1)), std::move(rest));
            break;
        }
    }
    return out;
}

struct Model {
    // method -> shape -> the pattern registered last with that shape
    std::map<std::string, std::map<std::string, std::string>> routes;
    std::size_t count = 0;

    std::optional<std::string> match(const std::string& method, const std::vector<std::string_view>& segments) const {
        auto m = routes.find(method);
        if (m == routes.end()) return std::nullopt;
        std::optional<std::string> best;
        std::vector<int> best_kinds;
        for (const auto& [shape, pattern] : m->second) {
            auto kinds = match_kinds(pattern, segments);
            if (kinds && (!best || *kinds < best_kinds)) {
                best = pattern;
                best_kinds = std::move(*kinds);
            }
        }
        return best;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view script(reinterpret_cast<const char*>(data), size);
    zelk::ZELKRouter router;
    Model model;
    std::size_t ops = 0;
    while (!script.empty() && ops++ < 256) {
        std::size_t eol = script.find('\n');
        std::string_view line = script.substr(0, eol);
        script = eol == std::string_view::npos ? std::string_view{} : script.substr(eol + 1);
        if (line.empty()) continue;
        char op = line.front();
        line.remove_prefix(1);
        std::size_t space = line.find(' ');
        std::string method(line.substr(0, space));
        std::string_view path = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        switch (op) {
            case 'A':
                router.add_route(zelk::ZELKRoute(method, std::string(path)));
                model.routes[method][shape_of(path)] = std::string(path);
                ++model.count;
                break;
            case 'C':
                router.clear_all_routes();
                for (auto& [m, shapes] : model.routes) shapes.clear();
                model.count = 0;
                break;
            case 'M': {
                auto segments = pieces(path);
                auto got = router.match(method, path);
                auto want = model.match(method, segments);
                FUZZ_CHECK(got.has_value() == want.has_value());
                if (got) {
                    FUZZ_CHECK(got->route != nullptr);
                    FUZZ_CHECK(got->route->method == method);
                    FUZZ_CHECK(got->route->path == *want);
                    FUZZ_CHECK(got->params == params_of(*want, segments));
                }
                break;
            }
            default:
                break;
        }
        FUZZ_CHECK(router.get_route_count() == model.count);
    }
    return 0;
}
