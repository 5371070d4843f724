// ZELKShardedLock: a concurrent map split into shards. The shard of a key
// comes from a fixed hash, so a key lands in the same shard in every process;
// inside a shard the map's own hashing is seeded at random per map (one seed
// for all its shards, so both hashes of a key come from one pass over its
// bytes). Reads hand out copies; copies of a ZELKShardedLock share its shards.
//
// Each shard is a readers-writer lock over a hash table, split for speed
// into 16 stripes by the seeded hash (made at the shard's first write): a
// stripe is one lock (core/fair_shared_mutex.hpp: a writer that waits holds
// back the readers that come after it, and a reader held back by writers goes
// ahead of them after a short while, so neither a stream of readers starves a
// writer nor a stream of writers to one key a walk) over one open-addressing
// table of its entries. An operation on one
// key takes the lock of the key's stripe, shared for reading and exclusive
// for writing, and holds it for one table operation and one copy or move:
// writers of one key are serialised, and a reader waits for a writer of its
// stripe. Operations over a whole shard (for_each, keys, modify_each,
// remove_where, clear...) take every stripe lock of the shard, in order, and
// so see the shard as it stands at one moment; they go shard by shard and
// hold one shard at a time. size() and shard_sizes() add up the stripes'
// counts without their locks.
//
// A value replaced or removed is destroyed by the call that replaced or
// removed it, after it has let go of the lock, and so is every copy the map
// made and did not keep: a value's destructor may use the same map, another
// map or a static one. Under the lock a value is only copied, moved or
// assigned (a value that moves without throwing is replaced in place; one
// that may throw comes in an entry of its own). The map keeps nothing per
// thread and runs no thread of its own; the last copy of a map destroys its
// values while the map is still whole (a destructor that uses the map finds
// it), before it goes. What a whole-map walk on another thread has taken out
// by then is destroyed by that walk, as it goes. A copy made while the map
// ends (a value's destructor taking a handle to it) may use it on: the end
// empties the map, of what that copy adds meanwhile too, and what it adds
// after goes at its own end. A map moved from stays a copy of the same map.
//
// Callbacks (read, visit, modify, update_or_insert, modify_each, for_each
// and the predicates) and a value's copy and assignment run under the lock
// of the key's stripe, or of the whole shard being visited, as in any locked
// map: they must not write to the same map, and a read of the same map from
// inside one may wait for a writer that waits for the callback to end. What
// a callback does to the copy it is given happens there too: a modify
// callback that empties or overwrites its slot destroys that copy under the
// lock. Other maps are theirs to use; reads of one map inside callbacks of
// another are locks taken in an order, and two threads that nest two maps
// in opposite orders may wait for each other's writers for ever, as with any
// locks under which a waiting writer holds back later readers.
//
// A process forked while another thread holds a stripe's lock has that
// stripe locked for good in the child, as with any lock; the rest of the
// map works there, also the stripes its parent's threads were waiting for.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fair_shared_mutex.hpp"
#include "core/siphash.hpp"

namespace zelk {

// The shard hash of a text key: SipHash-1-3 with the zero key over the key's
// bytes followed by 0xFF.
std::uint64_t calculate_hash(std::string_view key) noexcept;

// A fresh random key for a map's own hashing.
SipKey random_map_seed();

// `Lock`: the stripes' lock (the benchmarks measure the map over others).
template <class K, class V, class Lock = FairSharedMutex>
class ZELKShardedLock {
    // On cache lines of its own: a write to one value does not take the
    // line of a value read beside it from the cores reading that one.
    struct alignas(64) Node {
        K key;
        V value;
        Node* next = nullptr;  // in a batch on its way out (see Batch)
    };
    // What the map dropped (or made and did not keep), destroyed once the
    // lock is let go: declared before the lock in every call that drops one.
    using Owned = std::unique_ptr<Node>;
    struct Batch;
    // What a write took out of the map: a value, or an entry with its value.
    struct Dropped {
        std::optional<V> value;
        Owned node;
    };
    // Runs `change` as the call returns, unless it returns by an exception:
    // declared after the lock, so a change made once the value handed back
    // is in place happens under the lock. `change` must not throw.
    template <class Change>
    struct OnReturn {
        Change change;
        int in_flight = std::uncaught_exceptions();
        ~OnReturn() {
            if (std::uncaught_exceptions() == in_flight) change();
        }
    };
    // Values that move without throwing are replaced in place (their
    // entry stays); others come in a new entry, made before anything changes.
    static constexpr bool kInPlace = std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>;
    // Under the write lock: `fresh` takes the place of the value of
    // `entry`, which ends in `d`; what `fresh` leaves behind is its owner's
    // to destroy after the lock. When a new entry cannot be made, nothing
    // changes. No value is destroyed here: in place, the old value moves out
    // and the new one is moved in.
    static void replace(Node*& entry, V&& fresh, Dropped& d) {
        if constexpr (kInPlace) {
            d.value.emplace(std::move(entry->value));
            entry->value = std::move(fresh);
        } else {
            Node* made = new Node{entry->key, std::move(fresh)};
            d.node.reset(std::exchange(entry, made));
        }
    }

    struct Slot {
        std::size_t hash;  // the seeded hash of the key
        Node* node;        // nullptr: free
    };
    static constexpr std::size_t kAbsent = ~std::size_t{0};
    static constexpr std::size_t kFirstSlots = 4;

    // One lock over one open-addressing table (linear probing, a power of
    // two of slots, at most three quarters used, no tombstones: a removal
    // moves the entries behind it back). Two to a cache line: a stripe's
    // callers touch its lock and its table's place on one line.
    struct alignas(32) Stripe {
        mutable Lock mu;
        Slot* slots = nullptr;  // none until the first entry
        std::uint32_t mask = 0;
        // Changed under the lock; read without it by size().
        std::atomic<std::uint32_t> count{0};

        Stripe() = default;
        Stripe(const Stripe&) = delete;
        Stripe& operator=(const Stripe&) = delete;
        ~Stripe() { destroy_table(slots, capacity()); }

        std::size_t capacity() const noexcept { return slots ? std::size_t{mask} + 1 : 0; }
        std::size_t size() const noexcept { return count.load(std::memory_order_relaxed); }

        // The slot of the key's entry, or kAbsent.
        std::size_t find(std::size_t h, std::string_view key) const noexcept {
            if (!slots) return kAbsent;
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                const Slot& s = slots[i];
                if (!s.node) return kAbsent;
                if (s.hash == h && std::string_view(s.node->key) == key) return i;
            }
        }
        Node* node_of(std::size_t h, std::string_view key) const noexcept {
            const std::size_t i = find(h, key);
            return i == kAbsent ? nullptr : slots[i].node;
        }

        // Adds `n`, whose key the stripe lacks. When a larger table cannot
        // be had, it throws and the stripe stays as it was.
        void add(std::size_t h, Node* n) {
            if (4 * (size() + 1) > 3 * capacity() && !resize(capacity() == 0 ? kFirstSlots : 2 * capacity()))
                throw std::bad_alloc();
            place(h, n);
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        // Takes the entry in slot `i` out and returns it.
        Node* take(std::size_t i) noexcept {
            Node* n = slots[i].node;
            std::size_t hole = i;
            for (std::size_t j = (i + 1) & mask; slots[j].node; j = (j + 1) & mask) {
                // The entry at j may fill the hole when the hole lies on its
                // probe path, from its home slot to j.
                if (((j - (slots[j].hash & mask)) & mask) >= ((j - hole) & mask)) {
                    slots[hole] = slots[j];
                    hole = j;
                }
            }
            slots[hole] = Slot{0, nullptr};
            count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            // Memory follows what is held: a table mostly empty halves
            // (when the smaller one cannot be had, it stays).
            if (capacity() > kFirstSlots && 8 * size() < capacity()) (void)resize(capacity() / 2);
            return n;
        }
        // Takes out the entry `n` of hash `h`.
        void take(std::size_t h, const Node* n) noexcept {
            std::size_t i = h & mask;
            while (slots[i].node != n) i = (i + 1) & mask;
            (void)take(i);
        }
        // Hands every entry to `gone`, leaving the stripe empty.
        void detach(Batch& gone) noexcept {
            each([&](Node* n, std::size_t) { gone.add(n); });
            delete[] std::exchange(slots, nullptr);
            mask = 0;
            count.store(0, std::memory_order_relaxed);
        }

        template <class F>
        void each(F&& fn) const {
            for (std::size_t i = 0; i < capacity(); ++i)
                if (Node* n = slots[i].node) fn(n, slots[i].hash);
        }

    private:
        void place(std::size_t h, Node* n) noexcept {
            std::size_t i = h & mask;
            while (slots[i].node) i = (i + 1) & mask;
            slots[i] = Slot{h, n};
        }
        // Moves the entries to a table of `n` slots; false when it cannot be had.
        bool resize(std::size_t n) noexcept {
            Slot* fresh = new (std::nothrow) Slot[n]();
            if (!fresh) return false;
            const std::size_t old_cap = capacity();
            Slot* old = std::exchange(slots, fresh);
            mask = static_cast<std::uint32_t>(n - 1);
            for (std::size_t i = 0; i < old_cap; ++i)
                if (old[i].node) place(old[i].hash, old[i].node);
            delete[] old;
            return true;
        }
    };

    static void destroy_table(Slot* t, std::size_t cap) noexcept {
        for (std::size_t i = 0; i < cap; ++i) delete t[i].node;
        delete[] t;
    }

    // A shard's stripes, chosen by the seeded hash's top bits: made by the
    // shard's first write (a map's empty shards cost a pointer each) and
    // kept until the shard goes.
    static constexpr unsigned kStripeBits = 4;
    static constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;
    struct Shard {
        std::atomic<Stripe*> stripes{nullptr};

        Shard() = default;
        Shard(const Shard&) = delete;
        Shard& operator=(const Shard&) = delete;
        ~Shard() { delete[] stripes.load(std::memory_order_relaxed); }

        // The stripes, or nullptr while the shard has never been written.
        Stripe* made() const noexcept { return stripes.load(std::memory_order_acquire); }
        // The stripes, made if need be (which may throw).
        Stripe* make() {
            Stripe* have = made();
            if (have) [[likely]]
                return have;
            auto fresh = std::make_unique<Stripe[]>(kStripes);
            if (stripes.compare_exchange_strong(have, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                return fresh.release();
            return have;  // another writer's came first; ours goes unseen
        }
    };

    // The entries a whole-shard call took out (clear, remove_where, and what
    // modify_each replaced), which it destroys one at a time once it has let
    // go of the locks: declared before them. The calls under way on a thread
    // stack their batches, so that when an entry they destroy holds the
    // map's last copy, the map's end (on that thread) destroys the rest while
    // the map is whole, rather than leaving them to the call after it has
    // gone. A batch is its thread's alone: the call that took the entries
    // out destroys them, whichever thread ends the map.
    struct Batch {
        Shard& shard;
        Node* first = nullptr;
        Batch* below;

        // The newest batch of this thread's calls.
        static inline thread_local Batch* t_top = nullptr;

        explicit Batch(Shard& s) noexcept : shard(s), below(t_top) { t_top = this; }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch() {
            while (Node* n = pop()) delete n;
            t_top = below;
        }
        void add(Node* n) noexcept {
            n->next = first;
            first = n;
        }
        Node* pop() noexcept {
            Node* n = first;
            if (n) first = n->next;
            return n;
        }
        // For the map's end: destroys the entries of this thread's batches
        // of `s`.
        static void destroy_all(const Shard& s) noexcept {
            for (Batch* b = t_top; b; b = b->below) {
                if (&b->shard != &s) continue;
                while (Node* n = b->pop()) delete n;
            }
        }
    };

    // What a map's copies share: its seed and shards, how many copies there
    // are (the one whose end takes the count to zero ends the map; two copies
    // ending at once cannot both see the other; a copy made of one that has
    // ended counts again), and whether the map's end is under way.
    struct Life {
        SipKey seed = random_map_seed();
        std::vector<std::unique_ptr<Shard>> shards;
        std::atomic<std::size_t> copies{1};
        // The process whose end of the map is under way (0: none): a child
        // forked meanwhile has not the thread that ran it.
        std::atomic<pid_t> ending{0};
    };

    // Every stripe lock of a shard, taken in order: the whole shard. A shard
    // never written has none, and nothing to see.
    template <bool Exclusive>
    class ShardLock {
    public:
        explicit ShardLock(const Shard& s) : stripes_(s.made()) {
            if (!stripes_) return;
            for (std::size_t i = 0; i < kStripes; ++i) {
                if constexpr (Exclusive) {
                    stripes_[i].mu.lock();
                } else {
                    stripes_[i].mu.lock_shared();
                }
            }
        }
        ~ShardLock() {
            if (!stripes_) return;
            for (std::size_t i = kStripes; i-- > 0;) {
                if constexpr (Exclusive) {
                    stripes_[i].mu.unlock();
                } else {
                    stripes_[i].mu.unlock_shared();
                }
            }
        }
        ShardLock(const ShardLock&) = delete;
        ShardLock& operator=(const ShardLock&) = delete;

        // The shard's stripes, none for a shard never written.
        std::span<Stripe> stripes() const noexcept { return {stripes_, stripes_ ? kStripes : 0}; }

    private:
        Stripe* stripes_;
    };

    // A key's stripe and its seeded hash, from one hashing pass.
    struct Located {
        Stripe& stripe;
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
    ZELKShardedLock(const ZELKShardedLock& o) noexcept : life_(o.life_) {
        if (life_) life_->copies.fetch_add(1, std::memory_order_relaxed);
    }
    // A map moved from stays a copy of the same map (no move of its own).
    // The map a copy held before an assignment goes first, as if that copy
    // had been destroyed (its values' destructors find it there), and then
    // the copy takes the new one.
    ZELKShardedLock& operator=(const ZELKShardedLock& o) {
        if (this != &o) {
            ZELKShardedLock incoming(o);
            end_this_copy();
            swap_with(incoming);
        }
        return *this;
    }
    ~ZELKShardedLock() { end_this_copy(); }

    std::size_t shard_count() const noexcept { return life_->shards.size(); }
    std::size_t shard_index(std::string_view key) const noexcept { return index_of(calculate_hash(key)); }

    std::optional<V> get(std::string_view key) const {
        const auto [st, h] = locate_for_read(key);
        if (!st) return std::nullopt;
        std::shared_lock l(st->mu);
        if (const Node* n = st->node_of(h, key)) return n->value;
        return std::nullopt;
    }

    // Calls `fn(const V*)` on the key's current value (nullptr when the key
    // is absent), under the key's read lock, and returns what it returns: a
    // read that copies only what it needs.
    template <class F>
    decltype(auto) read(std::string_view key, F&& fn) const {
        const auto [st, h] = locate_for_read(key);
        if (!st) return std::forward<F>(fn)(static_cast<const V*>(nullptr));
        std::shared_lock l(st->mu);
        const Node* n = st->node_of(h, key);
        return std::forward<F>(fn)(n ? &n->value : static_cast<const V*>(nullptr));
    }

    // Calls `fn(const V&)` on the value under `key`, without copying it;
    // false when the key is absent.
    template <class F>
    bool visit(std::string_view key, F&& fn) const {
        return read(key, [&](const V* v) {
            if (!v) return false;
            std::forward<F>(fn)(*v);
            return true;
        });
    }

    bool contains_key(std::string_view key) const {
        return read(key, [](const V* v) { return v != nullptr; });
    }

    // Stores `value` under `key`; returns the value the key held before.
    // The value handed back is made before the entry changes: a copy that
    // throws leaves the map as it was.
    std::optional<V> insert(K key, V value) {
        const Located at = locate(key);
        Owned old;
        Owned fresh;
        std::unique_lock l(at.stripe.mu);
        const std::size_t i = at.stripe.find(at.hash, key);
        if (i == kAbsent) {
            fresh.reset(new Node{std::move(key), std::move(value)});
            at.stripe.add(at.hash, fresh.get());
            (void)fresh.release();
            return std::nullopt;
        }
        Node*& entry = at.stripe.slots[i].node;
        if constexpr (!kInPlace) fresh.reset(new Node{entry->key, std::move(value)});
        OnReturn store{[&]() noexcept {
            if constexpr (kInPlace) {
                entry->value = std::move(value);
            } else {
                old.reset(std::exchange(entry, fresh.release()));
            }
        }};
        return std::optional<V>(std::move_if_noexcept(entry->value));
    }

    // Stores `value` under `key`, replacing any value it had, without
    // handing the old one back.
    void insert_or_assign(std::string_view key, V value) {
        const Located at = locate(key);
        Dropped old;
        put(at, key, std::move(value), old);
    }

    // Under the key's write lock: `update(V&)` on a copy of the present
    // value, which then replaces it, or else stores `make()` under the key.
    // A throwing `update` leaves the value as it was.
    template <class Update, class Make>
    void update_or_insert(std::string_view key, Update&& update, Make&& make) {
        const Located at = locate(key);
        std::optional<V> copy;
        Dropped old;
        Owned fresh;
        std::unique_lock l(at.stripe.mu);
        if (const std::size_t i = at.stripe.find(at.hash, key); i != kAbsent) {
            Node*& entry = at.stripe.slots[i].node;
            copy.emplace(entry->value);
            std::forward<Update>(update)(*copy);
            replace(entry, std::move(*copy), old);
        } else {
            fresh.reset(new Node{K(key), std::forward<Make>(make)()});
            at.stripe.add(at.hash, fresh.get());
            (void)fresh.release();
        }
    }

    // Takes the key out; returns its value. The value handed back is made
    // before the entry goes: a copy that throws leaves the map as it was.
    std::optional<V> remove(std::string_view key) {
        const auto [st, h] = locate_for_read(key);
        if (!st) return std::nullopt;
        Owned old;
        std::unique_lock l(st->mu);
        const std::size_t i = st->find(h, key);
        if (i == kAbsent) return std::nullopt;
        OnReturn take{[&]() noexcept { old.reset(st->take(i)); }};
        return std::optional<V>(std::move_if_noexcept(st->slots[i].node->value));
    }

    // Read-modify-write of one key under its write lock, so no other update
    // of the key can slip in between. `fn(std::optional<V>& slot)` sees a
    // copy of the current value (or none); what the slot holds afterwards is
    // stored, an emptied slot removes the key. What the slot holds is stored
    // however `fn` ends, also when it throws. Storing may copy the value
    // (for a type without a move constructor): a copy that throws leaves the
    // map as it was, and its exception reaches the caller (or, when `fn`
    // threw, `fn`'s does). Returns what `fn` returns. The value the key held
    // is destroyed after the lock; the copy in the slot, when `fn` empties
    // or overwrites it, under it (see the callbacks above).
    template <class F>
    decltype(auto) modify(std::string_view key, F&& fn) {
        const Located at = locate(key);
        std::optional<V> slot;
        Dropped old;
        Owned fresh;
        std::unique_lock l(at.stripe.mu);
        const std::size_t i = at.stripe.find(at.hash, key);
        if (i != kAbsent) slot.emplace(at.stripe.slots[i].node->value);
        // The entry stays in slot `i`: nothing else writes to the stripe meanwhile.
        auto store = [&] {
            Stripe& st = at.stripe;
            if (!slot.has_value()) {
                if (i != kAbsent) old.node.reset(st.take(i));
            } else if (i != kAbsent) {
                replace(st.slots[i].node, std::move(*slot), old);
            } else {
                fresh.reset(new Node{K(key), std::move(*slot)});
                st.add(at.hash, fresh.get());
                (void)fresh.release();
            }
        };
        return call_then_store([&]() -> decltype(auto) { return std::forward<F>(fn)(slot); }, store);
    }

    // The number of entries, counted stripe by stripe without their locks:
    // exact while nobody writes, and never a count no moment had in a stripe.
    std::size_t size() const noexcept { return count_of(*life_); }

    // `fn(const K&, const V&)` for every entry, shard by shard in ascending
    // order, each shard under its read locks (not a snapshot across shards).
    template <class F>
    void for_each(F&& fn) const {
        for (const auto& s : life_->shards) {
            ShardLock<false> l(*s);
            for (const Stripe& st : l.stripes())
                st.each([&](const Node* n, std::size_t) { fn(static_cast<const K&>(n->key), static_cast<const V&>(n->value)); });
        }
    }

    // `fn(const K&, V&)` for every entry, shard by shard under each shard's
    // write locks: each value is changed on a copy that then replaces it. A
    // throwing `fn` leaves that value as it was and ends the walk.
    template <class F>
    void modify_each(F&& fn) {
        const auto life = held();
        for (const auto& s : life->shards) {
            Batch gone(*s);
            ShardLock<true> l(*s);
            for (Stripe& st : l.stripes()) {
                for (std::size_t i = 0; i < st.capacity(); ++i) {
                    Node*& entry = st.slots[i].node;
                    if (!entry) continue;
                    Node* fresh = new Node{entry->key, entry->value};
                    try {
                        fn(static_cast<const K&>(fresh->key), fresh->value);
                    } catch (...) {
                        gone.add(fresh);
                        throw;
                    }
                    gone.add(std::exchange(entry, fresh));
                }
            }
        }
    }

    std::unordered_map<K, V> collect_all() const {
        std::unordered_map<K, V> out;
        for_each([&](const K& k, const V& v) { out.emplace(k, v); });
        return out;
    }

    template <class Pred>
    std::vector<V> collect_where(Pred&& pred) const {
        std::vector<V> out;
        for_each([&](const K& k, const V& v) {
            if (pred(k, v)) out.push_back(v);
        });
        return out;
    }

    // Every key, shard by shard.
    std::vector<K> keys() const {
        std::vector<K> out;
        for_each([&](const K& k, const V&) { out.push_back(k); });
        return out;
    }

    // The number of entries of each shard, counted as size() does.
    std::vector<std::size_t> shard_sizes() const {
        std::vector<std::size_t> out;
        out.reserve(life_->shards.size());
        for (const auto& s : life_->shards) out.push_back(shard_size(*s));
        return out;
    }

    // Removes every entry, shard by shard.
    void clear() { clear_shards(*held()); }

    // Removes the entries `pred(const K&, const V&)` picks, shard by shard
    // under each shard's write locks; how many it removed. A throwing `pred`
    // ends the walk, with what it picked before removed.
    template <class Pred>
    std::size_t remove_where(Pred&& pred) {
        std::size_t removed = 0;
        const auto life = held();
        for (const auto& s : life->shards) {
            struct Picked {
                Stripe* stripe;
                std::size_t hash;
                Node* node;
            };
            Batch gone(*s);
            std::vector<Picked> picked;
            ShardLock<true> l(*s);
            picked.reserve(shard_size(*s));
            // Picked first, taken out after: taking an entry out moves others.
            auto take_picked = [&]() noexcept {
                for (const Picked& p : picked) {
                    p.stripe->take(p.hash, p.node);
                    gone.add(p.node);
                }
                removed += picked.size();
            };
            try {
                for (Stripe& st : l.stripes()) {
                    st.each([&](Node* e, std::size_t h) {
                        if (!pred(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
                        picked.push_back(Picked{&st, h, e});
                    });
                }
            } catch (...) {
                take_picked();
                throw;
            }
            take_picked();
        }
        return removed;
    }

private:
    explicit ZELKShardedLock(std::size_t shard_count) : life_(std::make_shared<Life>()) {
        life_->shards.reserve(shard_count);
        for (std::size_t i = 0; i < shard_count; ++i) life_->shards.push_back(std::make_unique<Shard>());
    }

    // The shard hash (the zero key) and the seeded hash in one pass; the
    // seeded hash's top bits pick the stripe, its low bits the slot.
    struct Hashed {
        Shard& shard;
        std::size_t stripe;
        std::size_t hash;
    };
    Hashed hash_of(std::string_view key) const noexcept {
        const auto [fixed, seeded] = siphash13_text_pair(SipKey{}, life_->seed, key);
        const auto h = static_cast<std::size_t>(seeded);
        return {*life_->shards[index_of(fixed)], h >> (8 * sizeof(std::size_t) - kStripeBits), h};
    }
    // The key's stripe and hash, for a writer: the shard's stripes are made
    // if need be.
    Located locate(std::string_view key) const {
        const Hashed k = hash_of(key);
        return {k.shard.make()[k.stripe], k.hash};
    }
    // The key's stripe and hash, for a reader: no stripe while the shard has
    // never been written (the key is absent).
    std::pair<Stripe*, std::size_t> locate_for_read(std::string_view key) const noexcept {
        const Hashed k = hash_of(key);
        Stripe* stripes = k.shard.made();
        return {stripes ? &stripes[k.stripe] : nullptr, k.hash};
    }

    // hash % shard count, without a division for the usual power-of-two counts.
    std::size_t index_of(std::uint64_t hash) const noexcept {
        const std::size_t n = life_->shards.size();
        return (n & (n - 1)) == 0 ? static_cast<std::size_t>(hash & (n - 1)) : static_cast<std::size_t>(hash % n);
    }

    // For the calls that destroy values as they go: a value may hold the
    // map's last copy, so the walk holds the shards itself.
    std::shared_ptr<Life> held() const noexcept { return life_; }

    static std::size_t count_of(const Life& life) noexcept {
        std::size_t n = 0;
        for (const auto& s : life.shards) n += shard_size(*s);
        return n;
    }
    static void clear_shards(const Life& life) noexcept {
        for (const auto& s : life.shards) {
            Batch gone(*s);
            ShardLock<true> l(*s);
            for (Stripe& st : l.stripes()) st.detach(gone);
        }
    }

    static std::size_t shard_size(const Shard& s) noexcept {
        const Stripe* stripes = s.made();
        std::size_t n = 0;
        if (stripes)
            for (std::size_t i = 0; i < kStripes; ++i) n += stripes[i].size();
        return n;
    }

    // Under the key's write lock, which it takes: puts `value` under `key`
    // (a K, or a text to make one from) in place of the value the key held,
    // which ends in `old`. A value that cannot be stored (no room for its
    // entry) is destroyed after the lock, and the map stays as it was.
    template <class Key>
    static void put(const Located& at, Key&& key, V&& value, Dropped& old) {
        Owned fresh;
        std::unique_lock l(at.stripe.mu);
        if (const std::size_t i = at.stripe.find(at.hash, key); i != kAbsent) {
            replace(at.stripe.slots[i].node, std::move(value), old);
        } else {
            fresh.reset(new Node{K(std::forward<Key>(key)), std::move(value)});
            at.stripe.add(at.hash, fresh.get());
            (void)fresh.release();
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

    // This copy's end: the last copy's ends the map. A map assigned to this
    // copy meanwhile (by a value's destructor) goes in turn as this copy's.
    void end_this_copy() noexcept {
        while (life_ && !ended_) {
            ended_ = true;
            const std::shared_ptr<Life> life = life_;
            if (life->copies.fetch_sub(1, std::memory_order_acq_rel) == 1) end_map(*life);
        }
    }

    // The map's end: its values are destroyed while it is whole, and what
    // their destructors add meanwhile goes in turn, as does what a walk of
    // the map under way further up this thread (which dropped the value
    // holding the last copy) has yet to destroy; that walk holds the map's
    // shards, not a copy of it, and finds them empty. One end runs at a time
    // in a process: the end of a copy made and dropped meanwhile (a value's
    // destructor taking a handle to the map) leaves the map to the end under
    // way, which empties it, of what that copy added too; a copy that
    // outlives that end keeps a map it may use, and what it adds then goes
    // at its own end. A child forked while its parent ran an end runs its
    // own. Nothing here allocates.
    static void end_map(Life& life) noexcept {
        const pid_t me = ::getpid();
        for (;;) {
            pid_t under_way = 0;
            if (!life.ending.compare_exchange_strong(under_way, me, std::memory_order_seq_cst) &&
                (under_way == me || !life.ending.compare_exchange_strong(under_way, me, std::memory_order_seq_cst)))
                return;
            for (const auto& s : life.shards) Batch::destroy_all(*s);
            while (count_of(life) != 0) clear_shards(life);
            life.ending.store(0, std::memory_order_seq_cst);
            // A copy whose end came while this one ran left the map to it.
            if (life.copies.load(std::memory_order_seq_cst) != 0 || count_of(life) == 0) return;
        }
    }

    void swap_with(ZELKShardedLock& o) noexcept {
        life_.swap(o.life_);
        std::swap(ended_, o.ended_);
    }

    std::shared_ptr<Life> life_;
    // Whether this copy has given its count back.
    bool ended_ = false;
};

}  // namespace zelk
