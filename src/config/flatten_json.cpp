#include <nlohmann/json.hpp>

#include "config/flatten.hpp"
#include "core/float_text.hpp"
#include "core/json_depth.hpp"

namespace zelk {

namespace {

using nlohmann::json;

// Objects are std::map underneath, so members come in ascending byte order
// of their names.
bool walk(const json& v, FlatWalk& w, std::size_t depth) {
    if (!w.enter(depth)) return false;
    switch (v.type()) {
        case json::value_t::object:
            for (const auto& [name, child] : v.items()) {
                auto old = w.push(name);
                bool ok = walk(child, w, depth + 1);
                w.pop(old);
                if (!ok) return false;
            }
            return true;
        case json::value_t::array: {
            std::size_t i = 0;
            for (const auto& child : v) {
                auto old = w.push(std::to_string(i++));
                bool ok = walk(child, w, depth + 1);
                w.pop(old);
                if (!ok) return false;
            }
            return true;
        }
        case json::value_t::null:
            return w.emit({});
        case json::value_t::string:
            return w.emit(v.get_ref<const std::string&>());
        case json::value_t::boolean:
            return w.emit(v.get<bool>() ? "true" : "false");
        case json::value_t::number_integer:
            return w.emit(std::to_string(v.get<std::int64_t>()));
        case json::value_t::number_unsigned:
            return w.emit(std::to_string(v.get<std::uint64_t>()));
        case json::value_t::number_float:
            return w.emit(json_double_text(v.get<double>()));
        case json::value_t::binary:
        case json::value_t::discarded:
            return true;
    }
    return true;
}

}  // namespace

std::optional<ConfigPairs> flatten_json_static(std::string_view text) {
    // The walk decides exactly (a node deeper than kMaxDepth skips the file);
    // a text with more open containers than that plus one fails the walk
    // anyway, so it is refused before a document is built.
    if (json_depth::too_deep(text, FlattenLimits::kMaxDepth + 1)) return std::nullopt;
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    FlatWalk w;
    if (!walk(doc, w, 0)) return std::nullopt;
    return std::move(w).take();
}

}  // namespace zelk
