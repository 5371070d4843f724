#include "core/sharded_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "asleep.hpp"
#include "bounded_threads.hpp"
#include "fork_pace.hpp"
#include "malloc_in_use.hpp"
#include "wait_until.hpp"
#include "child_wait.hpp"

namespace zelk {
namespace {

using Map = ZELKShardedLock<std::string, int>;
using namespace std::chrono_literals;

TEST(ShardedLockTest, FixedShardChoice) {
    EXPECT_EQ(calculate_hash("abc"), 0xef09e0f4895a251dULL);
    EXPECT_EQ(calculate_hash(""), 0x30406ea523c53defULL);
    Map m;
    EXPECT_EQ(m.shard_count(), 16u);
    EXPECT_EQ(m.shard_index("abc"), 13u);
    EXPECT_EQ(m.shard_index(""), 15u);
    // keys of every length around the 8-byte block edge hash consistently
    for (std::size_t n = 0; n < 20; ++n) {
        std::string k(n, 'k');
        EXPECT_EQ(calculate_hash(k), siphash13(0, 0, k + '\xff')) << n;
    }
}

TEST(ShardedLockTest, PairedHashEqualsTwoSingleHashes) {
    const SipKey a{0, 0}, b{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    for (std::size_t n = 0; n < 40; ++n) {
        std::string k;
        for (std::size_t i = 0; i < n; ++i) k += static_cast<char>('a' + i * 7 % 26);
        const auto [ha, hb] = siphash13_text_pair(a, b, k);
        EXPECT_EQ(ha, calculate_hash(k)) << n;
        EXPECT_EQ(hb, siphash13_text(b.k0, b.k1, k)) << n;
    }
}

TEST(ShardedLockTest, UpdateOrInsert) {
    Map m;
    int made = 0;
    m.update_or_insert("a", [](int& v) { v += 10; }, [&] { ++made; return 1; });
    EXPECT_EQ(m.get("a"), 1);
    m.update_or_insert("a", [](int& v) { v += 10; }, [&] { ++made; return 1; });
    EXPECT_EQ(m.get("a"), 11);
    EXPECT_EQ(made, 1);
}

TEST(ShardedLockTest, SingleKeyOperations) {
    Map m;
    EXPECT_EQ(m.insert("a", 1), std::nullopt);
    EXPECT_EQ(m.insert("a", 2), 1);
    EXPECT_EQ(m.get("a"), 2);
    EXPECT_EQ(m.remove("a"), 2);
    EXPECT_EQ(m.get("a"), std::nullopt);
    EXPECT_EQ(m.remove("a"), std::nullopt);
    Map copy = m;  // copies share the shards
    copy.insert("b", 3);
    EXPECT_EQ(m.get("b"), 3);
}

TEST(ShardedLockTest, WholeMapOperations) {
    Map m;
    EXPECT_TRUE(m.collect_all().empty());
    for (int i = 0; i < 100; ++i) m.insert("k" + std::to_string(i), i);
    m.insert("k1", 1000);
    auto all = m.collect_all();
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(all["k1"], 1000);
    EXPECT_EQ(m.collect_where([](const std::string&, int v) { return v >= 90; }).size(), 11u);
    EXPECT_EQ(m.remove_where([](const std::string&, int) { return false; }), 0u);
    EXPECT_EQ(m.remove_where([](const std::string&, int) { return true; }), 100u);
    EXPECT_TRUE(m.collect_all().empty());
}

// Enough keys for long bucket chains in every shard: each key is found by
// its own text, replaced and removed alone.
TEST(ShardedLockTest, ManyKeysEachFoundByItsOwnText) {
    Map m;
    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(m.insert("user:" + std::to_string(i), i), std::nullopt);
    for (int i = 0; i < kKeys; i += 2) ASSERT_EQ(m.insert("user:" + std::to_string(i), -i), i);
    for (int i = 0; i < kKeys; i += 3) ASSERT_EQ(m.remove("user:" + std::to_string(i)), i % 2 ? i : -i);
    std::size_t left = 0;
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "user:" + std::to_string(i);
        const std::optional<int> want = i % 3 == 0 ? std::nullopt : std::optional<int>(i % 2 ? i : -i);
        ASSERT_EQ(m.get(key), want) << key;
        EXPECT_EQ(m.contains_key(key), want.has_value()) << key;
        left += want.has_value();
    }
    EXPECT_EQ(m.size(), left);
    EXPECT_EQ(m.keys().size(), left);
    EXPECT_EQ(m.get("user:"), std::nullopt);
    EXPECT_EQ(m.get("user:10000"), std::nullopt);
}

TEST(ShardedLockTest, ZeroShardsRefused) {
    EXPECT_FALSE(Map::create(0).has_value());
    auto one = Map::create(1);
    ASSERT_TRUE(one.has_value());
    one->insert("x", 1);
    EXPECT_EQ(one->shard_index("abc"), 0u);
}

// A map moved from (constructed or assigned from) stays a copy of the same
// map: it reads and takes writes, seen by the map it was moved to.
TEST(ShardedLockTest, AMapMovedFromStaysACopyOfTheSameMap) {
    Map a;
    a.insert("x", 1);
    Map b = std::move(a);
    EXPECT_EQ(a.get("x"), 1);  // NOLINT(bugprone-use-after-move)
    a.insert("y", 2);
    EXPECT_EQ(b.get("y"), 2);
    Map c;
    c = std::move(b);
    EXPECT_EQ(b.size(), 2u);  // NOLINT(bugprone-use-after-move)
    b.clear();
    EXPECT_EQ(c.size(), 0u);
}

TEST(ShardedLockTest, ConcurrentModifyLosesNoUpdate) {
    Map m;
    constexpr int kThreads = 8, kIncrements = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                m.modify("counter", [](std::optional<int>& slot) { slot = slot.value_or(0) + 1; });
                m.modify("k" + std::to_string(i % 7), [](std::optional<int>& slot) { slot = slot.value_or(0) + 1; });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(m.get("counter"), kThreads * kIncrements);
    int total = 0;
    for (int i = 0; i < 7; ++i) total += m.get("k" + std::to_string(i)).value_or(0);
    EXPECT_EQ(total, kThreads * kIncrements);
    // an emptied slot removes the key; the return value passes through
    bool existed = m.modify("counter", [](std::optional<int>& slot) {
        bool had = slot.has_value();
        slot.reset();
        return had;
    });
    EXPECT_TRUE(existed);
    EXPECT_EQ(m.get("counter"), std::nullopt);
}

// Inserts racing on one key hand back each value they replace exactly once:
// every value stored comes back from the insert that replaced it, or is the
// one left at the end. Both for a value whose copy cannot throw and for one
// whose copy may (a text on the heap), which are copied at different points
// of the replacement.
template <class V, class Make>
void each_replaced_value_comes_back_once(Make make) {
    ZELKShardedLock<std::string, V> m;
    constexpr int kThreads = 4, kInserts = 2000;
    m.insert("hot", make(-1));
    std::vector<std::vector<V>> back(kThreads);
    std::atomic<int> without_old{0};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kThreads; ++t) {
        testing::spawn(threads, done, [&, t] {
            for (int i = 0; i < kInserts; ++i) {
                if (auto old = m.insert("hot", make(t * kInserts + i))) {
                    back[t].push_back(std::move(*old));
                } else {
                    ++without_old;
                }
            }
        });
    }
    testing::join_all(threads, done, "inserting");
    EXPECT_EQ(without_old.load(), 0);
    std::vector<V> seen{*m.get("hot")};
    for (auto& b : back) seen.insert(seen.end(), b.begin(), b.end());
    std::vector<V> stored;
    for (int v = -1; v < kThreads * kInserts; ++v) stored.push_back(make(v));
    std::sort(seen.begin(), seen.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_TRUE(seen == stored) << seen.size() << " values came back for " << stored.size() << " stored";
}

TEST(ShardedLockTest, ConcurrentInsertsHandEachReplacedValueBackOnce) {
    static_assert(std::is_nothrow_copy_constructible_v<int> && !std::is_nothrow_copy_constructible_v<std::string>);
    each_replaced_value_comes_back_once<int>([](int v) { return v; });
    each_replaced_value_comes_back_once<std::string>([](int v) { return std::to_string(v) + std::string(40, '.'); });
}

TEST(ShardedLockTest, ShardsDoNotWaitForEachOther) {
    Map m;
    // "abc" is in shard 13, "" in shard 15: a held writer on one leaves the other free.
    std::atomic<bool> done{false};
    std::thread t;
    m.modify("abc", [&](std::optional<int>& slot) {
        t = std::thread([&] {
            m.insert("", 1);
            done = true;
        });
        t.join();
        slot = 1;
    });
    EXPECT_TRUE(done.load());
}

using testing::spawn;

// A value of key `k` written in round `r`: the key's letter, then the round,
// padded so that a torn or freed copy shows.
std::string value_for(int k, int r) {
    std::string v = std::to_string(r) + ":";
    v.append(200, static_cast<char>('a' + k % 26));
    return v;
}
bool well_formed(int k, const std::string& v) {
    const auto colon = v.find(':');
    return colon != std::string::npos && v.size() == colon + 201 &&
           v.find_first_not_of(static_cast<char>('a' + k % 26), colon + 1) == std::string::npos;
}

// While writers replace, add and remove values through every writing call,
// each read sees one whole value, and whole-map reads see whole entries.
TEST(ShardedLockTest, ReadersSeeWholeValuesWhileWritersReplaceThem) {
    ZELKShardedLock<std::string, std::string> m;
    constexpr int kKeys = 64, kRounds = 3000;
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int w = 0; w < 4; ++w) {
        spawn(threads, done, [&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const int k = (r * 7 + w) % kKeys;
                const std::string key = "key:" + std::to_string(k);
                switch ((r + w) % 6) {
                    case 0: m.insert_or_assign(key, value_for(k, r)); break;
                    case 1: {
                        auto old = m.insert(key, value_for(k, r));
                        if (old && !well_formed(k, *old)) ++bad;
                        break;
                    }
                    case 2: m.update_or_insert(key, [&](std::string& v) { v = value_for(k, r); }, [&] { return value_for(k, r); }); break;
                    case 3: m.modify(key, [&](std::optional<std::string>& v) { v = value_for(k, r); }); break;
                    case 4: {
                        auto old = m.remove(key);
                        if (old && !well_formed(k, *old)) ++bad;
                        break;
                    }
                    default:
                        m.remove_where([&](const std::string& kk, const std::string&) { return kk == key; });
                }
            }
        });
    }
    for (int rd = 0; rd < 4; ++rd) {
        spawn(threads, done, [&, rd] {
            for (int r = 0; !stop.load(); ++r) {
                const int k = (r * 13 + rd) % kKeys;
                const std::string key = "key:" + std::to_string(k);
                if (auto v = m.get(key); v && !well_formed(k, *v)) ++bad;
                m.read(key, [&](const std::string* v) {
                    if (v && !well_formed(k, *v)) ++bad;
                });
                m.visit(key, [&](const std::string& v) {
                    if (!well_formed(k, v)) ++bad;
                });
                if (r % 64 == 0) {
                    m.for_each([&](const std::string& kk, const std::string& v) {
                        if (!well_formed(std::stoi(kk.substr(4)), v)) ++bad;
                    });
                }
            }
        });
    }
    for (std::size_t i = 0; i < 4; ++i) done[i].wait();
    stop = true;
    testing::join_all(threads, done, "in the map");
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(m.size(), m.keys().size());
}

// A key stored and then read on one thread is found, while another thread
// removes the key whenever it holds the first of the two values: a removal
// moves the entries behind it, and no write of the key is lost to it.
TEST(ShardedLockTest, AValueJustStoredIsReadBackWhileAnotherThreadRemovesTheKey) {
    Map m;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    spawn(threads, done, [&] {
        while (!stop.load()) {
            if (m.read("race", [](const int* v) { return v && *v == 0; }))
                m.modify("race", [](std::optional<int>& v) {
                    if (v == 0) v.reset();
                });
        }
    });
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
        m.insert_or_assign("race", 0);
        m.insert_or_assign("race", 1);
        if (m.get("race") != 1) ++lost;
    }
    stop = true;
    testing::join_all(threads, done, "in the map");
    EXPECT_EQ(lost, 0);
}

// A long read (a callback that blocks) holds back the writers of its key
// and of its whole shard, as its lock says, until it ends; writers of other
// shards and readers of its own key go on beside it.
TEST(ShardedLockTest, ALongReadHoldsBackWritersOfItsKeyAndShardOnly) {
    ZELKShardedLock<std::string, std::string> m;
    m.insert_or_assign("abc", "held");  // shard 13
    m.insert_or_assign("", "other");    // shard 15
    std::atomic<bool> reading{false}, release{false};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    spawn(threads, done, [&] {
        m.read("abc", [&](const std::string* v) {
            EXPECT_EQ(*v, "held");
            reading = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!reading.load()) std::this_thread::yield();
    // Beside it: another shard's writer and a reader of the same key.
    m.insert_or_assign("", "written");
    EXPECT_EQ(m.get("abc"), "held");
    // Behind it: a writer of its key, and one over its whole shard.
    std::atomic<int> behind{0};
    spawn(threads, done, [&] {
        m.insert_or_assign("abc", "replaced");
        ++behind;
    });
    spawn(threads, done, [&] {
        m.remove_where([](const std::string& k, const std::string&) { return k == "nothing"; });
        ++behind;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(behind.load(), 0);
    release = true;
    testing::join_all(threads, done, "behind a long read");
    EXPECT_EQ(behind.load(), 2);
    EXPECT_EQ(m.get("abc"), "replaced");
    EXPECT_EQ(m.get(""), "written");
}

// A walk beside a hot key whose writers keep coming, back to back, so that
// one always waits: the walk gets past the hot key while they still come (a
// map whose waiting writers always went first would keep it out until they
// stop, and they stop only when the walk is done). Once behind a long write
// (asleep), once meeting the stream as it flows. A walk that reads, as a new
// session's count of the user's sessions does.
TEST(ShardedLockTest, AWalkGetsPastAHotKeyWhoseWritersKeepComing) {
    for (const bool keys_only : {false, true}) {
        for (const bool behind_a_long_write : {false, true}) {
            SCOPED_TRACE(std::string(keys_only ? "collect_where" : "for_each") +
                         (behind_a_long_write ? ", behind a long write" : ""));
            Map m;
            for (int i = 0; i < 200; ++i) m.insert_or_assign("k" + std::to_string(i), i);
            m.insert_or_assign("hot", 0);
            std::atomic<bool> holding{false}, release{false}, walked{false}, walked_hot{false};
            std::vector<std::thread> threads;
            std::vector<std::future<void>> done;
            if (behind_a_long_write) {
                spawn(threads, done, [&] {
                    m.modify("hot", [&](std::optional<int>&) {
                        holding = true;
                        while (!release.load()) std::this_thread::sleep_for(1ms);
                    });
                });
                ASSERT_TRUE(testing::wait_until([&] { return holding.load(); }));
            }
            for (int t = 0; t < 3; ++t) {
                spawn(threads, done, [&] {
                    while (!walked.load()) m.modify("hot", [](std::optional<int>& v) { ++*v; });
                });
            }
            testing::ThreadId id;
            spawn(threads, done, [&] {
                id.publish();
                auto seen = [&](const std::string& k) {
                    if (k == "hot") walked_hot = true;
                };
                if (keys_only) {
                    (void)m.collect_where([&](const std::string& k, int) {
                        seen(k);
                        return false;
                    });
                } else {
                    m.for_each([&](const std::string& k, int) { seen(k); });
                }
                walked = true;
            });
            if (behind_a_long_write) {
                ASSERT_TRUE(id.wait_asleep());
                release = true;
            }
            testing::join_all(threads, done, "beside the hot key");
            EXPECT_TRUE(walked_hot.load());
        }
    }
}

// No stream of readers starves a writer: a writer of a key that eight
// threads read without pause gets each of its values in, and readers then
// see it.
TEST(ShardedLockTest, AWriterGetsInWhileReadersStream) {
    Map m;
    m.insert("hot", -1);
    std::atomic<bool> stop{false};
    std::atomic<int> last_seen{-1};
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int rd = 0; rd < 8; ++rd) {
        spawn(threads, done, [&] {
            while (!stop.load()) {
                const int v = m.get("hot").value_or(-2);
                int seen = last_seen.load();
                while (v > seen && !last_seen.compare_exchange_weak(seen, v)) {
                }
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            m.insert("hot", i);
            m.modify("hot", [](std::optional<int>& v) { v = *v; });
        }
    });
    writer.join();
    EXPECT_TRUE(testing::wait_until([&] { return last_seen.load() == 999; }));
    stop = true;
    testing::join_all(threads, done, "in the map");
}

// Values replaced by threads that come and go are destroyed by the writes
// that replaced them: right after the threads are done, the heap holds what
// the map holds and no more.
TEST(ShardedLockTest, ValuesReplacedByThreadsThatEndAreFreed) {
    ZELKShardedLock<std::string, std::string> m;
    const std::size_t before = testing::malloc_in_use();
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) m.insert_or_assign("k" + std::to_string((t * 40 + i) % 50), std::string(16 * 1024, 'x'));
            });
        }
        for (auto& t : threads) t.join();
        const std::size_t held = testing::malloc_in_use() - before;
        EXPECT_LT(held, 50u * 17 * 1024 + (512u << 10)) << held / 1024 << " KiB after round " << round;
    }
    m.clear();
    EXPECT_LT(testing::malloc_in_use(), before + (256u << 10));
}

// A child process uses the map: a thread of the parent in a read as the
// process forks leaves its stripe readable in the child, and a thread of the
// parent writing right through the fork (but under the address sanitizer,
// whose allocator it would leave locked) leaves the other shards to the
// child; what the child replaces there is destroyed as it goes.
TEST(ShardedLockTest, AForkedChildUsesTheMap) {
    ZELKShardedLock<std::string, std::string> m;
    m.insert_or_assign("abc", "value");  // shard 13
    auto keys_of_shard = [&](std::size_t shard, const char* prefix) {
        std::vector<std::string> keys;
        for (int i = 0; keys.size() < 8; ++i)
            if (std::string k = prefix + std::to_string(i); m.shard_index(k) == shard) keys.push_back(k);
        return keys;
    };
    const std::vector<std::string> busy = keys_of_shard(0, "busy"), mine = keys_of_shard(5, "child");
    std::atomic<bool> holding{false}, release{false}, stop{false};
    std::thread reader([&] {
        m.read("abc", [&](const std::string*) {
            holding = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    std::thread writer([&] {
        if (!testing::kForkWhileAllocating) return;
        for (std::size_t i = 0; !stop.load(); ++i) m.insert_or_assign(busy[i % busy.size()], std::string(1000, 'b'));
    });
    while (!holding.load()) std::this_thread::yield();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a lock left held would hang the child
        const std::size_t before = testing::malloc_in_use();
        bool freed = true;
        for (int i = 0; i < 32; ++i) {
            for (const auto& k : mine) m.insert_or_assign(k, std::string(1u << 20, 'x'));
            freed = freed && testing::malloc_in_use() < before + 12 * (1u << 20);
        }
        for (const auto& k : mine) m.remove(k);
        const bool read = m.get("abc") == "value";
        _exit(freed && read && testing::malloc_in_use() < before + (1u << 20) ? 0 : 1);
    }
    release = true;
    stop = true;
    reader.join();
    writer.join();
    ASSERT_GT(pid, 0);
    const auto ended = testing::wait_for_child(pid, testing::kChildEnds + std::chrono::seconds(30), "the forked child");
    ASSERT_TRUE(ended);
    const int status = *ended;
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Children forked while the parent's threads walk a map none of them has
// written (so no stripe lock exists to be held): each child writes, reads
// and walks it.
TEST(ShardedLockTest, AForkedChildWalksAMapItsParentsThreadsWereWalking) {
    ZELKShardedLock<std::string, int> m;
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;
    if (testing::kForkWhileAllocating) {  // remove_where allocates as it walks
        walkers.emplace_back([&] {
            while (!stop.load()) m.clear();
        });
        walkers.emplace_back([&] {
            while (!stop.load()) m.remove_where([](const std::string&, int) { return true; });
        });
    }
    constexpr int kForks = 30;
    const auto children = testing::fork_children(kForks, [&] {
        m.insert("child", 1);
        const bool read = m.get("child") == 1;
        m.clear();
        m.remove_where([](const std::string&, int) { return true; });
        return read && m.size() == 0 ? 0 : 1;
    });
    // A lock left held would hang a child.
    const testing::ChildEnds ends = testing::wait_for_children(children, std::chrono::seconds(10));
    stop = true;
    for (auto& w : walkers) w.join();
    EXPECT_EQ(children.size(), static_cast<std::size_t>(kForks));
    EXPECT_EQ(ends.hung, 0);
    EXPECT_EQ(ends.failed, 0);
}

}  // namespace
}  // namespace zelk
