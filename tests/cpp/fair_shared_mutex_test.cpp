// The readers-writer lock under the sharded map and the OAuth registry:
// exclusion, a writer's place ahead of later readers, no lock left to a
// waiter that has yet to run (a forked child takes it), and every sleeper
// woken when the lock comes free.
#include "core/fair_shared_mutex.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bounded_threads.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

using testing::spawn;

// Whether a reader could get in right now (it steps out again at once).
bool reader_gets_in(FairSharedMutex& mu) {
    if (!mu.try_lock_shared()) return false;
    mu.unlock_shared();
    return true;
}

TEST(FairSharedMutexTest, TryLockFollowsTheHolderAndTheWaitingWriter) {
    struct Case {
        const char* name;
        bool reader_holds, writer_holds, writer_waits;
        bool try_lock, try_lock_shared;
    };
    const Case cases[] = {
        {"free", false, false, false, true, true},
        {"a reader holds", true, false, false, false, true},
        {"a writer holds", false, true, false, false, false},
        {"a writer waits behind a reader", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairSharedMutex mu;
        if (c.reader_holds) mu.lock_shared();
        if (c.writer_holds) mu.lock();
        std::thread writer;
        if (c.writer_waits) {
            writer = std::thread([&] {
                mu.lock();
                mu.unlock();
            });
            ASSERT_TRUE(wait_until([&] { return !reader_gets_in(mu); }));
        }
        const bool got_write = mu.try_lock();
        if (got_write) mu.unlock();
        const bool got_read = mu.try_lock_shared();
        if (got_read) mu.unlock_shared();
        EXPECT_EQ(got_write, c.try_lock);
        EXPECT_EQ(got_read, c.try_lock_shared);
        if (c.writer_holds) mu.unlock();
        if (c.reader_holds) mu.unlock_shared();
        if (writer.joinable()) writer.join();
        EXPECT_TRUE(mu.try_lock());  // nothing left behind
        mu.unlock();
    }
}

TEST(FairSharedMutexTest, WaitingWriterHoldsBackLaterReaders) {
    FairSharedMutex mu;
    mu.lock_shared();
    std::atomic<int> order{0};
    int writer_at = -1, reader_at = -1;
    std::thread writer([&] {
        mu.lock();
        writer_at = order++;
        mu.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread reader([&] {
        mu.lock_shared();
        reader_at = order++;
        mu.unlock_shared();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(order.load(), 0);  // the late reader waits behind the writer
    mu.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at, 0);
    EXPECT_EQ(reader_at, 1);
}

// A long read, a writer waiting behind it, and readers arriving after the
// writer over 10 ms, each asleep by the time the read ends: none of them
// gets in before the writer, although their timed sleeps end around the
// moment the lock comes free, before the writer woken for it has run.
TEST(FairSharedMutexTest, LaterReadersAsleepThroughALongReadStayBehindTheWaitingWriter) {
    using Clock = std::chrono::steady_clock;
    constexpr int kTrials = 20, kReaders = 64;
    int trials_with_a_reader_first = 0;
    for (int t = 0; t < kTrials; ++t) {
        FairSharedMutex mu;
        std::atomic<int> order{0};
        int writer_at = -1;
        std::vector<int> reader_at(kReaders, -1);
        mu.lock_shared();  // the long read, ended by its own thread below
        std::thread writer([&] {
            mu.lock();
            writer_at = order++;
            mu.unlock();
        });
        ASSERT_TRUE(testing::wait_until([&] { return !reader_gets_in(mu); }));  // announced
        const auto t0 = Clock::now();
        std::thread long_read([&] {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(32));
            mu.unlock_shared();
        });
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back([&, i] {
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000 + i * 10000 / kReaders));
                mu.lock_shared();
                reader_at[i] = order++;
                mu.unlock_shared();
            });
        }
        long_read.join();
        writer.join();
        for (auto& r : readers) r.join();
        for (int at : reader_at) {
            if (at < writer_at) {
                ++trials_with_a_reader_first;
                break;
            }
        }
    }
    EXPECT_EQ(trials_with_a_reader_first, 0) << "of " << kTrials << " trials";
}

// Readers that overlap, so the lock never has a moment without one: a lock
// that let arriving readers pass a waiting writer would keep it out until
// the readers stop, and they stop only when the writer is done.
TEST(FairSharedMutexTest, WriterGetsInWhileReadersStream) {
    FairSharedMutex mu;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::shared_lock l(mu);
                reads.fetch_add(1, std::memory_order_relaxed);
                const auto until = std::chrono::steady_clock::now() + 20us;
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return reads.load() > 1000; }));
    constexpr int kWrites = 200;
    int written = 0;
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kWrites; ++i) {
            std::unique_lock l(mu);
            ++written;
        }
    });
    const bool finished = writer.wait_for(testing::kThreadDeadline) == std::future_status::ready;
    const long reads_at_end = reads.load();
    stop = true;
    for (auto& t : readers) t.join();
    writer.wait();
    EXPECT_TRUE(finished) << "the writer waited for the readers to stop";
    EXPECT_EQ(written, kWrites);
    EXPECT_GT(reads_at_end, 1000);
}

// A process forked while a writer waits for the lock, when that writer has
// been let in line but has not run yet (kept in a signal handler here, as a
// busy machine keeps a woken thread off its processor): the lock was free
// at the fork, and the child takes it, for reading and for writing. The
// writers its parent counted as waiting never come there.
sem_t g_in_handler, g_leave_handler;
void park_in_handler(int) {
    sem_post(&g_in_handler);
    while (sem_wait(&g_leave_handler) != 0) {
    }
}

TEST(FairSharedMutexTest, AForkedChildTakesTheLockItsParentsWaitingWriterWasAfter) {
    for (const bool holder_writes : {false, true}) {
        SCOPED_TRACE(holder_writes ? "behind a writer" : "behind a reader");
        FairSharedMutex mu;
        ASSERT_EQ(sem_init(&g_in_handler, 0, 0), 0);
        ASSERT_EQ(sem_init(&g_leave_handler, 0, 0), 0);
        struct sigaction sa {};
        sa.sa_handler = park_in_handler;
        sa.sa_flags = SA_RESTART;
        struct sigaction before {};
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &before), 0);
        if (holder_writes) {
            mu.lock();
        } else {
            mu.lock_shared();
        }
        std::atomic<bool> in{false};
        std::thread writer([&] {
            std::unique_lock l(mu);
            in = true;
        });
        std::this_thread::sleep_for(50ms);  // far past the spin: asleep in line
        pthread_kill(writer.native_handle(), SIGUSR1);
        sem_wait(&g_in_handler);
        if (holder_writes) {
            mu.unlock();
        } else {
            mu.unlock_shared();
        }
        EXPECT_FALSE(in.load());
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a lock left to the parent's writer would hang the child
            mu.lock_shared();
            mu.unlock_shared();
            mu.lock();
            mu.unlock();
            mu.lock_shared();
            mu.unlock_shared();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        sem_post(&g_leave_handler);
        writer.join();
        EXPECT_TRUE(in.load());
        sigaction(SIGUSR1, &before, nullptr);
        sem_destroy(&g_in_handler);
        sem_destroy(&g_leave_handler);
    }
}

// Holders that now and then sleep inside, so waiters outlast their spin and
// sleep too: readers never see a half-done write, no write is lost, and
// every sleeper is woken.
TEST(FairSharedMutexTest, ExclusionHoldsWhenWaitersSleep) {
    FairSharedMutex mu;
    long first = 0, second = 0;  // a writer moves both; a reader sees them equal
    std::atomic<long> torn{0};
    constexpr int kWriters = 4, kReaders = 4, kWrites = 1500, kReads = 3000;
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWriters; ++w) {
        spawn(threads, done, [&, w] {
            for (int i = 0; i < kWrites; ++i) {
                std::unique_lock l(mu);
                ++first;
                if ((i + w) % 97 == 0) std::this_thread::sleep_for(200us);
                ++second;
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        spawn(threads, done, [&, r] {
            for (int i = 0; i < kReads; ++i) {
                std::shared_lock l(mu);
                if (first != second) torn.fetch_add(1);
                if ((i + r) % 211 == 0) std::this_thread::sleep_for(200us);
            }
        });
    }
    testing::join_all(threads, done, "on the lock");
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, long{kWriters} * kWrites);
    EXPECT_EQ(second, first);
}

// Waiters of both kinds pile up behind a holder long enough for all of them
// to sleep; its release must let every one of them in.
TEST(FairSharedMutexTest, EverySleeperGetsInWhenTheHolderLeaves) {
    for (const bool writer_holds : {true, false}) {
        SCOPED_TRACE(writer_holds ? "a writer holds" : "a reader holds");
        FairSharedMutex mu;
        if (writer_holds) {
            mu.lock();
        } else {
            mu.lock_shared();
        }
        std::atomic<int> entered{0};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> done;
        for (int i = 0; i < 4; ++i) {
            spawn(threads, done, [&] {
                std::unique_lock l(mu);
                entered.fetch_add(1);
            });
        }
        // Readers only after a writer waits, so they queue behind it.
        ASSERT_TRUE(wait_until([&] { return !reader_gets_in(mu); }));
        for (int i = 0; i < 4; ++i) {
            spawn(threads, done, [&] {
                std::shared_lock l(mu);
                entered.fetch_add(1);
            });
        }
        std::this_thread::sleep_for(100ms);  // far past any spin
        EXPECT_EQ(entered.load(), 0);
        if (writer_holds) {
            mu.unlock();
        } else {
            mu.unlock_shared();
        }
        testing::join_all(threads, done, "on the lock");
        EXPECT_EQ(entered.load(), 8);
        EXPECT_TRUE(mu.try_lock());  // nothing left behind
        mu.unlock();
    }
}

}  // namespace
}  // namespace zelk
