// ZELKShardedLock: a concurrent map split into shards, each behind its own
// fair readers-writer lock. The shard of a key comes from a fixed hash, so a
// key lands in the same shard in every process; inside a shard the map's own
// hashing is seeded at random per map (one seed for all its shards, so both
// hashes of a key come from one pass over its bytes). Reads hand out copies;
// copies of a ZELKShardedLock share its shards.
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

#include <boost/unordered/unordered_flat_map.hpp>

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
    // A stored key keeps its seeded hash: the map never hashes a stored key
    // again (not when it probes, not when it grows), a probe compares hashes
    // before texts, and an insert hashes its key once, before the lock.
    struct StoredKey {
        K text;
        std::size_t hash;
    };
    // A key being looked up, with its seeded hash already known.
    struct HashedKey {
        std::string_view text;
        std::size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        // SipHash output needs no further mixing.
        using is_avalanching = void;
        std::size_t operator()(const StoredKey& k) const noexcept { return k.hash; }
        std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
    };
    struct KeyEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
        }
    };
    // Open addressing: a lookup reads a group of hash fragments and then
    // the one slot that matches, where a node-based map walks a chain.
    using ShardMap = boost::unordered_flat_map<StoredKey, V, KeyHash, KeyEq>;
    // Shards on cache lines of their own, so threads on different shards
    // do not write to one line; the lock and the map's header share one.
    struct alignas(64) Shard {
        mutable FairSharedMutex mu;
        ShardMap map;
    };
    // A key's shard and its lookup form, from one hashing pass.
    struct Located {
        Shard& shard;
        HashedKey key;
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
    std::size_t shard_index(std::string_view key) const noexcept { return index_of(calculate_hash(key)); }

    std::optional<V> get(std::string_view key) const {
        const auto [s, hk] = locate(key);
        std::shared_lock l(s.mu);
        auto it = s.map.find(hk);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // Calls `fn(const V*)` under the shard's read lock (nullptr when the key
    // is absent) and returns what it returns: a read that copies only what
    // it needs.
    template <class F>
    decltype(auto) read(std::string_view key, F&& fn) const {
        const auto [s, hk] = locate(key);
        std::shared_lock l(s.mu);
        auto it = s.map.find(hk);
        return std::forward<F>(fn)(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
    }

    std::optional<V> insert(K key, V value) {
        const auto [s, hk] = locate(key);
        std::unique_lock l(s.mu);
        auto [it, inserted] = s.map.try_emplace(StoredKey{std::move(key), hk.hash}, std::move(value));
        if (inserted) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    // Under the key's shard write lock: `update(V&)` on the value in place
    // when the key is present, else stores `make()` under it.
    template <class Update, class Make>
    void update_or_insert(std::string_view key, Update&& update, Make&& make) {
        const auto [s, hk] = locate(key);
        std::unique_lock l(s.mu);
        auto it = s.map.find(hk);
        if (it != s.map.end()) {
            std::forward<Update>(update)(it->second);
        } else {
            s.map.emplace(StoredKey{K(key), hk.hash}, std::forward<Make>(make)());
        }
    }

    std::optional<V> remove(std::string_view key) {
        const auto [s, hk] = locate(key);
        std::unique_lock l(s.mu);
        auto it = s.map.find(hk);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        s.map.erase(it);
        return old;
    }

    bool contains_key(std::string_view key) const {
        const auto [s, hk] = locate(key);
        std::shared_lock l(s.mu);
        return s.map.contains(hk);
    }

    // Calls `fn(const V&)` on the value under `key` while its shard is held
    // for reading, without copying it; false when the key is absent.
    template <class F>
    bool visit(std::string_view key, F&& fn) const {
        const auto [s, hk] = locate(key);
        std::shared_lock l(s.mu);
        auto it = s.map.find(hk);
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
            for (const auto& [k, v] : s->map) fn(k.text, v);
        }
    }

    // `fn(const K&, V&)` for every entry, shard by shard under each shard's
    // write lock.
    template <class F>
    void modify_each(F&& fn) {
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            for (auto& [k, v] : s->map) fn(k.text, v);
        }
    }

    // Read-modify-write of one key under its shard's write lock, so no other
    // update of the key can slip in between. `fn(std::optional<V>& slot)`
    // sees the current value (or none); what the slot holds afterwards is
    // stored, an emptied slot removes the key. Returns what `fn` returns.
    template <class F>
    decltype(auto) modify(std::string_view key, F&& fn) {
        const auto [s, hk] = locate(key);
        std::unique_lock l(s.mu);
        auto it = s.map.find(hk);
        std::optional<V> slot;
        if (it != s.map.end()) slot.emplace(std::move(it->second));
        // Put the slot back however `fn` ends, so a throwing `fn` loses nothing.
        struct Restore {
            Shard& s;
            HashedKey key;
            std::optional<V>& slot;
            decltype(it) pos;
            ~Restore() {
                if (slot) {
                    if (pos != s.map.end()) {
                        pos->second = std::move(*slot);
                    } else {
                        s.map.emplace(StoredKey{K(key.text), key.hash}, std::move(*slot));
                    }
                } else if (pos != s.map.end()) {
                    s.map.erase(pos);
                }
            }
        } restore{s, hk, slot, it};
        return std::forward<F>(fn)(slot);
    }

    std::unordered_map<K, V> collect_all() const {
        std::unordered_map<K, V> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            for (const auto& [k, v] : s->map) out.emplace(k.text, v);
        }
        return out;
    }

    // Every key, shard by shard (each under its read lock in turn).
    std::vector<K> keys() const {
        std::vector<K> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            out.reserve(out.size() + s->map.size());
            for (const auto& kv : s->map) out.push_back(kv.first.text);
        }
        return out;
    }

    // The number of entries of each shard, each read under its read lock.
    std::vector<std::size_t> shard_sizes() const {
        std::vector<std::size_t> out;
        out.reserve(shards_.size());
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            out.push_back(s->map.size());
        }
        return out;
    }

    // Removes every entry, shard by shard.
    void clear() {
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            s->map.clear();
        }
    }

    template <class Pred>
    std::vector<V> collect_where(Pred&& pred) const {
        std::vector<V> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            for (const auto& [k, v] : s->map)
                if (pred(k.text, v)) out.push_back(v);
        }
        return out;
    }

    template <class Pred>
    std::size_t remove_where(Pred&& pred) {
        std::size_t removed = 0;
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            removed += erase_if(s->map, [&](const auto& kv) { return pred(kv.first.text, kv.second); });
        }
        return removed;
    }

private:
    explicit ZELKShardedLock(std::size_t shard_count) {
        const std::string bytes = random_bytes(16);
        for (int b = 0; b < 8; ++b) {
            seed_.k0 = (seed_.k0 << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(b)]);
            seed_.k1 = (seed_.k1 << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(b + 8)]);
        }
        shards_.reserve(shard_count);
        for (std::size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_shared<Shard>());
    }

    // The shard hash (the zero key) and the seeded hash in one pass.
    Located locate(std::string_view key) const noexcept {
        const auto [fixed, seeded] = siphash13_text_pair(SipKey{}, seed_, key);
        return {*shards_[index_of(fixed)], HashedKey{key, static_cast<std::size_t>(seeded)}};
    }

    // hash % shard count, without a division for the usual power-of-two counts.
    std::size_t index_of(std::uint64_t hash) const noexcept {
        const std::size_t n = shards_.size();
        return (n & (n - 1)) == 0 ? static_cast<std::size_t>(hash & (n - 1)) : static_cast<std::size_t>(hash % n);
    }

    SipKey seed_;

    std::vector<std::shared_ptr<Shard>> shards_;
};

}  // namespace zelk
