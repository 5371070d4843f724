// The readers-writer lock under the sharded map and the OAuth registry:
// exclusion, a writer's place ahead of later readers, readers not starved by
// writers that keep coming, no wait for a waiter that does not run (a woken
// writer kept off its processor, a forked child's), and every sleeper woken
// when the lock comes free.
#include "core/fair_shared_mutex.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "asleep.hpp"
#include "bounded_threads.hpp"
#include "wait_until.hpp"
#include "child_wait.hpp"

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

// The readers woken beside a woken writer keep the lock for it while the
// scheduler has yet to run it, for a bound: a reader that went in first did
// so only after that bound.
using lock_detail::SystemEnv;
bool passed_only_after_the_bound(std::uint64_t released, std::uint64_t reader_in) {
    return reader_in - released >= SystemEnv::kWokenLapse;
}

TEST(FairSharedMutexTest, WaitingWriterHoldsBackLaterReaders) {
    FairSharedMutex mu;
    mu.lock_shared();
    std::atomic<int> order{0};
    int writer_at = -1, reader_at = -1;
    std::uint64_t reader_in = 0;
    std::thread writer([&] {
        mu.lock();
        writer_at = order++;
        mu.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread reader([&] {
        mu.lock_shared();
        reader_in = SystemEnv::now();
        reader_at = order++;
        mu.unlock_shared();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(order.load(), 0);  // the late reader waits behind the writer
    const std::uint64_t released = SystemEnv::now();
    mu.unlock_shared();
    writer.join();
    reader.join();
    if (reader_at == 0) {
        EXPECT_TRUE(passed_only_after_the_bound(released, reader_in))
            << "the reader passed the writer " << (reader_in - released) << " ns after the release";
    } else {
        EXPECT_EQ(writer_at, 0);
        EXPECT_EQ(reader_at, 1);
    }
}

// The order of service, each waiter asleep in line before the next comes,
// with one writer in line: the writer goes before the readers asleep, those
// that came after it and those that came while a writer held the lock
// (unless the scheduler leaves it unrun past the readers' bound); readers
// asleep with no writer in line go when the holder leaves.
TEST(FairSharedMutexTest, AWriterInLineGoesBeforeTheReadersAsleep) {
    struct Case {
        const char* name;
        bool reader_holds;     // the lock is held by a reader (else a writer)
        std::string arrivals;  // 'r' a reader, 'w' a writer, each asleep before the next
        std::string expected;  // the order they get in, by kind ('r' and 'w' of one run in any order)
    };
    const Case cases[] = {
        {"readers behind a writer behind a reader", true, "wrr", "w|rr"},
        {"many readers behind a writer behind a reader", true, std::string("w") + std::string(64, 'r'),
         "w|" + std::string(64, 'r')},
        {"a reader behind a writer behind a writer", false, "wr", "w|r"},
        {"readers on both sides of a writer behind a writer", false, "rwr", "w|rr"},
        {"readers behind a writer", false, "rr", "rr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairSharedMutex mu;
        if (c.reader_holds) {
            mu.lock_shared();
        } else {
            mu.lock();
        }
        std::mutex log_mu;
        std::string log;
        std::vector<std::uint64_t> times;
        std::vector<std::thread> threads;
        std::vector<std::future<void>> done;
        std::vector<std::unique_ptr<testing::ThreadId>> ids;
        for (char kind : c.arrivals) {
            ids.push_back(std::make_unique<testing::ThreadId>());
            testing::ThreadId& id = *ids.back();
            spawn(threads, done, [&, kind] {
                id.publish();
                if (kind == 'r') {
                    std::shared_lock l(mu);
                    std::lock_guard g(log_mu);
                    log += 'r';
                    times.push_back(SystemEnv::now());
                } else {
                    std::unique_lock l(mu);
                    std::lock_guard g(log_mu);
                    log += 'w';
                    times.push_back(SystemEnv::now());
                }
            });
            ASSERT_TRUE(id.wait_asleep()) << "waiter " << ids.size() << " never slept in line";
        }
        const std::uint64_t released = SystemEnv::now();
        if (c.reader_holds) {
            mu.unlock_shared();
        } else {
            mu.unlock();
        }
        testing::join_all(threads, done, "on the lock");
        // Compare run by run: within a run the kinds are one. A reader that
        // went in before the writer in line did so only after the bound,
        // and is left out.
        std::string got;
        const std::size_t writer_at = log.find('w');
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (i < writer_at && writer_at != std::string::npos) {
                EXPECT_TRUE(passed_only_after_the_bound(released, times[i]))
                    << "a reader passed the writer " << (times[i] - released) << " ns after the release: " << log;
                continue;
            }
            if (!got.empty() && got.back() != log[i]) got += '|';
            got += log[i];
        }
        if (got != c.expected) {  // readers before the writer, left out: as many fewer
            const std::size_t rest = log.size() - writer_at - 1;
            EXPECT_EQ(got, rest == 0 ? "w" : "w|" + std::string(rest, 'r')) << log;
        }
        EXPECT_TRUE(mu.try_lock());
        mu.unlock();
    }
}

// Writers that keep coming, back to back, so that one always waits: a
// reader behind them gets in while they still come (it turns hungry after
// its patience, and the writers then hold back for it). A lock whose
// waiting writers always went first would keep it out until they stop, and
// they stop only when it is in.
TEST(FairSharedMutexTest, AReaderBehindWritersThatKeepComingGetsIn) {
    for (const bool sleeps_first : {false, true}) {
        SCOPED_TRACE(sleeps_first ? "the reader asleep behind a long write first" : "the reader spinning");
        FairSharedMutex mu;
        std::atomic<bool> reader_in{false};
        std::atomic<long> writes{0};
        std::vector<std::thread> threads;
        std::vector<std::future<void>> done;
        std::atomic<bool> holding{false}, release{false};
        if (sleeps_first) {
            spawn(threads, done, [&] {
                std::unique_lock l(mu);
                holding = true;
                while (!release.load()) std::this_thread::sleep_for(1ms);
            });
            ASSERT_TRUE(wait_until([&] { return holding.load(); }));
        }
        for (int t = 0; t < 3; ++t) {
            spawn(threads, done, [&] {
                while (!reader_in.load()) {
                    std::unique_lock l(mu);
                    writes.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        testing::ThreadId id;
        spawn(threads, done, [&] {
            id.publish();
            std::shared_lock l(mu);
            reader_in = true;
        });
        if (sleeps_first) {
            ASSERT_TRUE(id.wait_asleep());
            release = true;
        }
        testing::join_all(threads, done, "behind the writers");
        EXPECT_TRUE(reader_in.load());
    }
}

// A writer woken for a lock that came free but kept off its processor (here
// in a signal handler, as a busy machine keeps a woken thread waiting for a
// processor): the reader asleep behind it goes in meanwhile, instead of
// waiting for it to run.
sem_t g_in_handler, g_leave_handler;
void park_in_handler(int) {
    sem_post(&g_in_handler);
    while (sem_wait(&g_leave_handler) != 0) {
    }
}

// SIGUSR1 keeps the thread it is sent to in park_in_handler until let go;
// the handler that was there before comes back at the end of the scope.
class ParkingSignal {
public:
    ParkingSignal() {
        sem_init(&g_in_handler, 0, 0);
        sem_init(&g_leave_handler, 0, 0);
        struct sigaction sa {};
        sa.sa_handler = park_in_handler;
        sa.sa_flags = SA_RESTART;
        ok_ = sigaction(SIGUSR1, &sa, &before_) == 0;
    }
    ~ParkingSignal() {
        sigaction(SIGUSR1, &before_, nullptr);
        sem_destroy(&g_in_handler);
        sem_destroy(&g_leave_handler);
    }
    ParkingSignal(const ParkingSignal&) = delete;
    ParkingSignal& operator=(const ParkingSignal&) = delete;
    bool ok() const { return ok_; }
    // Parks `thread` in the handler, once it is there.
    static void park(std::thread& thread) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        sem_wait(&g_in_handler);
    }
    static void let_go() { sem_post(&g_leave_handler); }

private:
    struct sigaction before_ {};
    bool ok_ = false;
};

// A writer asleep first in line that does not run when the holder leaves
// (kept in a signal handler): neither a reader nor a writer asleep behind it
// waits for it.
TEST(FairSharedMutexTest, NoWaiterWaitsForAWokenWriterThatDoesNotRun) {
    for (const bool holder_writes : {false, true}) {
        for (const bool second_writes : {false, true}) {
            SCOPED_TRACE(std::string(holder_writes ? "behind a writer" : "behind a reader") +
                         (second_writes ? ", a writer" : ", a reader"));
            FairSharedMutex mu;
            ParkingSignal parking;
            ASSERT_TRUE(parking.ok());
            if (holder_writes) {
                mu.lock();
            } else {
                mu.lock_shared();
            }
            std::vector<std::thread> threads;
            std::vector<std::future<void>> done;
            std::atomic<bool> writer_in{false}, second_in{false};
            testing::ThreadId writer_id, second_id;
            spawn(threads, done, [&] {
                writer_id.publish();
                std::unique_lock l(mu);
                writer_in = true;
            });
            ASSERT_TRUE(writer_id.wait_asleep());
            spawn(threads, done, [&] {
                second_id.publish();
                if (second_writes) {
                    std::unique_lock l(mu);
                    second_in = true;
                } else {
                    std::shared_lock l(mu);
                    second_in = true;
                }
            });
            ASSERT_TRUE(second_id.wait_asleep());
            ParkingSignal::park(threads[0]);
            if (holder_writes) {
                mu.unlock();
            } else {
                mu.unlock_shared();
            }
            EXPECT_TRUE(wait_until([&] { return second_in.load(); })) << "the second waited for the writer";
            EXPECT_FALSE(writer_in.load());
            ParkingSignal::let_go();
            testing::join_all(threads, done, "on the lock");
            EXPECT_TRUE(writer_in.load());
        }
    }
}

void stall_in_handler(int) {
    timespec t{0, 300'000'000};
    while (nanosleep(&t, &t) != 0) {
    }
}

// Readers that never all leave (their holds sleep and overlap) beside two
// writers; the first, whenever it waits, is kept 300 ms in a signal handler
// (woken, it does not run). The other writer does not wait for it: the
// readers that pass the first one's lapsed place pass the writer asleep
// behind it only until it is woken in turn.
TEST(FairSharedMutexTest, ReadersPastAWokenWriterThatDoesNotRunDoNotHoldOffTheNext) {
    struct sigaction stalling {}, before {};
    stalling.sa_handler = stall_in_handler;
    stalling.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &stalling, &before), 0);
    FairSharedMutex mu;
    std::atomic<bool> stop{false}, first_waits{false};
    std::atomic<long> reads{0}, writes{0};
    std::atomic<std::int64_t> longest_us{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 24; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::shared_lock l(mu);
                reads.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(200us);
            }
        });
    }
    std::thread first([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            first_waits = true;
            std::unique_lock l(mu);
            first_waits = false;
        }
    });
    std::thread second([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const auto t0 = std::chrono::steady_clock::now();
            std::unique_lock l(mu);
            const auto waited =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
            if (waited > longest_us.load()) longest_us = waited;
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread signaller([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(1ms);
            if (first_waits.load()) pthread_kill(first.native_handle(), SIGUSR1);
        }
    });
    std::this_thread::sleep_for(3s);
    stop = true;
    signaller.join();
    first.join();
    second.join();
    for (auto& t : readers) t.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GT(reads.load(), 1000);
    EXPECT_GT(writes.load(), 0);
    // (It waits a few milliseconds; a lock that let the readers pass it
    // kept it out for as long as the first writer did not run: the run.)
    EXPECT_LT(longest_us.load(), 1'200'000) << "the second writer waited for the first, which did not run";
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

// A process forked while a thread waits for the lock, when the lock has
// come free for it but it has not run yet (kept in a signal handler, as
// above): a writer woken, or a reader woken behind a writer. Nothing held
// the lock at the fork, and the child takes it, for reading and for
// writing: the waiters its parent counted never come there.
TEST(FairSharedMutexTest, AForkedChildTakesTheLockItsParentsWaiterWasAfter) {
    struct Case {
        const char* name;
        bool holder_writes, waiter_reads;
    };
    const Case cases[] = {
        {"a writer behind a reader", false, false},
        {"a writer behind a writer", true, false},
        {"a reader behind a writer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairSharedMutex mu;
        ParkingSignal parking;
        ASSERT_TRUE(parking.ok());
        if (c.holder_writes) {
            mu.lock();
        } else {
            mu.lock_shared();
        }
        std::atomic<bool> in{false};
        testing::ThreadId id;
        std::thread waiter([&] {
            id.publish();
            if (c.waiter_reads) {
                std::shared_lock l(mu);
                in = true;
            } else {
                std::unique_lock l(mu);
                in = true;
            }
        });
        ASSERT_TRUE(id.wait_asleep());  // in line
        ParkingSignal::park(waiter);
        if (c.holder_writes) {
            mu.unlock();
        } else {
            mu.unlock_shared();
        }
        EXPECT_FALSE(in.load());
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a lock left to the parent's waiter would hang the child
            mu.lock_shared();
            mu.unlock_shared();
            mu.lock();
            mu.unlock();
            mu.lock_shared();
            mu.unlock_shared();
            _exit(mu.try_lock() ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        const auto status = testing::wait_for_child(pid, testing::kChildEnds, "the forked child");
        EXPECT_TRUE(testing::exited_cleanly(status)) << "child status " << status.value_or(-1);
        ParkingSignal::let_go();
        waiter.join();
        EXPECT_TRUE(in.load());
    }
}

// Threads waiting for a long read cost nothing while they wait: a writer
// and many readers behind it sleep, and none of them wakes until a release
// concerns it, but the few that keep time, seldom.
// The times thread `tid` has slept (-1 when the system does not say).
long context_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST(FairSharedMutexTest, WaitersSleepUntilAReleaseConcernsThem) {
    constexpr int kReaders = 100;
    FairSharedMutex mu;
    mu.lock_shared();  // the long read
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    std::vector<std::unique_ptr<testing::ThreadId>> ids;
    std::atomic<int> in{0};
    for (int i = 0; i <= kReaders; ++i) {
        ids.push_back(std::make_unique<testing::ThreadId>());
        testing::ThreadId& id = *ids.back();
        const bool writer = i == 0;
        spawn(threads, done, [&, writer] {
            id.publish();
            if (writer) {
                std::unique_lock l(mu);
            } else {
                std::shared_lock l(mu);
            }
            in.fetch_add(1);
        });
        ASSERT_TRUE(id.wait_asleep());
    }
    std::vector<long> before;
    for (const auto& id : ids) before.push_back(context_switches(id->tid()));
    std::this_thread::sleep_for(300ms);
    // Only the threads that keep time wake (three at most), on timers that
    // double from 4 ms to 64 ms while the lock stays held: eight times or so
    // each in 300 ms.
    int woke = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const long n = context_switches(ids[i]->tid()) - before[i];
        if (n == 0) continue;
        ++woke;
        EXPECT_LE(n, 24) << (i == 0 ? "the writer" : "a reader") << " woke " << n << " times";
    }
    EXPECT_LE(woke, 3) << "threads that woke while nothing concerned them";
    EXPECT_EQ(in.load(), 0);
    mu.unlock_shared();
    testing::join_all(threads, done, "on the lock");
    EXPECT_EQ(in.load(), kReaders + 1);
}

// Writers asleep in one batch, each of whom holds the lock for a while: each
// release wakes one of them, not all (each woken thread but one would go
// back to sleep: a wake-up per writer and release, n * n / 2 in all).
TEST(FairSharedMutexTest, AWriterLettingGoWakesOneOfTheWritersAsleep) {
    constexpr int kWriters = 40;
    FairSharedMutex mu;
    mu.lock();
    std::vector<std::thread> threads;
    std::vector<std::future<void>> done;
    std::vector<std::unique_ptr<testing::ThreadId>> ids;
    std::atomic<long> switches{0};
    auto voluntary_switches = [] {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return long{u.ru_nvcsw};
    };
    for (int i = 0; i < kWriters; ++i) {
        ids.push_back(std::make_unique<testing::ThreadId>());
        testing::ThreadId& id = *ids.back();
        spawn(threads, done, [&] {
            const long before = voluntary_switches();
            id.publish();
            {
                std::unique_lock l(mu);
                std::this_thread::sleep_for(2ms);
            }
            switches.fetch_add(voluntary_switches() - before);
        });
        ASSERT_TRUE(id.wait_asleep());
    }
    mu.unlock();
    testing::join_all(threads, done, "on the lock");
    // Each sleeps on the lock, wakes, sleeps inside: about three each; the
    // three that keep time also wake on their timers (more of those on a
    // busy machine). Waking them all at each release: n * (n + 1) / 2
    // wake-ups and as many sleeps.
    EXPECT_LT(switches.load(), kWriters * kWriters / 2);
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
