#include <string_view>

#include "config/source_readers.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

constexpr std::string_view kPrefix = "ZELK_";

// "LOG__LEVEL" → "log.level": parts between "__" (left to right, no overlap,
// empty parts kept), ASCII letters lowered, joined by ".".
std::string env_key(std::string_view rest) {
    std::string key;
    key.reserve(rest.size());
    for (;;) {
        std::size_t cut = rest.find("__");
        key += text::ascii_lower(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        key += '.';
        rest.remove_prefix(cut + 2);
    }
    return key;
}

}  // namespace

ConfigPairs environment_pairs(char* const* envp) {
    ConfigPairs out;
    if (!envp) return out;
    for (char* const* e = envp; *e; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        if (!name.starts_with(kPrefix)) continue;
        // The map holds UTF-8 text only; a variable that is not UTF-8 is
        // passed over rather than failing the load.
        if (!text::is_utf8(name) || !text::is_utf8(value)) continue;
        std::string key = env_key(name.substr(kPrefix.size()));
        if (key.empty()) continue;
        out.emplace_back(std::move(key), std::string(value));
    }
    return out;
}

}  // namespace zelk
