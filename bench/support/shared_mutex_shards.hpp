// The map a program would otherwise build: 16 shards, each one
// std::shared_mutex over an unordered_map, chosen by the sharded map's own
// shard hash.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sharded_lock.hpp"

namespace zelk::bench {

template <class V>
class SharedMutexShards {
public:
    void insert_or_assign(const std::string& k, V v) {
        Shard& s = of(k);
        std::unique_lock l(s.mu);
        s.map[k] = std::move(v);
    }
    std::optional<V> get(const std::string& k) {
        Shard& s = of(k);
        std::shared_lock l(s.mu);
        auto it = s.map.find(k);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (Shard& s : shards_) {
            std::shared_lock l(s.mu);
            for (const auto& [k, v] : s.map) out.push_back(k);
        }
        return out;
    }

private:
    struct Shard {
        std::shared_mutex mu;
        std::unordered_map<std::string, V> map;
    };
    Shard& of(const std::string& k) { return shards_[zelk::calculate_hash(k) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

}  // namespace zelk::bench
