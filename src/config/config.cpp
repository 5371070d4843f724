/*
 * Holds settings as text in a hash map shared between copies, and parses a value only when a typed
 * getter asks for it. Those getters go through get_str, so a missing key and unparsable text both
 * come back as none.
 */
#include "config/config.hpp"

#include "core/number_parse.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

// The static pointer is itself a holder, so a default-built configuration never counts as sole
// holder: its first set clones, and this shared map stays empty.
const std::shared_ptr<const ZELKConfig::Map>& empty_map() {
    static const auto empty = std::make_shared<const ZELKConfig::Map>();
    return empty;
}

}  // namespace

ZELKConfig::ZELKConfig() : map_(empty_map()) {}

ZELKConfig::ZELKConfig(Map pairs) : map_(std::make_shared<const Map>(std::move(pairs))) {}

void ZELKConfig::set(std::string key, std::string value) {
    // Sole holder: no other copy can observe the change, so edit in place.
    std::shared_ptr<Map> own;
    if (map_.use_count() == 1) {
        own = std::const_pointer_cast<Map>(map_);
    } else {
        own = std::make_shared<Map>(*map_);
    }
    // After a clone, map_ still points at the old map here, so an insert that throws leaves this
    // object's content as it was.
    own->insert_or_assign(std::move(key), std::move(value));
    map_ = std::move(own);
}

std::optional<std::string_view> ZELKConfig::get_str(std::string_view key) const {
    auto it = map_->find(key);
    if (it == map_->end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::string> ZELKConfig::get(std::string_view key) const {
    auto v = get_str(key);
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::optional<bool> ZELKConfig::get_bool(std::string_view key) const {
    auto v = get_str(key);
    if (!v) return std::nullopt;
    // Only the typed getters trim; get and get_str return surrounding white space too.
    return parse_bool_word(text::trim(*v));
}

std::optional<double> ZELKConfig::get_f64(std::string_view key) const {
    auto v = get_str(key);
    if (!v) return std::nullopt;
    return parse_f64(text::trim(*v));
}

std::optional<std::uint64_t> ZELKConfig::get_usize(std::string_view key) const {
    auto v = get_str(key);
    if (!v) return std::nullopt;
    return parse_u64(text::trim(*v));
}

bool ZELKConfig::contains(std::string_view key) const { return map_->find(key) != map_->end(); }

std::vector<std::string> ZELKConfig::keys() const {
    std::vector<std::string> out;
    out.reserve(map_->size());
    for (const auto& kv : *map_) out.push_back(kv.first);
    return out;
}

// Entry i belongs to keys()[i] only if no set ran between the two calls, since an insert may
// rehash the map.
std::vector<std::string> ZELKConfig::values() const {
    std::vector<std::string> out;
    out.reserve(map_->size());
    for (const auto& kv : *map_) out.push_back(kv.second);
    return out;
}

}  // namespace zelk
