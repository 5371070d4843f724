// ZELKShardedLock: a concurrent map split into shards, each behind its own
// fair readers-writer lock. The shard of a key comes from a fixed hash, so a
// key lands in the same shard in every process; inside a shard the map's own
// hashing is seeded at random per map. Reads hand out copies; copies of a
// ZELKShardedLock share its shards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fair_shared_mutex.hpp"
#include "core/siphash.hpp"
#include "core/uuid.hpp"

namespace zelk {

// The shard hash of a text key: SipHash-1-3 with the zero key over the key's
// bytes followed by 0xFF.
std::uint64_t calculate_hash(std::string_view key) noexcept;

template <class K, class V>
class ZELKShardedLock {
    struct SeededHash {
        std::uint64_t k0, k1;
        std::size_t operator()(const K& key) const noexcept { return siphash13_text(k0, k1, std::string_view(key)); }
    };
    struct Shard {
        explicit Shard(SeededHash h) : map(0, h) {}
        mutable FairSharedMutex mu;
        std::unordered_map<K, V, SeededHash> map;
    };

public:
    static constexpr std::size_t kDefaultShards = 16;

    // A map of `shard_count` empty shards; a count of 0 is refused.
    static Result<ZELKShardedLock> create(std::size_t shard_count) {
        if (shard_count == 0) return std::unexpected(ZELKError::invalid_input("shard count must be at least 1"));
        return ZELKShardedLock(shard_count);
    }
    ZELKShardedLock() : ZELKShardedLock(kDefaultShards) {}

    std::size_t shard_count() const noexcept { return shards_.size(); }
    std::size_t shard_index(std::string_view key) const noexcept { return calculate_hash(key) % shards_.size(); }

    std::optional<V> get(const K& key) const {
        const Shard& s = shard_of(key);
        std::shared_lock l(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    std::optional<V> insert(K key, V value) {
        Shard& s = shard_of(key);
        std::unique_lock l(s.mu);
        auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    std::optional<V> remove(const K& key) {
        Shard& s = shard_of(key);
        std::unique_lock l(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        s.map.erase(it);
        return old;
    }

    bool contains_key(const K& key) const {
        const Shard& s = shard_of(key);
        std::shared_lock l(s.mu);
        return s.map.contains(key);
    }

    // Calls `fn(const V&)` on the value under `key` while its shard is held
    // for reading, without copying it; false when the key is absent.
    template <class F>
    bool visit(const K& key, F&& fn) const {
        const Shard& s = shard_of(key);
        std::shared_lock l(s.mu);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::forward<F>(fn)(static_cast<const V&>(it->second));
        return true;
    }

    // The number of entries: each shard counted under its read lock.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            n += s->map.size();
        }
        return n;
    }

    // `fn(const K&, const V&)` for every entry, shard by shard in ascending
    // order under each shard's read lock; not a snapshot across shards.
    template <class F>
    void for_each(F&& fn) const {
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            for (const auto& [k, v] : s->map) fn(k, v);
        }
    }

    // `fn(const K&, V&)` for every entry, shard by shard under each shard's
    // write lock.
    template <class F>
    void modify_each(F&& fn) {
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            for (auto& [k, v] : s->map) fn(k, v);
        }
    }

    // Read-modify-write of one key under its shard's write lock, so no other
    // update of the key can slip in between. `fn(std::optional<V>& slot)`
    // sees the current value (or none); what the slot holds afterwards is
    // stored, an emptied slot removes the key. Returns what `fn` returns.
    template <class F>
    decltype(auto) modify(const K& key, F&& fn) {
        Shard& s = shard_of(key);
        std::unique_lock l(s.mu);
        auto it = s.map.find(key);
        std::optional<V> slot;
        if (it != s.map.end()) slot.emplace(std::move(it->second));
        // Put the slot back however `fn` ends, so a throwing `fn` loses nothing.
        struct Restore {
            Shard& s;
            const K& key;
            std::optional<V>& slot;
            decltype(it) pos;
            ~Restore() {
                if (slot) {
                    if (pos != s.map.end()) {
                        pos->second = std::move(*slot);
                    } else {
                        s.map.emplace(key, std::move(*slot));
                    }
                } else if (pos != s.map.end()) {
                    s.map.erase(pos);
                }
            }
        } restore{s, key, slot, it};
        return std::forward<F>(fn)(slot);
    }

    std::unordered_map<K, V> collect_all() const {
        std::unordered_map<K, V> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            for (const auto& [k, v] : s->map) out.emplace(k, v);
        }
        return out;
    }

    template <class Pred>
    std::vector<V> collect_where(Pred&& pred) const {
        std::vector<V> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            for (const auto& [k, v] : s->map)
                if (pred(k, v)) out.push_back(v);
        }
        return out;
    }

    template <class Pred>
    std::size_t remove_where(Pred&& pred) {
        std::size_t removed = 0;
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            removed += std::erase_if(s->map, [&](const auto& kv) { return pred(kv.first, kv.second); });
        }
        return removed;
    }

private:
    explicit ZELKShardedLock(std::size_t shard_count) {
        shards_.reserve(shard_count);
        for (std::size_t i = 0; i < shard_count; ++i) {
            std::string seed = random_bytes(16);
            std::uint64_t k0 = 0, k1 = 0;
            for (int b = 0; b < 8; ++b) {
                k0 = (k0 << 8) | static_cast<unsigned char>(seed[static_cast<std::size_t>(b)]);
                k1 = (k1 << 8) | static_cast<unsigned char>(seed[static_cast<std::size_t>(b + 8)]);
            }
            shards_.push_back(std::make_shared<Shard>(SeededHash{k0, k1}));
        }
    }

    Shard& shard_of(const K& key) const { return *shards_[shard_index(std::string_view(key))]; }

    std::vector<std::shared_ptr<Shard>> shards_;
};

}  // namespace zelk
