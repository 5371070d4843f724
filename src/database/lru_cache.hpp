// A small least-recently-used map for per-connection prepared statements.
// Looking a key up makes it the most recent; putting a key into a full cache
// hands back the least recent entry, so the caller can release it on the
// connection (a server statement needs a DEALLOCATE, for instance).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelk::sql {

struct TextKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Keyed by text (a statement's SQL, with whatever else the engine needs).
template <class Value>
class LruCache {
public:
    using Key = std::string;
    using Entry = std::pair<Key, Value>;

    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    Value* find(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        if (it->second != order_.begin()) order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    // Inserts (the key must not be present) and returns the evicted entry.
    std::optional<Entry> put(Key key, Value value) {
        std::optional<Entry> evicted;
        if (capacity_ == 0) return Entry(std::move(key), std::move(value));
        if (order_.size() >= capacity_) {
            index_.erase(order_.back().first);
            evicted.emplace(std::move(order_.back()));
            order_.pop_back();
        }
        order_.emplace_front(std::move(key), std::move(value));
        index_.emplace(order_.front().first, order_.begin());
        return evicted;
    }

    std::optional<Value> take(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        auto pos = it->second;
        index_.erase(it);
        std::optional<Value> out(std::move(pos->second));
        order_.erase(pos);
        return out;
    }

    // Most recent first.
    std::list<Entry>& entries() noexcept { return order_; }
    void clear() {
        index_.clear();
        order_.clear();
    }
    std::size_t size() const noexcept { return order_.size(); }

private:
    std::size_t capacity_;
    std::list<Entry> order_;
    // Keys are views of the list's own keys, which never move.
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator, TextKeyHash, std::equal_to<>> index_;
};

}  // namespace zelk::sql
