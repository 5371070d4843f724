// When the sharded map destroys values: each call that replaces or removes
// one destroys it before it returns, after letting go of its lock, so value
// destructors may use maps (their own included), at a program's end too;
// threads, however they end, leave nothing behind; copies that throw leave
// the map as it was. Heap figures from the allocator (malloc_in_use.hpp).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bounded_threads.hpp"
#include "core/sharded_lock.hpp"
#include "malloc_in_use.hpp"
#include "wait_until.hpp"
#include "child_wait.hpp"

namespace zelk {
namespace {

using TextMap = ZELKShardedLock<std::string, std::string>;
constexpr std::size_t kMiB = 1u << 20;

// Runs `body` in a child process of its own (the test binary again, with
// this case only), which passes when it ends with status 0 (std::exit, so
// static objects are destroyed as in any program's end): for cases about how
// a process ends.
template <class Body>
void in_child(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A value that counts the live ones of its kind.
std::atomic<long> g_live{0};
struct Counted {
    int n = 0;
    Counted() { ++g_live; }
    explicit Counted(int v) : n(v) { ++g_live; }
    Counted(const Counted& o) : n(o.n) { ++g_live; }
    Counted(Counted&& o) noexcept : n(o.n) { ++g_live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() { --g_live; }
};

// Every call that replaces or removes values has destroyed them when it
// returns: the live values are the map's own, on the calling thread and on
// a thread that then idles. And megabytes replaced are given back by the
// write that replaced them, not later.
TEST(ShardedLockLifetimeTest, EveryWriteDestroysWhatItDropsBeforeItReturns) {
    using Map = ZELKShardedLock<std::string, Counted>;
    struct Case {
        const char* name;
        std::function<void(Map&)> write;
    };
    const Case cases[] = {
        {"insert", [](Map& m) { (void)m.insert("k1", Counted(9)); }},
        {"insert_or_assign", [](Map& m) { m.insert_or_assign("k2", Counted(9)); }},
        {"update_or_insert", [](Map& m) { m.update_or_insert("k3", [](Counted& c) { ++c.n; }, [] { return Counted(); }); }},
        {"modify, replacing", [](Map& m) { m.modify("k4", [](std::optional<Counted>& c) { c.emplace(7); }); }},
        {"modify, emptying", [](Map& m) { m.modify("k5", [](std::optional<Counted>& c) { c.reset(); }); }},
        {"remove", [](Map& m) { (void)m.remove("k6"); }},
        {"remove_where", [](Map& m) { m.remove_where([](const std::string& k, const Counted&) { return k < "k4"; }); }},
        {"modify_each", [](Map& m) { m.modify_each([](const std::string&, Counted& c) { ++c.n; }); }},
        {"clear", [](Map& m) { m.clear(); }},
    };
    for (const Case& c : cases) {
        for (const bool on_idle_thread : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (on_idle_thread ? ", on a thread that idles after" : ""));
            {
                Map m;
                for (int i = 0; i < 64; ++i) m.insert_or_assign("k" + std::to_string(i), Counted(i));
                std::atomic<bool> written{false}, checked{false};
                std::vector<std::thread> threads;
                std::vector<std::future<void>> done;
                if (on_idle_thread) {
                    testing::spawn(threads, done, [&] {
                        c.write(m);
                        written = true;
                        while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    });
                    while (!written.load()) std::this_thread::yield();
                } else {
                    c.write(m);
                }
                EXPECT_EQ(g_live.load(), static_cast<long>(m.size()));
                checked = true;
                testing::join_all(threads, done, "idle");
            }
            EXPECT_EQ(g_live.load(), 0) << "after the map's end";
        }
    }
    TextMap m;
    const std::size_t before = testing::malloc_in_use();
    for (int i = 0; i < 40; ++i) {
        m.insert_or_assign("big" + std::to_string(i % 2), std::string(kMiB, 'x'));
        ASSERT_LT(testing::malloc_in_use(), before + 2 * kMiB + (256u << 10)) << "write " << i;
    }
}

// A value whose destructor writes to maps: to another one (insert, remove)
// and to its own (remove, of keys in any shard). Through every call that
// replaces or removes values, on two threads: nothing deadlocks, and the map
// stays whole.
struct Echo;
using EchoMap = ZELKShardedLock<std::string, Echo>;
TextMap* g_elsewhere = nullptr;
EchoMap* g_own = nullptr;
std::atomic<int> g_echoes{0};
struct Echo {
    int id = 0;
    Echo() = default;
    explicit Echo(int i) : id(i) {}
    Echo(const Echo&) = default;
    Echo& operator=(const Echo&) = default;
    ~Echo() {
        if (id == 0) return;
        ++g_echoes;
        g_elsewhere->insert_or_assign("echo" + std::to_string(id % 32), std::string(64, 'e'));
        g_elsewhere->remove("gone" + std::to_string(id % 32));
        g_own->remove("spare" + std::to_string(id % 32));
    }
};

TEST(ShardedLockLifetimeTest, ADestructorThatWritesToMapsRunsOutsideTheMapsLocks) {
    TextMap elsewhere;
    EchoMap own;
    g_elsewhere = &elsewhere;
    g_own = &own;
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int t = 0; t < 2; ++t) {
        testing::spawn(threads, done, [&, t] {
            for (int i = 1; i <= 3000; ++i) {
                const int id = t * 100000 + i;
                const std::string key = "key" + std::to_string(i % 16);
                own.insert_or_assign("spare" + std::to_string(i % 32), Echo(0));
                elsewhere.insert_or_assign("gone" + std::to_string(i % 32), "g");
                switch (i % 7) {
                    case 0: own.insert_or_assign(key, Echo(id)); break;
                    case 1: (void)own.insert(key, Echo(id)); break;
                    case 2: own.update_or_insert(key, [&](Echo& e) { e.id = id; }, [&] { return Echo(id); }); break;
                    case 3:
                        // (Emptying the slot would destroy its copy in the callback, under the lock.)
                        own.modify(key, [&](std::optional<Echo>& e) {
                            if (e) e->id = id;
                        });
                        break;
                    case 4: (void)own.remove(key); break;
                    case 5: own.modify_each([&](const std::string& k, Echo& e) { e.id = k == key ? id : 0; }); break;
                    default: own.remove_where([&](const std::string& k, const Echo&) { return k == key; });
                }
                if (i % 1000 == 0) own.clear();
            }
        });
    }
    testing::join_all(threads, done, "in a destructor that writes to a map");
    own.clear();
    EXPECT_GT(g_echoes.load(), 1000);
    EXPECT_EQ(own.size(), own.keys().size());
    own.insert_or_assign("last", Echo(5));  // destroyed with the map, which it uses as it goes
}

// A copy that throws, wherever the map copies: the exception reaches the
// caller, the map holds what it held, and its locks are free (a write and
// a whole-map walk of the same shard go through after it).
struct ThrowingCopy {
    std::string text;
    static inline int copies_left = -1;  // -1: copies never throw
    explicit ThrowingCopy(std::string t) : text(std::move(t)) {}
    ThrowingCopy(ThrowingCopy&&) = default;
    ThrowingCopy(const ThrowingCopy& o) : text(o.text) {
        if (copies_left == 0) throw std::runtime_error("no copy");
        if (copies_left > 0) --copies_left;
    }
    ThrowingCopy& operator=(const ThrowingCopy&) = default;
    ThrowingCopy& operator=(ThrowingCopy&&) = default;
};

TEST(ShardedLockLifetimeTest, ACopyThatThrowsLeavesTheMapAsItWasAndItsLocksFree) {
    using Map = ZELKShardedLock<std::string, ThrowingCopy>;
    struct Case {
        const char* name;
        int copies_before_throw;
        std::function<void(Map&)> call;
    };
    const Case cases[] = {
        {"get", 0, [](Map& m) { (void)m.get("k"); }},
        {"update_or_insert", 0, [](Map& m) { m.update_or_insert("k", [](ThrowingCopy& v) { v.text = "x"; }, [] { return ThrowingCopy("n"); }); }},
        {"modify_each, the third value", 2, [](Map& m) { m.modify_each([](const std::string&, ThrowingCopy& v) { v.text = "x"; }); }},
        {"collect_all", 1, [](Map& m) { (void)m.collect_all(); }},
        {"collect_where", 1, [](Map& m) { (void)m.collect_where([](const std::string&, const ThrowingCopy&) { return true; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map m = *Map::create(1);  // one shard: every call meets every value
        for (int i = 0; i < 4; ++i) m.insert_or_assign(i == 0 ? "k" : "v" + std::to_string(i), ThrowingCopy("old"));
        ThrowingCopy::copies_left = c.copies_before_throw;
        EXPECT_THROW(c.call(m), std::runtime_error);
        ThrowingCopy::copies_left = -1;
        const auto all = m.collect_all();
        EXPECT_EQ(all.size(), 4u);
        std::size_t changed = 0;
        for (const auto& [k, v] : all) changed += v.text == "x";
        EXPECT_EQ(changed, std::string(c.name).starts_with("modify_each") ? 2u : 0u) << "values changed before the throw";
        m.insert_or_assign("k", ThrowingCopy("new"));
        EXPECT_EQ(m.get("k")->text, "new");
    }
}

// `modify` whose storing needs a copy that throws (a type without a move
// constructor): the exception reaches the caller and the map holds what it
// held, with the key free for the next call. Also when the callback throws
// after asking for the failing copy, and for a key the map lacks.
struct Legacy {
    std::string s;
    static inline bool fail_next_copy = false;
    explicit Legacy(std::string t) : s(std::move(t)) {}
    Legacy(const Legacy& o) : s(o.s) {
        if (fail_next_copy) {
            fail_next_copy = false;
            throw std::runtime_error("no copy");
        }
    }
    Legacy& operator=(const Legacy&) = default;
};

TEST(ShardedLockLifetimeTest, AModifyWhoseStoringCopyThrowsLeavesTheMapAsItWas) {
    struct Case {
        const char* key;
        bool present;
        bool callback_throws;
    } cases[] = {{"present", true, false}, {"present, callback throws", true, true}, {"absent", false, false}};
    for (const Case& c : cases) {
        ZELKShardedLock<std::string, Legacy> m;
        if (c.present) (void)m.insert(c.key, Legacy("a"));
        bool caught = false;
        try {
            m.modify(c.key, [&](std::optional<Legacy>& slot) {
                if (slot) {
                    slot->s = "b";
                } else {
                    slot.emplace("b");
                }
                Legacy::fail_next_copy = true;
                if (c.callback_throws) throw std::logic_error("callback");
            });
        } catch (const std::exception& e) {
            caught = true;
            EXPECT_STREQ(e.what(), c.callback_throws ? "callback" : "no copy") << c.key;
        }
        Legacy::fail_next_copy = false;
        EXPECT_TRUE(caught) << c.key;
        EXPECT_EQ(m.contains_key(c.key), c.present) << c.key;
        if (c.present) {
            EXPECT_EQ(m.get(c.key)->s, "a") << c.key;
        }
        m.modify(c.key, [](std::optional<Legacy>& slot) { slot.emplace("c"); });
        (void)m.insert(c.key, Legacy("d"));
        EXPECT_EQ(m.get(c.key)->s, "d") << c.key;
        EXPECT_EQ(m.size(), 1u) << c.key;
    }
}

// `insert` and `remove` hand a value back. For a type that only copies,
// the copy that fails may be any of the call's copies: the call either
// completes (and hands the old value back) or throws with the map as it
// was; no value is lost.
struct CopyOnly {
    std::string s;
    static inline int copies = 0;
    static inline int fail_at = -1;  // the copy that throws, counted from 0
    explicit CopyOnly(std::string t) : s(std::move(t)) {}
    CopyOnly(const CopyOnly& o) : s(o.s) {
        if (copies++ == fail_at) throw std::runtime_error("no copy");
    }
    CopyOnly& operator=(const CopyOnly&) = default;
};

TEST(ShardedLockLifetimeTest, AWriteThatHandsAValueBackCompletesOrChangesNothing) {
    using Map = ZELKShardedLock<std::string, CopyOnly>;
    struct Case {
        const char* name;
        std::function<std::optional<CopyOnly>(Map&)> call;
        std::optional<std::string> after;  // what "k" holds once the call completes
    };
    const Case cases[] = {
        {"insert over a value", [](Map& m) { return m.insert("k", CopyOnly("new")); }, "new"},
        {"remove", [](Map& m) { return m.remove("k"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        for (int fail_at = 0;; ++fail_at) {
            SCOPED_TRACE(std::string(c.name) + ", copy " + std::to_string(fail_at) + " throws");
            Map m = *Map::create(1);
            (void)m.insert("k", CopyOnly("old"));
            (void)m.insert("other", CopyOnly("kept"));
            CopyOnly::copies = 0;
            CopyOnly::fail_at = fail_at;
            std::optional<std::string> back;  // (no copy of the value after the call)
            bool threw = false;
            try {
                const std::optional<CopyOnly> r = c.call(m);
                if (r) back = r->s;
            } catch (const std::runtime_error&) {
                threw = true;
            }
            CopyOnly::fail_at = -1;
            EXPECT_EQ(m.get("other")->s, "kept");
            if (threw) {
                ASSERT_TRUE(m.contains_key("k")) << "the call threw after taking the value out";
                EXPECT_EQ(m.get("k")->s, "old") << "the call threw after storing";
                continue;
            }
            EXPECT_EQ(back, "old");
            EXPECT_EQ(m.contains_key("k"), c.after.has_value());
            if (c.after) {
                EXPECT_EQ(m.get("k")->s, *c.after);
            }
            EXPECT_GT(fail_at, 0) << "no copy made: the case tests nothing";
            break;
        }
    }
}

// Code that runs as a thread ends uses the map: a thread_local object's
// destructor, and a host's thread-specific data destructor that uses it in
// the first round of such destructors, in the last, or in every one. Ten
// thousand such threads leave nothing behind: the heap holds what the map
// holds right after.
TextMap* g_used_at_exit = nullptr;
struct UsesTheMapAtThreadExit {
    ~UsesTheMapAtThreadExit() {
        if (!g_used_at_exit) return;
        (void)g_used_at_exit->get("k0");
        g_used_at_exit->insert_or_assign("at exit", std::string(16 * 1024, 'x'));
    }
};
thread_local UsesTheMapAtThreadExit t_uses_the_map_at_exit;

pthread_key_t g_host_key;
enum class Rounds { First, Last, Every };
Rounds g_rounds = Rounds::First;
void host_key_destructor(void* p) {
    const auto round = reinterpret_cast<std::intptr_t>(p);
    const bool last = round >= PTHREAD_DESTRUCTOR_ITERATIONS;
    if (g_rounds != Rounds::Last || last) {
        (void)g_used_at_exit->get("k0");
        const std::string k = "t" + std::to_string(round % 8);
        g_used_at_exit->insert_or_assign(k, std::string(200, 'a'));
        g_used_at_exit->insert_or_assign(k, std::string(200, 'b'));
    }
    if (g_rounds != Rounds::First && !last) pthread_setspecific(g_host_key, reinterpret_cast<void*>(round + 1));
}

TEST(ShardedLockLifetimeTest, TenThousandThreadsWithExitCodeThatUsesTheMapLeaveNothingBehind) {
    TextMap m;
    g_used_at_exit = &m;
    ASSERT_EQ(pthread_key_create(&g_host_key, host_key_destructor), 0);
    m.insert_or_assign("k0", "v");
    m.insert_or_assign("at exit", std::string(16 * 1024, 'x'));
    for (int i = 0; i < 8; ++i) m.insert_or_assign("t" + std::to_string(i), std::string(200, 'b'));
    const std::size_t before = testing::malloc_in_use();
    struct Kind {
        const char* name;
        Rounds rounds;
        bool thread_local_object;
    };
    const Kind kinds[] = {{"a thread_local object", Rounds::First, true},
                          {"a key's destructor, first round", Rounds::First, false},
                          {"a key's destructor, last round", Rounds::Last, false},
                          {"a key's destructor, every round", Rounds::Every, false}};
    constexpr int kThreads = 10000;
    for (const Kind& k : kinds) {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer ends its bookkeeping of a thread in the last
        // round of key destructors: code it watches cannot run after that.
        if (k.rounds != Rounds::First) continue;
#endif
        g_rounds = k.rounds;
        for (int i = 0; i < kThreads; i += 4) {
            std::thread batch[4];
            for (auto& t : batch) {
                t = std::thread([&] {
                    if (k.thread_local_object) {
                        (void)&t_uses_the_map_at_exit;
                    } else {
                        pthread_setspecific(g_host_key, reinterpret_cast<void*>(1));
                    }
                    m.insert_or_assign("s" + std::to_string(i % 8), std::string(200, 's'));
                });
            }
            for (auto& t : batch) t.join();
        }
        EXPECT_LT(testing::malloc_in_use(), before + kMiB / 2)
            << k.name << ": +" << (testing::malloc_in_use() - before) / 1024 << " KiB after " << kThreads << " threads";
    }
    pthread_key_delete(g_host_key);
    g_used_at_exit = nullptr;
}

// Values whose destructor removes a key from the map that holds them, as a
// handle that unregisters itself does: those still held when the map goes
// are destroyed while it is whole (and use it as it goes), none after.
struct SelfRemoving;
using SelfRemovingMap = ZELKShardedLock<std::string, std::shared_ptr<SelfRemoving>>;
std::atomic<bool> g_self_removing_map_gone{false};
std::atomic<int> g_destroyed_after_their_map{0};
struct SelfRemoving {
    SelfRemovingMap* map = nullptr;
    std::string id;
    ~SelfRemoving() {
        if (g_self_removing_map_gone.load()) {
            ++g_destroyed_after_their_map;
            return;
        }
        if (map) (void)map->remove(id);
    }
};

TEST(ShardedLockLifetimeTest, ValuesThatUseTheirMapAreDestroyedWhileItIsWhole) {
    g_self_removing_map_gone = false;
    g_destroyed_after_their_map = 0;
    {
        SelfRemovingMap m = *SelfRemovingMap::create(1);
        for (std::uint64_t n = 0; n < 2000; ++n) {
            auto h = std::make_shared<SelfRemoving>();
            h->map = &m;
            h->id = "side" + std::to_string(n);
            (void)m.insert("side" + std::to_string(n), nullptr);
            (void)m.insert("k" + std::to_string(n % 4), std::move(h));
            if (n % 3 == 0) (void)m.remove("side" + std::to_string(n - 1));
        }
        for (int i = 0; i < 64; ++i) {
            auto h = std::make_shared<SelfRemoving>();
            h->map = &m;
            h->id = "k" + std::to_string(i);  // removes the key that held it (gone by then) as the map goes
            m.insert_or_assign("held" + std::to_string(i), std::move(h));
        }
    }
    g_self_removing_map_gone = true;
    EXPECT_EQ(g_destroyed_after_their_map.load(), 0);
}

// The last two copies of a map destroyed at once, on two threads: one of
// them still destroys the values while the map is whole, and each value's
// destructor uses the copy its thread is destroying (the sanitizer passes
// see a use of a map already taken apart).
struct UsesTheCopyGoing;
using CopiesMap = ZELKShardedLock<std::string, UsesTheCopyGoing>;
thread_local CopiesMap* t_copy_going = nullptr;
std::atomic<int> g_uses_while_whole{0};
struct UsesTheCopyGoing {
    bool armed = false;
    ~UsesTheCopyGoing() {
        if (!armed || !t_copy_going) return;
        bool found = false;
        for (int i = 0; i < 64; ++i) found |= t_copy_going->contains_key("absent" + std::to_string(i));  // every shard, most likely
        if (!found) ++g_uses_while_whole;
    }
};

TEST(ShardedLockLifetimeTest, TheLastTwoCopiesDestroyedAtOnceDestroyTheValuesWhileTheMapIsWhole) {
    constexpr int kRounds = 500;
    g_uses_while_whole = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto* a = new CopiesMap();
        a->insert_or_assign("k", UsesTheCopyGoing{});
        a->modify("k", [](std::optional<UsesTheCopyGoing>& v) { v->armed = true; });
        auto* b = new CopiesMap(*a);
        std::atomic<int> ready{0};
        auto destroy = [&ready](CopiesMap* m) {
            ++ready;
            while (ready.load() < 2) {
            }
            t_copy_going = m;
            delete m;
            t_copy_going = nullptr;
        };
        std::thread t1(destroy, a), t2(destroy, b);
        t1.join();
        t2.join();
    }
    EXPECT_EQ(g_uses_while_whole.load(), kRounds);
}

// A value's destructor that assigns another map to the copy of its map
// that is ending (as the map's scope ends, or as a walk drops the value
// holding the last copy): the map it was given stays whole, and goes in
// turn when its own last copy ends; every value is destroyed once.
// Counts the live objects of a value type in `Live`.
template <std::atomic<int>& Live>
struct LiveCount {
    LiveCount() { ++Live; }
    LiveCount(const LiveCount&) { ++Live; }
    LiveCount& operator=(const LiveCount&) = default;
    ~LiveCount() { --Live; }
};

struct Reassigns;
using ReassignedMap = ZELKShardedLock<std::string, Reassigns>;
std::atomic<int> g_reassigns_live{0};
ReassignedMap* g_to_reassign = nullptr;
ReassignedMap* g_reassigned_from = nullptr;
std::unique_ptr<ReassignedMap> g_reassign_holder;
bool g_reassign_armed = false;  // set once the inserts' temporaries are gone
struct Reassigns : LiveCount<g_reassigns_live> {
    int role = 0;  // 1: ends the map (drops its last copy), 2: assigns it
    Reassigns() = default;
    explicit Reassigns(int r) : role(r) {}
    ~Reassigns() {
        if (!g_reassign_armed) return;
        if (role == 1 && g_reassign_holder) {
            g_reassign_holder.reset();
        } else if (role == 2 && g_to_reassign && !g_reassign_holder) {
            *std::exchange(g_to_reassign, nullptr) = *g_reassigned_from;
        }
    }
};

TEST(ShardedLockLifetimeTest, AValueThatAssignsTheEndingMapLeavesTheMapItGaveWhole) {
    for (const bool by_a_walk : {false, true}) {
        SCOPED_TRACE(by_a_walk ? "the walk dropping the last copy" : "the map's scope ending");
        {
            ReassignedMap other;
            for (int i = 0; i < 100; ++i) other.insert("o" + std::to_string(i), Reassigns{});
            g_reassigned_from = &other;
            g_reassign_holder = std::make_unique<ReassignedMap>();
            ReassignedMap* m = g_reassign_holder.get();
            g_to_reassign = m;
            for (int i = 0; i < 200; ++i) m->insert("k" + std::to_string(i), Reassigns{2});
            if (by_a_walk) m->insert("ender", Reassigns{1});
            g_reassign_armed = true;
            if (by_a_walk) {
                m->clear();
            } else {
                g_reassign_holder.reset();
            }
            g_reassign_armed = false;
            EXPECT_EQ(g_to_reassign, nullptr);  // assigned
            EXPECT_EQ(other.size(), 100u);
            other.insert("after", Reassigns{});
            EXPECT_EQ(g_reassigns_live.load(), 101);
        }
        EXPECT_EQ(g_reassigns_live.load(), 0);
    }
}

// A copy of the map made by a value's destructor as the map's last copy
// ends: the end under way empties the map, and the copy uses it on; what it
// adds goes at its own end, while the map is whole (their destructors use
// it). Copies made and dropped by values' destructors during the end (a
// handle taken for a moment) leave the map to the end under way, one value
// after another, not each inside the one before.
struct CopiesItsMap;
using KeptMap = ZELKShardedLock<std::string, CopiesItsMap>;
KeptMap* g_kept_ending = nullptr;
KeptMap* g_kept_copy = nullptr;
std::atomic<int> g_kept_live{0};
bool g_kept_saw_it_whole = true;
struct CopiesItsMap : LiveCount<g_kept_live> {
    int role = 0;  // 1: copies the ending map, 2: uses the copy as it goes
    CopiesItsMap() = default;
    explicit CopiesItsMap(int r) : role(r) {}
    ~CopiesItsMap() {
        if (role == 1 && g_kept_ending && !g_kept_copy) g_kept_copy = new KeptMap(*g_kept_ending);
        if (role == 2 && g_kept_copy) g_kept_saw_it_whole = g_kept_saw_it_whole && !g_kept_copy->contains_key("absent");
    }
};

TEST(ShardedLockLifetimeTest, ACopyMadeAsTheMapEndsUsesItOnAndDestroysWhatItAddsInTurn) {
    {
        KeptMap m;
        for (int i = 0; i < 50; ++i) m.insert("k" + std::to_string(i), CopiesItsMap{});
        m.insert("copier", CopiesItsMap{});
        m.modify("copier", [](std::optional<CopiesItsMap>& v) { v->role = 1; });
        g_kept_ending = &m;
    }
    g_kept_ending = nullptr;
    ASSERT_NE(g_kept_copy, nullptr);
    const int kept = g_kept_live.load();
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(g_kept_copy->size(), 0u);
    for (int i = 0; i < 20; ++i) g_kept_copy->insert("later" + std::to_string(i), CopiesItsMap{2});
    {
        KeptMap another(*g_kept_copy);  // a copy of the copy ends first: the map stays
    }
    EXPECT_EQ(static_cast<int>(g_kept_copy->size()), kept + 20);
    delete g_kept_copy;
    g_kept_copy = nullptr;
    EXPECT_EQ(g_kept_live.load(), 0);
    EXPECT_TRUE(g_kept_saw_it_whole);
}

// Values whose destructor takes a handle to the ending map for a moment, or
// puts the next of a long chain of values into it: each is destroyed by the
// end under way, none inside another's destructor, and the chain's last
// while the map is whole.
struct Handles;
using HandledMap = ZELKShardedLock<std::string, Handles>;
HandledMap* g_handled = nullptr;
std::atomic<int> g_handles_live{0};
thread_local int t_handle_depth = 0;
int g_deepest_handle = 0;
struct Handles : LiveCount<g_handles_live> {
    int chain = -1;  // the links of the chain still to come; -1: takes a handle; -2: moved from
    Handles() = default;
    explicit Handles(int c) : chain(c) {}
    Handles(const Handles&) = default;
    Handles(Handles&& o) noexcept : LiveCount(o), chain(std::exchange(o.chain, -2)) {}
    Handles& operator=(const Handles&) = default;
    ~Handles() {
        if (!g_handled || chain == -2) return;
        g_deepest_handle = std::max(g_deepest_handle, ++t_handle_depth);
        if (chain < 0) {
            HandledMap handle(*g_handled);
            (void)handle.contains_key("settings");
        } else if (chain > 0) {
            g_handled->insert("link" + std::to_string(chain), Handles{chain - 1});
        }
        --t_handle_depth;
    }
};

TEST(ShardedLockLifetimeTest, HandlesAndLongChainsTakenDuringTheEndNeitherNestNorOutliveIt) {
    {
        HandledMap m;
        for (int i = 0; i < 5000; ++i) m.insert("h" + std::to_string(i), Handles{});
        m.insert("chain", Handles{5000});
        g_handled = &m;
    }
    g_handled = nullptr;
    EXPECT_EQ(g_deepest_handle, 1);
    EXPECT_EQ(g_handles_live.load(), 0);
}

// A process forked while a map's end runs on another thread, a copy of the
// map made by a value's destructor during that end: the child, which has
// not that thread, ends the map itself when it drops its copy.
struct ForkedDuringTheEnd;
using EndingMap = ZELKShardedLock<std::string, ForkedDuringTheEnd>;
EndingMap* g_ending_copy = nullptr;
std::atomic<int> g_ending_live{0};
std::atomic<int> g_ending_step{0};  // 1: the copy is made; 2: forked
EndingMap* g_ending_map = nullptr;    // set once the map is filled
struct ForkedDuringTheEnd : LiveCount<g_ending_live> {
    bool copies = false;
    ~ForkedDuringTheEnd() {
        if (!copies || !g_ending_map) return;
        EndingMap* copy_from = std::exchange(g_ending_map, nullptr);
        g_ending_copy = new EndingMap(*copy_from);
        g_ending_step = 1;
        while (g_ending_step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(ShardedLockLifetimeTest, AChildForkedWhileAMapEndsOnAnotherThreadEndsItsCopyItself) {
    auto* m = new EndingMap();
    for (int i = 0; i < 100; ++i) m->insert("k" + std::to_string(i), ForkedDuringTheEnd{});
    m->insert("copier", ForkedDuringTheEnd{});
    m->modify("copier", [](std::optional<ForkedDuringTheEnd>& v) { v->copies = true; });
    g_ending_map = m;
    std::thread ending([m] { delete m; });
    ASSERT_TRUE(testing::wait_until([] { return g_ending_step.load() == 1; }));
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        // What the parent's ending thread held at the fork is not the
        // child's: what the map holds is.
        for (int i = 0; i < 10; ++i) g_ending_copy->insert("child" + std::to_string(i), ForkedDuringTheEnd{});
        const int before = g_ending_live.load();
        const auto in_map = static_cast<int>(g_ending_copy->size());
        delete g_ending_copy;
        _exit(in_map >= 10 && g_ending_live.load() == before - in_map ? 0 : 1);
    }
    g_ending_step = 2;
    ending.join();
    ASSERT_GT(pid, 0);
    const auto status = testing::wait_for_child(pid, testing::kChildEnds, "the forked child");
    EXPECT_TRUE(testing::exited_cleanly(status)) << "status " << status.value_or(-1);
    delete g_ending_copy;
    g_ending_copy = nullptr;
    EXPECT_EQ(g_ending_live.load(), 0);
}

// An assignment to a map variable: the map it held goes first, its values'
// destructors finding it in the variable (as when the variable is
// destroyed), so what they remove through it is theirs, not the new map's.
struct Unindexes;
using IndexMap = ZELKShardedLock<std::string, Unindexes>;
IndexMap* g_index_owner = nullptr;
struct Unindexes {
    std::string index;
    ~Unindexes() {
        if (!index.empty() && g_index_owner) (void)g_index_owner->remove(index);
    }
};

TEST(ShardedLockLifetimeTest, AnAssignmentEndsTheMapItReplacesBeforeTakingTheNewOne) {
    IndexMap a, b;
    b.insert("index:alice", Unindexes{});
    b.insert("alice", Unindexes{});
    a.insert("index:alice", Unindexes{});
    a.insert("alice", Unindexes{});
    a.modify("alice", [](std::optional<Unindexes>& v) { v->index = "index:alice"; });
    g_index_owner = &a;
    a = b;
    g_index_owner = nullptr;
    EXPECT_EQ(b.size(), 2u);
    EXPECT_TRUE(a.contains_key("index:alice"));
}

// Maps held by values: a replaced value holds the last copy of another map,
// or of the very map it is in. The write that drops it destroys that map
// before it returns, through every kind of write.
struct HoldsAMap;
using OuterMap = ZELKShardedLock<std::string, HoldsAMap>;
struct HoldsAMap {
    std::shared_ptr<TextMap> other;
    std::shared_ptr<OuterMap> self;
};

// The walks that drop values as they go (remove_where, clear, modify_each)
// dropping the value that holds the map's last copy: the map's end destroys
// the other values, which use the map as they go, while it is whole; none is
// destroyed after it has gone.
struct Unregisters;
using RegistryMap = ZELKShardedLock<std::string, Unregisters>;
struct Registry {
    struct Gone {
        bool* flag;
        ~Gone() { *flag = true; }
    };
    bool gone = false;
    Gone mark{&gone};  // destroyed after the map, so set once it has gone
    RegistryMap map;
};
int g_after_the_map = 0;
struct Unregisters {
    std::shared_ptr<Registry> last;  // the map's last copy, in one value
    Registry* registry = nullptr;
    std::string id;
    Unregisters() = default;
    Unregisters(std::shared_ptr<Registry> l, Registry* r, std::string i) : last(std::move(l)), registry(r), id(std::move(i)) {}
    Unregisters(const Unregisters&) = default;
    Unregisters(Unregisters&& o) noexcept : last(std::move(o.last)), registry(std::exchange(o.registry, nullptr)), id(std::move(o.id)) {}
    Unregisters& operator=(const Unregisters&) = default;
    Unregisters& operator=(Unregisters&& o) noexcept {
        last = std::move(o.last);
        registry = std::exchange(o.registry, nullptr);
        id = std::move(o.id);
        return *this;
    }
    ~Unregisters() {
        if (!registry) return;
        if (registry->gone) {
            ++g_after_the_map;
            return;
        }
        (void)registry->map.remove(id + "-side");
    }
};

TEST(ShardedLockLifetimeTest, AWalkThatDropsTheMapsLastCopyLeavesNoValueToOutliveTheMap) {
    const std::pair<const char*, std::function<void(RegistryMap&)>> walks[] = {
        {"remove_where", [](RegistryMap& m) { m.remove_where([](const std::string& k, const Unregisters&) { return k == "holder"; }); }},
        {"clear", [](RegistryMap& m) { m.clear(); }},
        {"modify_each", [](RegistryMap& m) { m.modify_each([](const std::string&, Unregisters& v) { v.last.reset(); }); }},
    };
    for (const auto& [name, walk] : walks) {
        SCOPED_TRACE(name);
        g_after_the_map = 0;
        auto registry = std::make_shared<Registry>();
        Registry* r = registry.get();
        for (int i = 0; i < 200; ++i) {
            const std::string id = "v" + std::to_string(i);
            r->map.insert_or_assign(id, Unregisters(nullptr, r, id));
            r->map.insert_or_assign(id + "-side", Unregisters());
        }
        r->map.insert_or_assign("holder", Unregisters(std::move(registry), r, "holder"));
        RegistryMap* m = &r->map;
        walk(*m);  // the map goes with the holder, in the middle of the walk
        EXPECT_EQ(g_after_the_map, 0);
    }
}

TEST(ShardedLockLifetimeTest, AValueHoldingTheLastCopyOfAMapDestroysItWhenDropped) {
    using Drop = std::function<void(OuterMap&)>;
    const std::pair<const char*, Drop> drops[] = {
        {"insert_or_assign", [](OuterMap& m) { m.insert_or_assign("k", HoldsAMap{}); }},
        {"insert", [](OuterMap& m) { (void)m.insert("k", HoldsAMap{}); }},
        {"remove", [](OuterMap& m) { (void)m.remove("k"); }},
        {"modify", [](OuterMap& m) { m.modify("k", [](std::optional<HoldsAMap>& v) { v.reset(); }); }},
        {"remove_where", [](OuterMap& m) { m.remove_where([](const std::string&, const HoldsAMap&) { return true; }); }},
        {"clear", [](OuterMap& m) { m.clear(); }},
    };
    for (const auto& [name, drop] : drops) {
        SCOPED_TRACE(name);
        std::weak_ptr<TextMap> inner_gone;
        {
            OuterMap outer;
            auto inner = std::make_shared<TextMap>();
            inner->insert_or_assign("a", std::string(1000, 'x'));
            inner_gone = inner;
            outer.insert_or_assign("k", HoldsAMap{std::move(inner), nullptr});
            drop(outer);
            EXPECT_TRUE(inner_gone.expired());
        }
        std::weak_ptr<OuterMap> self_gone;
        {
            auto self = std::make_shared<OuterMap>();
            self_gone = self;
            OuterMap* m = self.get();
            for (int i = 0; i < 20; ++i) m->insert_or_assign("x" + std::to_string(i), HoldsAMap{});
            m->insert_or_assign("k", HoldsAMap{nullptr, std::move(self)});
            drop(*m);  // the map's last copy goes with the value
        }
        EXPECT_TRUE(self_gone.expired());
    }
}

// At a program's end: values of a static map whose destructor writes to
// another static map made before it (so destroyed after it), written by the
// program's threads and its main thread. Every value is destroyed as the map
// goes, before the map it writes to has gone.
struct NamesMap : TextMap {
    ~NamesMap() { gone = true; }
    static inline std::atomic<bool> gone{false};
};
NamesMap g_names;
std::atomic<int> g_named_live{0};
struct Named {
    std::string id;
    explicit Named(std::string i) : id(std::move(i)) { ++g_named_live; }
    Named(const Named& o) : id(o.id) { ++g_named_live; }
    Named(Named&& o) noexcept : id(std::move(o.id)) { ++g_named_live; }
    ~Named() {
        --g_named_live;
        if (id.empty()) return;
        if (NamesMap::gone.load()) {
            std::fprintf(stderr, "a value was destroyed after the map its destructor writes to\n");
            std::_Exit(3);
        }
        g_names.insert_or_assign("gone-" + id.substr(0, 2), id);
    }
};
struct AllNamedGone {
    ~AllNamedGone() {
        if (g_named_live.load() != 0) {
            std::fprintf(stderr, "%d values were never destroyed\n", g_named_live.load());
            std::_Exit(4);
        }
    }
};
AllNamedGone g_all_named_gone;  // made before the map: checks after it has gone
ZELKShardedLock<std::string, Named> g_named;

TEST(ShardedLockLifetimeTest, AStaticMapAtAProgramsEndDestroysEveryValueWhileTheMapsItUsesAreWhole) {
    in_child([] {
        for (int i = 0; i < 100; i += 4) {
            std::thread batch[4];
            for (int j = 0; j < 4; ++j) {
                batch[j] = std::thread([i, j] {
                    for (int x = 0; x < 20; ++x) g_named.insert_or_assign("k" + std::to_string(x % 8), Named{std::to_string((i + j) * 100 + x)});
                });
            }
            for (auto& t : batch) t.join();
        }
        for (int x = 0; x < 20; ++x) g_named.insert_or_assign("m" + std::to_string(x), Named{"m" + std::to_string(x)});
    });
}

}  // namespace
}  // namespace zelk
