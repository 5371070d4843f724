// ZELKShardedLock: a concurrent map split into shards. The shard of a key
// comes from a fixed hash, so a key lands in the same shard in every process;
// inside a shard the map's own hashing is seeded at random per map (one seed
// for all its shards, so both hashes of a key come from one pass over its
// bytes). Reads hand out copies; copies of a ZELKShardedLock share its shards.
//
// Reads of one key take no lock and write nothing shared: a shard's table,
// its entries and their values are published whole and never changed in
// place, and a reader pins its thread in the lane of the shard's epoch
// domain while it looks at them (see core/epoch.hpp). Writers of a shard
// take its lock, one at a time, and replace what they change: a new value,
// a new entry, a new table when the shard grows; what they replace is
// retired into the shard's domain and freed once no reader can still hold
// it, so readers of one shard do not hold back the freeing of another's
// values. Readers never hold writers up, so no stream of readers starves a
// writer. Operations over a whole shard (size, keys, for_each...) hold its
// lock for reading, which keeps writers out meanwhile.
//
// Destroying a value may run user code that writes to a map: the map never
// destroys a value under a shard's lock (what it replaces is retired, and
// the copies it makes outlive the lock), so such a destructor works; it may
// run on the library's reclaiming thread. No value of a map is destroyed
// after the map's last copy has gone: its destructor frees what the map
// holds and retired (a value's destructor that uses the map finds it whole
// meanwhile), after any free of it under way on another thread. So the last
// copy must not go while its thread holds a lock that the values'
// destructors take: it may wait for one of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/epoch.hpp"
#include "core/error.hpp"
#include "core/fair_shared_mutex.hpp"
#include "core/siphash.hpp"
#include "core/uuid.hpp"

namespace zelk {

// The shard hash of a text key: SipHash-1-3 with the zero key over the key's
// bytes followed by 0xFF.
std::uint64_t calculate_hash(std::string_view key) noexcept;

// A fresh random key for a map's own hashing.
SipKey random_map_seed();

// Whether the map knows the heap bytes a value holds beyond its own size:
// for texts, for types that hold nothing there (trivially copyable ones),
// and for types with a `heap_bytes(const V&)` found next to them.
template <class V>
inline constexpr bool kHeapBytesKnown = std::is_same_v<V, std::string> || std::is_trivially_copyable_v<V> ||
                                        requires(const V& v) { { heap_bytes(v) } -> std::convertible_to<std::size_t>; };

// The heap bytes a value holds beyond its own size: a text's storage, or
// what a `heap_bytes(const V&)` found next to the value's type says; 0 for
// other types.
template <class V>
std::size_t held_heap_bytes(const V& v) noexcept {
    if constexpr (std::is_same_v<V, std::string>) {
        return v.capacity();
    } else if constexpr (requires { { heap_bytes(v) } -> std::convertible_to<std::size_t>; }) {
        return heap_bytes(v);
    } else {
        return 0;
    }
}

// Whether destroying a value runs no code but giving its memory back, so
// that one replaced may be kept, constructed, for a later assign_with of the
// thread that frees it (whatever became of its map meanwhile): texts,
// trivially destructible types, and types with an `owns_only_memory(const
// V&)` found next to them. The map must know its heap bytes, too: only small
// ones are kept.
template <class V>
inline constexpr bool kRecyclable =
    kHeapBytesKnown<V> && (std::is_same_v<V, std::string> || std::is_trivially_destructible_v<V> ||
                           requires(const V& v) { { owns_only_memory(v) } -> std::same_as<bool>; });

template <class K, class V>
class ZELKShardedLock {
    // A value as readers see it: never changed once published. On cache
    // lines of its own, so a value being replaced does not move the line of
    // a value read next to it.
    struct alignas(64) Box {
        V value;
    };
    // An entry: its key, the key's seeded hash (compared before the texts,
    // and never computed again) and its current value, with two marks in
    // the value pointer's low bits. Only `value` changes after
    // publication; on a line of its own for the same reason as Box.
    struct alignas(64) Node {
        std::size_t hash;
        K key;
        std::atomic<std::uintptr_t> value;
        Node(std::size_t h, K k, Box* v) : hash(h), key(std::move(k)), value(reinterpret_cast<std::uintptr_t>(v)) {}
    };
    // A holder of the shard's lock reads the value, changes it and writes
    // it back (modify and the like): writers without the lock leave it
    // alone meanwhile and wait for the lock.
    static constexpr std::uintptr_t kHeld = 1;
    // The entry has left the map: readers that still reach it see no value.
    static constexpr std::uintptr_t kRemoved = 2;
    static Box* box_of(std::uintptr_t v) noexcept { return reinterpret_cast<Box*>(v & ~(kHeld | kRemoved)); }
    static std::uintptr_t bits(Box* b) noexcept { return reinterpret_cast<std::uintptr_t>(b); }

    // Open addressing with linear probing, a power of two of slots, never
    // more than three quarters used. A slot's tag is the top byte of its
    // key's hash (1 when that is 0) and is set once the slot holds its first
    // entry; a slot whose tag is still unset ends a probe. A probe compares
    // tags and looks only at entries whose tag matches, so it reads no line
    // a writer changes for another key. A removed entry leaves a tombstone
    // behind, so the probe paths through its slot stay whole.
    struct Table {
        std::size_t mask;
        std::size_t used = 0;  // slots that ever held an entry; writers only
        std::unique_ptr<std::atomic<Node*>[]> slots;
        std::unique_ptr<std::atomic<std::uint8_t>[]> tags;
        explicit Table(std::size_t n)
            : mask(n - 1), slots(new std::atomic<Node*>[n]), tags(new std::atomic<std::uint8_t>[n]) {
            for (std::size_t i = 0; i < n; ++i) {
                slots[i].store(nullptr, std::memory_order_relaxed);
                tags[i].store(0, std::memory_order_relaxed);
            }
        }
        std::size_t size() const noexcept { return mask + 1; }
    };
    static constexpr std::uint8_t kUnset = 0;
    static std::uint8_t tag_of(std::size_t h) noexcept {
        const auto t = static_cast<std::uint8_t>(h >> (8 * sizeof(std::size_t) - 8));
        return t == kUnset ? 1 : t;
    }
    // The slot of a removed entry; never dereferenced.
    static Node* tombstone() noexcept {
        static constinit char mark = 0;
        return reinterpret_cast<Node*>(&mark);
    }
    static bool live(const Node* n) noexcept { return n != nullptr && n != tombstone(); }
    static constexpr std::size_t kFirstSlots = 16;

    struct Shard {
        // Read by every reader of the shard and replaced only when it
        // grows or is cleared: on a line apart from the writers' fields.
        alignas(64) std::atomic<Table*> table;
        // What its writers retire into; its readers pin its lane.
        epoch::Domain domain;
        // Writers that add or remove entries (and those that change a
        // value while the lock-free way is closed) hold it exclusively;
        // whole-shard reads hold it shared.
        alignas(64) mutable FairSharedMutex mu;
        std::size_t count = 0;

        Shard() : table(new Table(kFirstSlots)) {}
        Shard(const Shard&) = delete;
        Shard& operator=(const Shard&) = delete;
        // The last copy of the map is going: no reader is inside it.
        ~Shard() {
            (void)free_everything();
            delete table.load(std::memory_order_relaxed);
        }

        // For the last copy of the map, with no reader inside it: destroys
        // every entry and frees everything retired. Entries leave the table
        // one at a time before they are destroyed, without the lock, so a
        // value's destructor that uses the map finds it whole; what it adds
        // or retires is freed in turn. Whether anything was freed.
        bool free_everything() noexcept {
            bool any = false;
            for (;;) {
                bool again = false;
                Table* t = table.load(std::memory_order_relaxed);
                for (std::size_t i = 0; i < t->size(); ++i) {
                    Node* n = t->slots[i].load(std::memory_order_relaxed);
                    if (!live(n)) continue;
                    t->slots[i].store(tombstone(), std::memory_order_relaxed);
                    --count;
                    destroy_node(n);
                    any = true;
                    // A destructor grew the shard: its entries moved.
                    if (table.load(std::memory_order_relaxed) != t) {
                        again = true;
                        break;
                    }
                }
                if (domain.free_all_now()) again = any = true;
                if (!again && count == 0) return any;
            }
        }
    };
    // A key's shard and its seeded hash, from one hashing pass.
    struct Located {
        Shard& shard;
        std::size_t hash;
    };

public:
    static constexpr std::size_t kDefaultShards = 16;

    // A map of `shard_count` empty shards; a count of 0 is refused.
    static Result<ZELKShardedLock> create(std::size_t shard_count) {
        if (shard_count == 0) return std::unexpected(ZELKError::invalid_input("shard count must be at least 1"));
        return ZELKShardedLock(shard_count);
    }
    ZELKShardedLock() : ZELKShardedLock(kDefaultShards) {}
    ZELKShardedLock(const ZELKShardedLock&) = default;
    ZELKShardedLock(ZELKShardedLock&&) noexcept = default;
    ZELKShardedLock& operator=(const ZELKShardedLock&) = default;
    ZELKShardedLock& operator=(ZELKShardedLock&&) noexcept = default;
    // The last copy frees what the map holds and retired while the map is
    // still whole (see Shard::free_everything); what one shard's values
    // add to another as they go is freed in turn.
    ~ZELKShardedLock() {
        for (bool any = true; any;) {
            any = false;
            for (const auto& s : shards_)
                if (s.use_count() == 1) any = s->free_everything() || any;
        }
    }

    std::size_t shard_count() const noexcept { return shards_.size(); }
    std::size_t shard_index(std::string_view key) const noexcept { return index_of(calculate_hash(key)); }

    std::optional<V> get(std::string_view key) const {
        const auto [s, h] = locate(key);
        epoch::Guard pin(s.domain.lane());
        const V* v = value_of(find(s, h, key));
        if (!v) return std::nullopt;
        return *v;
    }

    // Calls `fn(const V*)` on the key's current value (nullptr when the key
    // is absent) and returns what it returns: a read that copies only what
    // it needs. The value stays valid during the call, even if a writer
    // replaces it meanwhile.
    template <class F>
    decltype(auto) read(std::string_view key, F&& fn) const {
        const auto [s, h] = locate(key);
        epoch::Guard pin(s.domain.lane());
        return std::forward<F>(fn)(value_of(find(s, h, key)));
    }

    std::optional<V> insert(K key, V value) {
        std::optional<V> old;
        const std::string_view text(key);
        put(text, &key, make_box(std::move(value)), &old, false);
        return old;
    }

    // Stores `value` under `key`, replacing any value it had, without
    // handing the old one back.
    void insert_or_assign(std::string_view key, V value) {
        put(key, nullptr, make_box(std::move(value)), nullptr, false);
    }

    // Stores under `key` the value `fill(V&)` writes, replacing any value it
    // had. `fill` writes into a default value or, for a type whose values
    // own only memory (see kRecyclable), into a small one that the calling
    // thread's earlier calls replaced, so it must set every part of it; the
    // text storage it finds there is reused.
    template <class Fill>
    void assign_with(std::string_view key, Fill&& fill) {
        Box* b = spare_box();
        try {
            std::forward<Fill>(fill)(b->value);
        } catch (...) {
            recycle_box(b);
            throw;
        }
        put(key, nullptr, b, nullptr, kRecyclable<V>);
    }

    // Under the key's shard write lock: `update(V&)` on a copy of the
    // present value, which then replaces it, or else stores `make()` under
    // the key. A throwing `update` leaves the value as it was.
    template <class Update, class Make>
    void update_or_insert(std::string_view key, Update&& update, Make&& make) {
        epoch::WriteScope scope;
        const auto [s, h] = locate(key);
        std::unique_lock l(s.mu);
        if (Node* n = find(s, h, key)) {
            change_value(s.domain, n, update);
        } else {
            // Made in its cell: no value of the caller's ends under the lock.
            add_node_or_retire(s, h, K(key), make_box_from(std::forward<Make>(make)));
        }
    }

    std::optional<V> remove(std::string_view key) {
        epoch::WriteScope scope;
        const auto [s, h] = locate(key);
        std::optional<V> old;  // outlives the lock, as every value this map destroys
        {
            std::unique_lock l(s.mu);
            Table* t = s.table.load(std::memory_order_relaxed);
            if (const auto [n, i] = probe(t, h, key); n) {
                mark_value(n, kRemoved, [&](const V& v) { old.emplace(v); });
                drop_slot(s, t, i);
            }
        }
        return old;
    }

    bool contains_key(std::string_view key) const {
        const auto [s, h] = locate(key);
        epoch::Guard pin(s.domain.lane());
        return value_of(find(s, h, key)) != nullptr;
    }

    // Calls `fn(const V&)` on the value under `key`, without copying it;
    // false when the key is absent.
    template <class F>
    bool visit(std::string_view key, F&& fn) const {
        const auto [s, h] = locate(key);
        epoch::Guard pin(s.domain.lane());
        const V* v = value_of(find(s, h, key));
        if (!v) return false;
        std::forward<F>(fn)(*v);
        return true;
    }

    // The number of entries: each shard counted under its read lock.
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            n += s->count;
        }
        return n;
    }

    // `fn(const K&, const V&)` for every entry, shard by shard in ascending
    // order under each shard's read lock, which keeps entries from coming
    // and going meanwhile (a value may still be replaced); not a snapshot
    // across shards.
    template <class F>
    void for_each(F&& fn) const {
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            epoch::Guard pin(s->domain.lane());
            each_node(*s, [&](Node* n) {
                fn(static_cast<const K&>(n->key), static_cast<const V&>(box_of(n->value.load(std::memory_order_acquire))->value));
            });
        }
    }

    // `fn(const K&, V&)` for every entry, shard by shard under each shard's
    // write lock: each value is changed on a copy that then replaces it.
    template <class F>
    void modify_each(F&& fn) {
        epoch::WriteScope scope;
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            each_node(*s, [&](Node* n) { change_value(s->domain, n, [&](V& v) { fn(static_cast<const K&>(n->key), v); }); });
        }
    }

    // Read-modify-write of one key under its shard's write lock, so no other
    // update of the key can slip in between. `fn(std::optional<V>& slot)`
    // sees a copy of the current value (or none); what the slot holds
    // afterwards is stored, an emptied slot removes the key. What the slot
    // holds is stored however `fn` ends, also when it throws. Storing may
    // copy the value (for a type without a move constructor): a copy that
    // throws leaves the map as it was, and its exception reaches the caller
    // (or, when `fn` threw, `fn`'s does). Returns what `fn` returns.
    template <class F>
    decltype(auto) modify(std::string_view key, F&& fn) {
        epoch::WriteScope scope;
        const auto [s, h] = locate(key);
        std::optional<V> slot;  // outlives the lock, as every value this map destroys
        std::unique_lock l(s.mu);
        Table* t = s.table.load(std::memory_order_relaxed);
        const auto [n, i] = probe(t, h, key);
        std::uintptr_t cur = 0;
        if (n) cur = mark_value(n, kHeld, [&](const V& v) { slot.emplace(v); });
        return call_then_store([&]() -> decltype(auto) { return std::forward<F>(fn)(slot); },
                               [&] { store_slot(s, key, h, t, i, n, cur, slot); });
    }

    std::unordered_map<K, V> collect_all() const {
        std::unordered_map<K, V> out;
        for_each([&](const K& k, const V& v) { out.emplace(k, v); });
        return out;
    }

    // Every key, shard by shard (each under its read lock in turn).
    std::vector<K> keys() const {
        std::vector<K> out;
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            out.reserve(out.size() + s->count);
            each_node(*s, [&](Node* n) { out.push_back(n->key); });
        }
        return out;
    }

    // The number of entries of each shard, each read under its read lock.
    std::vector<std::size_t> shard_sizes() const {
        std::vector<std::size_t> out;
        out.reserve(shards_.size());
        for (const auto& s : shards_) {
            std::shared_lock l(s->mu);
            out.push_back(s->count);
        }
        return out;
    }

    // Removes every entry, shard by shard.
    void clear() {
        epoch::WriteScope scope;
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            if (s->count == 0) continue;
            Table* t = s->table.load(std::memory_order_relaxed);
            // Made first: when it cannot be, the shard stays as it was.
            auto* fresh = new Table(kFirstSlots);
            std::size_t bytes = 0;
            each_node(*s, [&](Node* n) {
                bytes += sizeof(Node) + value_bytes(box_of(n->value.fetch_or(kRemoved, std::memory_order_seq_cst))->value);
            });
            s->table.store(fresh, std::memory_order_seq_cst);
            s->count = 0;
            s->domain.retire(t, [](void* p) { free_table_and_entries(static_cast<Table*>(p)); }, bytes);
        }
    }

    template <class Pred>
    std::vector<V> collect_where(Pred&& pred) const {
        std::vector<V> out;
        for_each([&](const K& k, const V& v) {
            if (pred(k, v)) out.push_back(v);
        });
        return out;
    }

    // Removes the entries `pred(const K&, const V&)` picks, shard by shard
    // under each shard's write lock; how many it removed.
    template <class Pred>
    std::size_t remove_where(Pred&& pred) {
        epoch::WriteScope scope;
        std::size_t removed = 0;
        for (const auto& s : shards_) {
            std::unique_lock l(s->mu);
            Table* t = s->table.load(std::memory_order_relaxed);
            each_entry(t, [&](Node* n, std::size_t i) {
                bool gone = false;
                const std::uintptr_t cur =
                    mark_value(n, kHeld, [&](const V& v) { gone = pred(static_cast<const K&>(n->key), v); });
                n->value.store(gone ? cur | kRemoved : cur, std::memory_order_seq_cst);
                if (gone) {
                    drop_slot(*s, t, i);
                    ++removed;
                }
            });
        }
        return removed;
    }

private:
    static constexpr std::size_t kAbsent = ~std::size_t{0};

    explicit ZELKShardedLock(std::size_t shard_count) : seed_(random_map_seed()) {
        shards_.reserve(shard_count);
        for (std::size_t i = 0; i < shard_count; ++i) shards_.push_back(std::make_shared<Shard>());
    }

    // The shard hash (the zero key) and the seeded hash in one pass.
    Located locate(std::string_view key) const noexcept {
        const auto [fixed, seeded] = siphash13_text_pair(SipKey{}, seed_, key);
        return {*shards_[index_of(fixed)], static_cast<std::size_t>(seeded)};
    }

    // hash % shard count, without a division for the usual power-of-two counts.
    std::size_t index_of(std::uint64_t hash) const noexcept {
        const std::size_t n = shards_.size();
        return (n & (n - 1)) == 0 ? static_cast<std::size_t>(hash & (n - 1)) : static_cast<std::size_t>(hash % n);
    }

    struct Found {
        Node* node;
        std::size_t index;
    };
    // The key's entry in `t` and its slot (nullptr and kAbsent when there
    // is none). Readers call it pinned, writers under the shard's lock. A
    // writer sets a slot's entry before its tag, so a tag read with acquire
    // shows the entry it tags (or a later one). The entry found may have
    // been removed since (see value_of). A writer asks for the entry's line
    // for writing at once (`for_write`): it is about to swap the value
    // there, and a line first fetched for reading has to be fetched again.
    static Found probe(const Table* t, std::size_t h, std::string_view key, bool for_write = false) noexcept {
        const std::uint8_t tag = tag_of(h);
        for (std::size_t i = h & t->mask;; i = (i + 1) & t->mask) {
            const std::uint8_t seen = t->tags[i].load(std::memory_order_acquire);
            if (seen == kUnset) return {nullptr, kAbsent};
            if (seen != tag) continue;
            Node* n = t->slots[i].load(std::memory_order_acquire);
            if (for_write) __builtin_prefetch(n, 1);
            if (live(n) && n->hash == h && std::string_view(n->key) == key) return {n, i};
        }
    }
    // The key's entry in the shard's current table.
    static Node* find(const Shard& s, std::size_t h, std::string_view key) noexcept {
        return probe(s.table.load(std::memory_order_acquire), h, key).node;
    }
    // The entry's value, or nullptr when there is no entry or it was removed.
    static const V* value_of(const Node* n) noexcept {
        if (!n) return nullptr;
        const std::uintptr_t v = n->value.load(std::memory_order_acquire);
        return (v & kRemoved) ? nullptr : &box_of(v)->value;
    }

    // `fn(Node*, slot)` for every entry of `t`; for a writer of its shard,
    // or a reader holding the shard's lock.
    template <class F>
    static void each_entry(const Table* t, F&& fn) {
        for (std::size_t i = 0; i < t->size(); ++i) {
            Node* n = t->slots[i].load(std::memory_order_relaxed);
            if (live(n)) fn(n, i);
        }
    }
    // The same over the shard's current table.
    template <class F>
    static void each_node(const Shard& s, F&& fn) {
        each_entry(s.table.load(std::memory_order_relaxed), [&](Node* n, std::size_t) { fn(n); });
    }

    // Under the shard's lock: marks the entry's value (kHeld or kRemoved),
    // so writers without the lock keep off it, and calls `use(const V&)` on
    // it; when `use` throws, the mark comes off again. Returns the value's
    // bits from before the mark.
    template <class Use>
    static std::uintptr_t mark_value(Node* n, std::uintptr_t mark, Use&& use) {
        const std::uintptr_t cur = n->value.fetch_or(mark, std::memory_order_seq_cst);
        try {
            std::forward<Use>(use)(static_cast<const V&>(box_of(cur)->value));
        } catch (...) {
            n->value.store(cur, std::memory_order_release);
            throw;
        }
        return cur;
    }

    // What freeing a value gives back. One whose heap bytes the map cannot
    // know weighs an eighth of what makes a write call collect: of values
    // as large as can be, a few wait for a collection, not dozens.
    static constexpr std::size_t kUnknownValueBytes = epoch::kCollectBytes / 8;
    static std::size_t value_bytes(const V& v) noexcept {
        if constexpr (kHeapBytesKnown<V>) {
            return sizeof(Box) + held_heap_bytes(v);
        } else {
            return kUnknownValueBytes;
        }
    }

    // A value in a cell of its own: `V(args...)`.
    template <class... Args>
    static Box* make_box(Args&&... args) {
        void* cell = epoch::cell_alloc(sizeof(Box));
        try {
            return new (cell) Box{V(std::forward<Args>(args)...)};
        } catch (...) {
            epoch::cell_free(cell, sizeof(Box));
            throw;
        }
    }
    // A value made by `make()` right in its cell.
    template <class Make>
    static Box* make_box_from(Make&& make) {
        void* cell = epoch::cell_alloc(sizeof(Box));
        try {
            return new (cell) Box{std::forward<Make>(make)()};
        } catch (...) {
            epoch::cell_free(cell, sizeof(Box));
            throw;
        }
    }
    static void destroy_box(Box* b) noexcept {
        b->~Box();
        epoch::cell_free(b, sizeof(Box));
    }
    static void destroy_node(Node* n) noexcept {
        destroy_box(box_of(n->value.load(std::memory_order_relaxed)));
        n->~Node();
        epoch::cell_free(n, sizeof(Node));
    }
    // A value no longer published, freed once no reader holds it (or, with
    // `recycle`, kept for the freeing thread's next assign_with when small).
    static void retire_box(epoch::Domain& domain, Box* b, bool recycle = false) noexcept {
        if constexpr (!kRecyclable<V>) recycle = false;
        if (recycle) {
            domain.retire(b, [](void* p) { recycle_box(static_cast<Box*>(p)); }, value_bytes(b->value));
        } else {
            domain.retire(b, [](void* p) { destroy_box(static_cast<Box*>(p)); }, value_bytes(b->value));
        }
    }

    // Values kept by a thread for its next assign_with, with their small text
    // storage: only of types whose values own nothing but memory (so that
    // whenever and wherever they are dropped, no code of the caller's runs).
    static constexpr std::size_t kSpareBoxes = 128;
    static constexpr std::size_t kSpareHeapBytes = 256;
    struct Spares : epoch::ThreadCache {
        Box* items[kSpareBoxes];
        std::size_t count = 0;
    };
    // The calling thread's spares, or what marks a thread that keeps none
    // (it is ending).
    static Spares*& my_spares() noexcept {
        constinit thread_local Spares* mine = nullptr;
        return mine;
    }
    static Spares* no_spares() noexcept {
        static constinit char none = 0;
        return reinterpret_cast<Spares*>(&none);
    }
    // The calling thread's spares, made on first use and dropped when the
    // thread ends; none from then on.
    static Spares* spares() noexcept {
        Spares*& mine = my_spares();
        if (mine) [[likely]]
            return mine == no_spares() ? nullptr : mine;
        auto* s = new (std::nothrow) Spares;
        if (!s) return nullptr;
        s->drop = [](epoch::ThreadCache* c, bool own) noexcept {
            auto* gone = static_cast<Spares*>(c);
            if (own) my_spares() = no_spares();
            while (gone->count != 0) destroy_box(gone->items[--gone->count]);
            delete gone;
        };
        if (!epoch::keep_until_thread_end(s)) {
            delete s;
            mine = no_spares();
            return nullptr;
        }
        mine = s;
        return s;
    }
    static Box* spare_box() {
        if constexpr (kRecyclable<V>) {
            if (Spares* s = spares(); s && s->count != 0) return s->items[--s->count];
        }
        return make_box();
    }
    static void recycle_box(Box* b) noexcept {
        if constexpr (kRecyclable<V>) {
            Spares* s = spares();
            if (s && s->count < kSpareBoxes && held_heap_bytes(b->value) <= kSpareHeapBytes) {
                s->items[s->count++] = b;
                return;
            }
        }
        destroy_box(b);
    }

    // Under the shard's lock: `change(V&)` on a copy of the entry's value,
    // which then replaces it; writers without the lock keep off the value
    // meanwhile. A throwing `change` leaves the value as it was (the copy is
    // retired, not destroyed under the lock).
    template <class Change>
    static void change_value(epoch::Domain& domain, Node* n, Change&& change) {
        Box* fresh = nullptr;
        const std::uintptr_t cur = mark_value(n, kHeld, [&](const V& v) { fresh = make_box(v); });
        try {
            std::forward<Change>(change)(fresh->value);
        } catch (...) {
            n->value.store(cur, std::memory_order_release);
            retire_box(domain, fresh);
            throw;
        }
        n->value.store(bits(fresh), std::memory_order_seq_cst);
        retire_box(domain, box_of(cur));
    }

    // Publishes `fresh` (which it owns) under `key` (its owned text in
    // `owned` when there is one); the old value, if any, is copied to `*old`
    // when `old` is given, before it is replaced (a throwing copy leaves the
    // map as it was), and retired (to be recycled with `recycle`).
    // Replacing the value of an entry takes no lock, unless a holder of the
    // lock is changing that value or the entry is leaving; adding an entry
    // takes the lock.
    void put(std::string_view key, K* owned, Box* fresh, std::optional<V>* old, bool recycle) {
        epoch::WriteScope scope;
        const auto [s, h] = locate(key);
        Box* replaced = nullptr;
        try {
            {
                epoch::Guard pin(s.domain.lane());
                if (Node* n = probe(s.table.load(std::memory_order_acquire), h, key, true).node)
                    replaced = swap_value(n, fresh, old);
            }
            if (!replaced) {
                if (old) old->reset();  // not under the lock
                std::unique_lock l(s.mu);
                // Under the lock no value is held and no entry the table
                // shows has left. The value is marked while it is copied,
                // so that no writer without the lock replaces it meanwhile.
                if (Node* n = find(s, h, key)) {
                    const std::uintptr_t cur = mark_value(n, kHeld, [&](const V& v) {
                        if (old) old->emplace(v);
                    });
                    n->value.store(bits(fresh), std::memory_order_seq_cst);
                    replaced = box_of(cur);
                } else {
                    add_node(s, h, owned ? std::move(*owned) : K(key), fresh);
                }
            }
        } catch (...) {
            destroy_box(fresh);
            throw;
        }
        if (replaced) retire_box(s.domain, replaced, recycle);
    }

    // Pinned, without the lock: replaces the value of `n` by `fresh`, copying
    // the value it replaces to `*old` when `old` is given, unless a holder of
    // the lock has marked it. Returns the value replaced, or nullptr when
    // marked. A copy that may throw is made before the swap, so that it
    // leaves the map as it was; one that cannot is made after it (the value
    // replaced stays valid while pinned), so that the read of the old value
    // does not hold the swap up.
    static Box* swap_value(Node* n, Box* fresh, std::optional<V>* old) {
        constexpr bool copy_after = std::is_nothrow_copy_constructible_v<V>;
        std::uintptr_t cur = n->value.load(std::memory_order_acquire);
        while ((cur & (kHeld | kRemoved)) == 0) {
            if (!copy_after && old) old->emplace(box_of(cur)->value);
            if (n->value.compare_exchange_weak(cur, bits(fresh), std::memory_order_seq_cst, std::memory_order_acquire)) {
                if (copy_after && old) old->emplace(box_of(cur)->value);
                return box_of(cur);
            }
        }
        return nullptr;
    }

    // Under the shard's lock: a new entry for a key the shard lacks.
    // The value is moved from, and left to its owner to destroy (after the
    // lock); a value not stored is retired.
    void add_node(Shard& s, std::size_t h, K key, V&& value) { add_node_or_retire(s, h, std::move(key), make_box(std::move(value))); }
    void add_node_or_retire(Shard& s, std::size_t h, K key, Box* box) {
        try {
            add_node(s, h, std::move(key), box);
        } catch (...) {
            retire_box(s.domain, box);
            throw;
        }
    }
    void add_node(Shard& s, std::size_t h, K key, Box* box) {
        Table* t = s.table.load(std::memory_order_relaxed);
        if (4 * (t->used + 1) > 3 * t->size()) t = rebuild(s, t);
        void* cell = epoch::cell_alloc(sizeof(Node));
        Node* n = new (cell) Node(h, std::move(key), box);
        // The first tombstone on the key's path, else the unset slot that
        // ends it.
        std::size_t i = h & t->mask;
        std::size_t reuse = kAbsent;
        for (; t->tags[i].load(std::memory_order_relaxed) != kUnset; i = (i + 1) & t->mask)
            if (reuse == kAbsent && t->slots[i].load(std::memory_order_relaxed) == tombstone()) reuse = i;
        if (reuse != kAbsent) {
            i = reuse;
        } else {
            ++t->used;
        }
        t->slots[i].store(n, std::memory_order_release);
        t->tags[i].store(tag_of(h), std::memory_order_release);
        ++s.count;
    }

    // Under the shard's lock: takes the entry in slot `i` of `t`, already
    // marked removed, out of the table and retires it with its value.
    static void drop_slot(Shard& s, Table* t, std::size_t i) noexcept {
        Node* n = t->slots[i].load(std::memory_order_relaxed);
        t->slots[i].store(tombstone(), std::memory_order_seq_cst);
        --s.count;
        s.domain.retire(n, [](void* p) { destroy_node(static_cast<Node*>(p)); },
                        sizeof(Node) + value_bytes(box_of(n->value.load(std::memory_order_relaxed))->value));
    }

    // Under the shard's lock, for modify: stores what `slot` holds for the
    // key (found as `n` in slot `i` of `t`, its value marked held from `cur`,
    // or absent), or removes the key when it holds nothing. A copy (or
    // allocation) that throws leaves the map as it was, the mark taken off.
    void store_slot(Shard& s, std::string_view key, std::size_t h, Table* t, std::size_t i, Node* n, std::uintptr_t cur,
                    std::optional<V>& slot) {
        if (!slot.has_value()) {
            if (n) {
                n->value.store(cur | kRemoved, std::memory_order_seq_cst);
                drop_slot(s, t, i);
            }
        } else if (n) {
            Box* fresh = nullptr;
            try {
                fresh = make_box(std::move(*slot));
            } catch (...) {
                n->value.store(cur, std::memory_order_release);
                throw;
            }
            n->value.store(bits(fresh), std::memory_order_seq_cst);
            retire_box(s.domain, box_of(cur));
        } else {
            add_node(s, h, K(key), std::move(*slot));
        }
    }

    // `fn()`, then `store()`, and what `fn` returned. When `fn` throws,
    // `store()` runs all the same and `fn`'s exception goes on (a store that
    // fails then is left at that); when only `store()` throws, its
    // exception goes on.
    template <class Fn, class Store>
    static auto call_then_store(Fn&& fn, Store&& store) -> decltype(fn()) {
        using R = decltype(fn());
        auto store_after_throw = [&]() noexcept {
            try {
                store();
            } catch (...) {
            }
        };
        if constexpr (std::is_void_v<R>) {
            try {
                fn();
            } catch (...) {
                store_after_throw();
                throw;
            }
            store();
        } else {
            struct Kept {
                R value;
            };
            Kept kept = [&]() -> Kept {
                try {
                    return Kept{fn()};
                } catch (...) {
                    store_after_throw();
                    throw;
                }
            }();
            store();
            return std::forward<R>(kept.value);
        }
    }

    // A fresh table with the live entries of `old` (the same entries, no
    // tombstones), twice as large when they fill half of it; published in
    // place of `old`, which is retired without its entries.
    static Table* rebuild(Shard& s, Table* old) {
        const std::size_t n = 2 * (s.count + 1) > old->size() ? 2 * old->size() : old->size();
        auto t = std::make_unique<Table>(n);
        each_entry(old, [&](Node* e, std::size_t) {
            std::size_t i = e->hash & t->mask;
            while (t->tags[i].load(std::memory_order_relaxed) != kUnset) i = (i + 1) & t->mask;
            t->slots[i].store(e, std::memory_order_relaxed);
            t->tags[i].store(tag_of(e->hash), std::memory_order_relaxed);
            ++t->used;
        });
        Table* fresh = t.release();
        s.table.store(fresh, std::memory_order_seq_cst);
        s.domain.retire(old, [](void* p) { delete static_cast<Table*>(p); }, old->size() * (sizeof(Node*) + 1));
        return fresh;
    }

    static void free_table_and_entries(Table* t) noexcept {
        each_entry(t, [](Node* n, std::size_t) { destroy_node(n); });
        delete t;
    }

    SipKey seed_;

    std::vector<std::shared_ptr<Shard>> shards_;
};

}  // namespace zelk
