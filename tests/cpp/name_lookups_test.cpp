// The database drivers' lookups of host names (server_connect.hpp): one
// lookup of a name in flight for all its callers, each waiting within its
// own deadline, and attempts beside a client library's lookup of a name
// that run at once, unless one of the name was left running without its
// answer; a bound on the lookups left running, with causes of its own;
// and a forked child that looks names up of its own. The names are the
// test program's slow and hung ones (slow_names.hpp): no server is needed.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/backends/server_connect.hpp"
#include "fork_pace.hpp"
#include "run_alone.hpp"
#include "slow_names.hpp"
#include "wait_until.hpp"

namespace zelk::sql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HungLookups;

// A bound in a case: the behaviour's own, with room for a machine whose
// every core is busy.
constexpr auto kLate = 1s;

using Found = std::expected<std::vector<std::string>, std::string>;

std::string text_of(const Found& f) { return f ? "found " + std::to_string(f->size()) : f.error(); }

// What looking `host` up by `bound` from now gave, and how long it took.
struct Lookup {
    Found found;
    Clock::duration took;
};
Lookup look_up(const std::string& host, Clock::duration bound) {
    const auto started = Clock::now();
    Found found = addresses_of(host, started + bound);
    return {std::move(found), Clock::now() - started};
}

// Lookups of slow and hung names that other cases of the process left
// running end first: the bound counts the whole process's.
void settle() {
    ASSERT_TRUE(testing::wait_until(
        [] { return testing::slow_lookups_ended() == testing::slow_lookups_begun() && HungLookups::running() == 0; },
        testing::kSlowLookup + 10s));
}

// Eight callers of `run(bound)` with bounds of 100 to 800 ms and four
// patient ones (60 s), all at once, while the name server does not answer:
// each of the eight ends at its bound with the lookup's time-out. The
// patient ones, still waiting.
std::vector<std::future<Lookup>> early_ones_time_out(const std::function<Lookup(Clock::duration)>& run) {
    std::vector<std::future<Lookup>> early, patient;
    for (int i = 1; i <= 8; ++i) early.push_back(std::async(std::launch::async, [run, i] { return run(i * 100ms); }));
    for (int i = 0; i < 4; ++i) patient.push_back(std::async(std::launch::async, [run] { return run(60s); }));
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(::testing::Message() << "bound " << i * 100 << " ms");
        const Lookup l = early[static_cast<std::size_t>(i - 1)].get();
        EXPECT_EQ(text_of(l.found), kLookupTimedOut);
        EXPECT_GE(l.took, i * 100ms);
        EXPECT_LE(l.took, i * 100ms + kLate);
    }
    return patient;
}

TEST(NameLookups, CallersOfANameShareItsLookupEachWithinItsOwnDeadline) {
    settle();
    const std::string name = "shared.hung.invalid";
    std::optional<HungLookups> hung(std::in_place);
    const int before = HungLookups::begun();
    auto patient = early_ones_time_out([&](Clock::duration bound) { return look_up(name, bound); });
    hung.reset();  // the name server answers: those still waiting have it
    for (auto& p : patient) {
        const Lookup l = p.get();
        ASSERT_TRUE(l.found) << l.found.error();
        EXPECT_EQ(*l.found, std::vector<std::string>{"127.0.0.1"});
    }
    EXPECT_EQ(HungLookups::begun() - before, 1);
}

// An attempt beside a client library's lookup of `name`: the library's
// lookup of the name (it asks for a port, as a client library's does), then
// what follows it. Counts those started.
struct BesideAttempts {
    std::string name;
    std::atomic<int> started{0};

    Lookup run(Clock::duration bound) {
        const auto begun = Clock::now();
        auto r = run_by(name, begun + bound, [this, name = name](const LookupAnswered& answered) {
            ++started;
            addrinfo* found = nullptr;
            if (::getaddrinfo(name.c_str(), "1", nullptr, &found) == 0) ::freeaddrinfo(found);
            answered();
            return 1;
        });
        return Lookup{r ? Found(std::vector<std::string>{}) : Found(std::unexpected(r.error())), Clock::now() - begun};
    }
};

// Attempts beside a client library's lookup of one name whose name server
// does not answer it. Those begun at first contact each run their own (all
// twelve, unless some begin only once the first has been left: those wait);
// once they have been left running without an answer, the next ones wait
// for it within their own deadlines and start none, so the name holds no
// more threads than its callers at first contact, whatever the callers
// after. Once the answer came, those still waiting each start an attempt of
// their own.
TEST(NameLookups, AttemptsOfANameWaitForTheLookupOfOneLeftRunning) {
    settle();
    BesideAttempts attempts{"beside.hung.invalid"};
    std::optional<HungLookups> hung(std::in_place);
    auto run = [&](Clock::duration bound) { return attempts.run(bound); };
    auto first = early_ones_time_out(run);
    const int at_first_contact = attempts.started.load();
    EXPECT_GE(at_first_contact, 1);
    EXPECT_LE(at_first_contact, 8 + 4);
    auto next = early_ones_time_out(run);
    EXPECT_EQ(attempts.started.load(), at_first_contact);
    hung.reset();  // the name server answers: each caller still waiting runs one
    for (auto* patient : {&first, &next})
        for (auto& p : *patient) EXPECT_EQ(text_of(p.get().found), "found 0");
    // The next four, and those of the first four that waited.
    EXPECT_GE(attempts.started.load(), at_first_contact + 4);
    EXPECT_LE(attempts.started.load(), at_first_contact + 4 + 4);
}

// A burst of attempts beside a client library's lookup of a name that is
// slow to answer, none left running: they all run at once, each with its
// own lookup, none waiting for another's.
TEST(NameLookups, ABurstOfAttemptsOfANameThatAnswersRunsAtOnce) {
    settle();
    BesideAttempts attempts{"burst.beside.hung.invalid"};
    std::optional<HungLookups> hung(std::in_place);
    constexpr int kBurst = 8;
    std::vector<std::future<Lookup>> burst;
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(std::async(std::launch::async, [&] { return attempts.run(60s); }));
    // All begun while the name server holds the first.
    EXPECT_TRUE(testing::wait_until([&] { return attempts.started.load() == kBurst; }));
    hung.reset();
    for (auto& b : burst) EXPECT_EQ(text_of(b.get().found), "found 0");
    EXPECT_EQ(attempts.started.load(), kBurst);
}

TEST(NameLookups, LookupsLeftRunningAreBoundedWithCausesOfTheirOwn) {
    settle();
    std::optional<HungLookups> hung(std::in_place);
    auto name = [](std::size_t i) { return "n" + std::to_string(i) + ".bound.hung.invalid"; };
    for (std::size_t i = 0; i < kMaxLookupsLeftRunning; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(text_of(look_up(name(i), 20ms).found), kLookupTimedOut);
    }
    const struct {
        const char* what;
        std::function<Lookup()> run;
        std::string_view cause;
    } rows[] = {
        // Fails at once, not at its bound.
        {"another name", [&] { return look_up("another.bound.hung.invalid", 60s); }, kTooManyLookups},
        {"an attempt beside a client library's lookup",
         [&] {
             const auto started = Clock::now();
             auto r = run_by("attempt.bound.invalid", started + 60s, [](const LookupAnswered&) { return 1; });
             return Lookup{r ? Found(std::vector<std::string>{}) : Found(std::unexpected(r.error())),
                           Clock::now() - started};
         },
         kTooManyLookups},
        // Waits for the lookup in flight, until its bound.
        {"a name in flight", [&] { return look_up(name(3), 200ms); }, kLookupTimedOut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Lookup l = row.run();
        EXPECT_EQ(text_of(l.found), row.cause);
        EXPECT_LE(l.took, (row.cause == kTooManyLookups ? 0ms : 200ms) + kLate);
    }
    // An address needs no thread.
    EXPECT_EQ(text_of(look_up("127.0.0.1", 60s).found), "found 1");
    hung.reset();
    // Once the lookups have ended, names are looked up again.
    EXPECT_TRUE(
        testing::wait_until([] { return addresses_of("after.bound.hung.invalid", Clock::now() + 5s).has_value(); }));
}

// The bound is on lookups left running, not on those callers wait for: a
// burst of callers, each waiting for a lookup or an attempt of its own,
// more than the bound, is never refused. Once they have all given up, the
// lookups left running are more than the bound, and the next is refused.
TEST(NameLookups, CallersThatWaitAreNeverRefused) {
    settle();
    std::optional<HungLookups> hung(std::in_place);
    constexpr std::size_t kBurst = kMaxLookupsLeftRunning + kMaxLookupsLeftRunning / 2;
    std::latch go(2 * kBurst);
    std::vector<std::future<std::string>> attempts, lookups;
    for (std::size_t i = 0; i < kBurst; ++i) {
        attempts.push_back(std::async(std::launch::async, [&, i] {
            go.arrive_and_wait();
            auto r = run_by("n" + std::to_string(i) + ".burst-attempt.invalid", Clock::now() + 60s,
                            [](const LookupAnswered&) {
                                std::this_thread::sleep_for(300ms);
                                return 1;
                            });
            return r ? std::string("ran") : r.error();
        }));
        lookups.push_back(std::async(std::launch::async, [&, i] {
            go.arrive_and_wait();
            return text_of(look_up("n" + std::to_string(i) + ".burst.hung.invalid", 2s).found);
        }));
    }
    for (auto& a : attempts) EXPECT_EQ(a.get(), "ran");
    for (auto& l : lookups) EXPECT_EQ(l.get(), kLookupTimedOut);
    EXPECT_EQ(text_of(look_up("next.burst.hung.invalid", 60s).found), kTooManyLookups);
    hung.reset();
}

// A process that may start no thread: its lookups of names fail at once,
// with why.
TEST(NameLookups, AThreadThatCannotStartIsItsOwnCause) {
    const int status = testing::run_alone("NameLookups.DISABLED_LookupWithoutThreads");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(NameLookups, DISABLED_LookupWithoutThreads) {
    // The process limit binds no privileged user.
    if (geteuid() == 0) {
        ASSERT_EQ(setuid(65534), 0) << std::strerror(errno);
    }
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0) << std::strerror(errno);
    const Lookup l = look_up(testing::kSlowHost, 60s);
    ASSERT_FALSE(l.found);
    EXPECT_TRUE(l.found.error().starts_with(std::string(kNoLookupThread) + ": ")) << l.found.error();
    EXPECT_LE(l.took, kLate);
    // Now: a leak check at exit would need a thread of its own.
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// A child forked while its parent's lookups fill the bound, one of them of
// the name the child wants, looks that name up of its own: it neither waits
// for its parent's lookup, whose thread it does not have, nor counts the
// parent's.
TEST(NameLookups, AChildLooksNamesUpOfItsOwn) {
    settle();
    std::optional<HungLookups> hung(std::in_place);
    const int slow_before = testing::slow_lookups_begun(), hung_before = HungLookups::begun();
    EXPECT_EQ(text_of(look_up(testing::kSlowHost, 20ms).found), kLookupTimedOut);
    for (std::size_t i = 1; i < kMaxLookupsLeftRunning; ++i)
        EXPECT_EQ(text_of(look_up("n" + std::to_string(i) + ".fork.hung.invalid", 20ms).found), kLookupTimedOut);
    EXPECT_EQ(text_of(look_up("more.fork.hung.invalid", 60s).found), kTooManyLookups);
    // Every thread waits for its name server, none allocates, at the fork.
    ASSERT_TRUE(testing::wait_until([&] {
        return testing::slow_lookups_begun() - slow_before == 1 &&
               HungLookups::begun() - hung_before == static_cast<int>(kMaxLookupsLeftRunning) - 1;
    }));
    const auto children = testing::fork_children(1, [] {
        const Lookup l = look_up(testing::kSlowHost, testing::kSlowLookup + 10s);
        if (l.found) return 0;
        std::fprintf(stderr, "the child's lookup: %s\n", l.found.error().c_str());
        return 1;
    });
    const testing::ChildEnds ends = testing::wait_for_children(children, testing::kSlowLookup + 20s);
    EXPECT_EQ(ends.hung + ends.failed, 0);
    hung.reset();
}

}  // namespace
}  // namespace zelk::sql
