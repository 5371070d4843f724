// The connection pool under the drivers, over fake connections: arrival
// order, timeouts, closing, the checks on the way out and back, lazy reaping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "database/conn_pool.hpp"

namespace {

using namespace std::chrono_literals;
using zelk::sql::ConnPool;
using zelk::sql::Outcome;
using zelk::sql::PoolOptions;

// Shared between a test, its pool and the connections. The members are atomic because several
// threads open and close connections at once.
struct Counters {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> fail_opens{0};  // the next n opens fail
};

// Stands in for a driver's connection. Tests set alive and clean through a lease to steer what the
// pool's checks find, and use users to notice two borrowers holding it at the same time.
struct FakeConn {
    Counters* counters;
    int serial;
    bool alive = true;
    bool clean = true;
    std::atomic<int> users{0};
    // Destruction counts as closing, so the counters must outlive the connections; the tests
    // therefore declare them before the pool.
    ~FakeConn() { counters->closed++; }
    bool is_alive() const { return alive; }
    bool make_clean() const { return clean; }
};

using Pool = ConnPool<FakeConn>;

// The opener refuses while fail_opens is above zero and uses up one refusal per call. It holds the
// counters by reference, so they must live as long as the pool.
std::shared_ptr<Pool> make_pool(Counters& c, PoolOptions o) {
    return Pool::create(o, [&c](Pool::Deadline) -> Outcome<std::unique_ptr<FakeConn>> {
        if (c.fail_opens > 0) {
            c.fail_opens--;
            return std::unexpected(std::string("error communicating with database: refused"));
        }
        // Serials start at 1 and follow the order of opening, which lets a test recognise a
        // connection. Refused opens have returned above and do not count.
        int serial = ++c.opened;
        return std::unique_ptr<FakeConn>(new FakeConn{&c, serial});
    });
}

// The timeouts are picked for the tests: a fake clock moved by 11 s passes the idle limit of 10 s,
// and 31 s passes the lifetime of 30 s.
PoolOptions small(std::size_t max, std::chrono::milliseconds wait = 2000ms) {
    PoolOptions o;
    o.max_connections = max;
    o.acquire_timeout = wait;
    o.idle_timeout = 10s;
    o.max_lifetime = 30s;
    return o;
}

// Blocks until n callers are queued, so a test can act at a known moment instead of sleeping. The
// 5 s bound turns a hang into a failure. The fatal assertion leaves only this helper, not the test
// that called it.
void wait_for_waiters(const Pool& p, std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (p.waiting() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(p.waiting(), n);
}

TEST(ConnPool, ReusesTheConnectionItGotBack) {
    Counters c;
    auto p = make_pool(c, small(2));
    int first;
    {
        auto a = p->acquire();
        ASSERT_TRUE(a);
        first = (*a)->serial;
    }
    auto b = p->acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->serial, first);
    EXPECT_EQ(c.opened, 1);
    EXPECT_EQ(p->size(), 1u);
}

// The single connection is held while four threads queue up, and releasing it then lets them
// through one after another.
TEST(ConnPool, WaitersAreServedInArrivalOrder) {
    Counters c;
    auto p = make_pool(c, small(1));
    auto held = p->acquire();
    ASSERT_TRUE(held);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto l = p->acquire();
            ASSERT_TRUE(l);
            std::lock_guard lk(mu);
            order.push_back(i);
        });
        // Starts the next thread only once this one is in the queue; otherwise the scheduler and
        // not the loop would decide the arrival order.
        wait_for_waiters(*p, static_cast<std::size_t>(i + 1));
    }
    { auto release = std::move(*held); }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(c.opened, 1);
}

// With a limit of one and that one held, the second acquire has nothing to get and must give up
// after 60 ms.
TEST(ConnPool, WaitRunsOutAfterTheAcquireTimeout) {
    Counters c;
    auto p = make_pool(c, small(1, 60ms));
    auto held = p->acquire();
    auto started = std::chrono::steady_clock::now();
    auto late = p->acquire();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "pool timed out while waiting for an open connection");
    // Only a lower bound, since a busy machine may wake the caller later.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
    // A caller that gave up must leave the queue, or a later release could be handed to nobody.
    EXPECT_EQ(p->waiting(), 0u);
}

// close() does two things at different times: waiting callers fail straight away, while the call
// itself returns only when the lent connection is back. It runs on its own thread because this one
// still holds the lease.
TEST(ConnPool, CloseFailsWaitersAndWaitsForLentConnections) {
    Counters c;
    auto p = make_pool(c, small(1));
    auto held = p->acquire();
    ASSERT_TRUE(held);
    std::thread waiter([&] {
        auto l = p->acquire();
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error(), "attempted to acquire a connection on a closed pool");
    });
    wait_for_waiters(*p, 1);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        p->close();
        done = true;
    });
    // Joins before the lease is released, which proves that the waiter was turned away and not
    // served.
    waiter.join();
    while (!p->is_closed()) std::this_thread::yield();
    // Gives a close() that wrongly returned early the time to set done.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);  // the lent connection is still out
    { auto release = std::move(*held); }
    closer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(c.closed, 1);
    EXPECT_EQ(p->size(), 0u);
    EXPECT_EQ(p->acquire().error(), "attempted to acquire a connection on a closed pool");
}

// Of the two connections one is idle and one lent. close_nowait() closes the idle one at once and
// does not wait for the other, which is closed when its lease ends.
TEST(ConnPool, CloseNowaitClosesIdleNowAndLentOnReturn) {
    Counters c;
    auto p = make_pool(c, small(3));
    auto a = p->acquire();
    { auto b = p->acquire(); }
    ASSERT_EQ(p->idle_count(), 1u);
    p->close_nowait();
    EXPECT_EQ(c.closed, 1);
    { auto release = std::move(*a); }
    EXPECT_EQ(c.closed, 2);
    EXPECT_EQ(p->size(), 0u);
}

// Liveness is checked when a connection is lent, cleanliness when it comes back. The dead
// connection 1 is replaced by number 2 within the same acquire, so the caller sees no error.
TEST(ConnPool, ChecksOnTheWayOutAndBack) {
    Counters c;
    auto p = make_pool(c, small(2));
    {
        auto a = p->acquire();
        (*a)->alive = false;  // found dead when next lent
    }
    auto b = p->acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->serial, 2);
    EXPECT_EQ(c.closed, 1);
    (*b)->clean = false;  // cannot be made clean: closed instead of kept
    { auto release = std::move(*b); }
    EXPECT_EQ(c.closed, 2);
    EXPECT_EQ(p->size(), 0u);
    auto d = p->acquire();
    // discard() closes the connection at once: the count reaches 3 while the lease object is still
    // in scope.
    d->discard();
    EXPECT_EQ(c.closed, 3);
    EXPECT_EQ(p->size(), 0u);
}

// fresh() is true only when the pool opened the connection for this very lease. That covers the
// waiting callers too, which can be served in two ways.
TEST(ConnPool, LeaseSaysWhetherItsConnectionWasOpenedForIt) {
    Counters c;
    auto p = make_pool(c, small(1));
    {
        auto a = p->acquire();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->fresh());
    }
    auto reused = p->acquire();
    ASSERT_TRUE(reused);
    EXPECT_FALSE(reused->fresh());
    // A waiter handed a returned connection did not open it; one handed the
    // place of a closed connection opens its own.
    std::thread handed([&] {
        auto l = p->acquire();
        ASSERT_TRUE(l);
        EXPECT_FALSE(l->fresh());
    });
    wait_for_waiters(*p, 1);
    { auto back = std::move(*reused); }
    handed.join();
    auto held = p->acquire();
    ASSERT_TRUE(held);
    std::thread placed([&] {
        auto l = p->acquire();
        ASSERT_TRUE(l);
        EXPECT_TRUE(l->fresh());
    });
    wait_for_waiters(*p, 1);
    // Frees a place without handing over a connection, so the waiting thread has to open the
    // second one itself.
    held->discard();
    placed.join();
    EXPECT_EQ(c.opened, 2);
}

// No time limit acts by itself here: the expired connections are closed in the course of the next
// acquire, and an outlived one when its lease ends.
TEST(ConnPool, IdleAndOldConnectionsCloseWhenThePoolIsUsed) {
    // Declared before the pool, so it is in force when connections are opened and is destroyed
    // after the pool.
    zelk::clock::FakeClock clock;
    Counters c;
    auto p = make_pool(c, small(3));
    { auto a = p->acquire(), b = p->acquire(); }
    ASSERT_EQ(p->idle_count(), 2u);
    clock.advance(11s);  // past the idle timeout
    auto fresh = p->acquire();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->serial, 3);
    EXPECT_EQ(c.closed, 2);
    // Past its lifetime, a returned connection is closed rather than kept.
    clock.advance(31s);
    { auto release = std::move(*fresh); }
    EXPECT_EQ(c.closed, 3);
    EXPECT_EQ(p->size(), 0u);
}

// With a limit of one, a place lost to a failed open would block the pool for good. The size of 0
// and the later successful acquire show that it is given back.
TEST(ConnPool, FailedOpenFreesItsPlace) {
    Counters c;
    auto p = make_pool(c, small(1));
    c.fail_opens = 1;
    auto failed = p->acquire();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "error communicating with database: refused");
    EXPECT_EQ(p->size(), 0u);
    // A waiter whose place is freed by a failed open opens one in it.
    auto held = p->acquire();
    std::thread waiter([&] { EXPECT_TRUE(p->acquire()); });
    wait_for_waiters(*p, 1);
    held->discard();
    waiter.join();
    // One connection for the held lease and one for the waiter; the refused attempt is not
    // counted.
    EXPECT_EQ(c.opened, 2);
}

// Eight threads compete for three connections. Nothing is discarded or expires, so no more than
// three are ever opened.
TEST(ConnPool, ConcurrentCallersNeverShareAConnection) {
    Counters c;
    auto p = make_pool(c, small(3));
    std::atomic<int> shared_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto l = p->acquire();
                ASSERT_TRUE(l);
                // fetch_add returns the count before the call, so anything but zero means that
                // another thread holds this connection now. The yield below gives such an overlap
                // more chance to show.
                if ((*l)->users.fetch_add(1) != 0) shared_seen++;
                std::this_thread::yield();
                (*l)->users.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared_seen, 0);
    EXPECT_LE(c.opened, 3);
}

// More borrowers than connections for a fixed time, some of them closing
// what they borrowed: every borrower is served or gives up with the pool's
// time-out text, no connection is lent twice at once, and at the end the
// counts add up (open = opened - closed = idle, nobody waiting).
TEST(ConnPool, MoreBorrowersThanConnectionsForAFixedTime) {
    // The numbers are chosen so that some callers are served and others give up. A lease lasts 1
    // to 4 ms, 2.5 on average, and with 20 callers queued for 4 connections the wait is about five
    // leases, or 12.5 ms, close to the 15 ms timeout.
    constexpr std::size_t kConnections = 4;
    constexpr int kBorrowers = 24;
    Counters c;
    auto p = make_pool(c, small(kConnections, 15ms));
    std::atomic<int> served{0}, timed_out{0}, other{0}, shared_seen{0};
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    std::vector<std::thread> threads;
    for (int t = 0; t < kBorrowers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                auto l = p->acquire();
                if (!l) {
                    (l.error() == zelk::sql::kPoolTimedOut ? timed_out : other)++;
                    continue;
                }
                served++;
                if ((*l)->users.fetch_add(1) != 0) shared_seen++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + (t + i) % 4));
                (*l)->users.fetch_sub(1);
                // With t = 0 this discards on rounds 0, 13, 26 and so on; adding t spreads the
                // discards of the threads over different rounds.
                if ((t + i) % 13 == 0) l->discard();  // broken: the pool opens another in its place
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(timed_out.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(shared_seen.load(), 0);
    EXPECT_EQ(p->waiting(), 0u);
    EXPECT_LE(p->size(), kConnections);
    // After the joins no lease is left, so each open connection has to be idle; a difference would
    // mean a lost place.
    EXPECT_EQ(p->idle_count(), p->size());
    EXPECT_EQ(static_cast<std::size_t>(c.opened - c.closed), p->size());
    std::printf("[ load ] pool of %zu, %d borrowers for 1.5 s: %d served, %d timed out, %d connections opened\n",
                kConnections, kBorrowers, served.load(), timed_out.load(), c.opened.load());
    // Returns without waiting, as nothing is lent, and must close what is still idle, so that
    // opened and closed agree.
    p->close();
    EXPECT_EQ(p->size(), 0u);
    EXPECT_EQ(c.opened.load(), c.closed.load());
}

}  // namespace
