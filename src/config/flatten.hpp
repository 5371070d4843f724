// Readers that turn a configuration document into dotted-key pairs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// Pairs in the order they were produced; a later pair overrides an earlier
// one with the same key when they are written into a map.
using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// Each returns the pairs of the whole text, or none when the text does not
// parse or goes over the reader limits below (the caller skips the file).
std::optional<ConfigPairs> flatten_json_static(std::string_view text);
std::optional<ConfigPairs> flatten_yaml_static(std::string_view text);
std::optional<ConfigPairs> flatten_toml_static(std::string_view text);

// Bounds on one document walk. YAML aliases are expanded at every use, so a
// small file can stand for an exponential tree (or, with a self-referring
// anchor, an endless one); these keep such a file from exhausting memory,
// time or the stack. A walk that hits one fails like a parse error.
struct FlattenLimits {
    static constexpr std::size_t kMaxDepth = 512;
    static constexpr std::size_t kMaxPairs = 1'000'000;
    static constexpr std::size_t kMaxNodes = 4'000'000;
};

// The shared part of the three walks: the current key, the limits, the output.
class FlatWalk {
public:
    // Call on entering a node; false when a limit is passed.
    bool enter(std::size_t depth) noexcept {
        return depth <= FlattenLimits::kMaxDepth && ++nodes_ <= FlattenLimits::kMaxNodes;
    }

    // Stores `value` under the current key.
    bool emit(std::string value) {
        if (out_.size() >= FlattenLimits::kMaxPairs) return false;
        out_.emplace_back(key_, std::move(value));
        return true;
    }

    // Extends the current key by one member name or index (the name alone
    // while the key is empty); returns the length to hand back to `pop`.
    std::size_t push(std::string_view name) {
        std::size_t old = key_.size();
        if (!key_.empty()) key_ += '.';
        key_.append(name);
        return old;
    }
    void pop(std::size_t old) { key_.resize(old); }

    ConfigPairs take() && { return std::move(out_); }

private:
    std::string key_;
    std::size_t nodes_ = 0;
    ConfigPairs out_;
};

}  // namespace zelk
