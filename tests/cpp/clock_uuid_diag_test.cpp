/*
 * Checks the clock, the id generator and the diagnostics log. The fake clock and the capture sink
 * act only while they are in scope, so each sits in an inner block and the check after it sees the
 * real clock or the silent log again. The fork case sends the child's id back through a pipe to
 * compare it with the parent's next one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/uuid.hpp"
#include "child_wait.hpp"

namespace zelk {
namespace {

TEST(ClockTest, FakeClockDrivesBothReadings) {
    using namespace std::chrono;
    {
        clock::FakeClock fake(clock::SystemTime(seconds(1000)));
        EXPECT_EQ(clock::unix_millis(), 1'000'000);
        auto s0 = clock::steady_now();
        fake.advance(milliseconds(1500));
        // 1000 s + 1.5 s = 1001.5 s, or 1'001'500'000 µs.
        EXPECT_EQ(clock::unix_micros(), 1'001'500'000);
        EXPECT_EQ(clock::steady_now() - s0, milliseconds(1500));
        EXPECT_EQ(clock::coarse_now(), clock::now());
    }
    EXPECT_GT(clock::unix_millis(), 1'700'000'000'000);
}

TEST(ClockTest, CoarseReadingTrailsTheFineOneByLessThanASecond) {
    using namespace std::chrono;
    for (int i = 0; i < 1000; ++i) {
        // Coarse is read first: in the other order, a clock tick between the two reads could put
        // it ahead of fine.
        const auto coarse = clock::coarse_now();
        const auto fine = clock::now();
        EXPECT_LE(coarse, fine);
        EXPECT_LT(fine - coarse, seconds(1));
    }
}

TEST(UuidTest, VersionFourLowerCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[14], '4');
        // The two top bits of this digit are fixed at 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Ids come from per-thread blocks of generator output: a forked child must
// not hand out the ids its parent will.
TEST(UuidTest, AForkedChildDrawsFreshBytes) {
    (void)uuid_v4();  // the parent now holds a block
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither runs the remaining tests nor the parent's exit
    // handlers.
    if (pid == 0) {
        std::string id = uuid_v4();
        ssize_t n = ::write(fds[1], id.data(), id.size());
        ::_exit(n == 36 ? 0 : 1);
    }
    ::close(fds[1]);
    // The id fits the pipe: the child has written it, or never will, when it ends.
    const auto status = testing::wait_for_child(pid, testing::kChildEnds, "the forked child");
    char buf[36];
    // With the parent's write end closed, a child that wrote nothing gives 0 here instead of
    // blocking.
    ssize_t n = status ? ::read(fds[0], buf, sizeof buf) : -1;
    ::close(fds[0]);
    ASSERT_EQ(n, 36);
    EXPECT_TRUE(testing::exited_cleanly(status));
    // The block copied by the fork would give both processes this same id.
    EXPECT_NE(std::string(buf, 36), uuid_v4());
}

TEST(DiagnosticsTest, SilentUntilASinkListens) {
    EXPECT_FALSE(diag::enabled(diag::Level::Error));
    diag::log(diag::Level::Info, "zelk::test", "dropped {}", 1);
    {
        diag::CaptureSink sink;
        diag::log(diag::Level::Info, "zelk::test", "value={}", 42);
        // Joined before entries() is read, so the second message is already in.
        std::thread([] { diag::write(diag::Level::Warn, "zelk::other", "from a thread"); }).join();
        auto entries = sink.entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].target, "zelk::test");
        EXPECT_EQ(entries[0].message, "value=42");
        EXPECT_EQ(sink.messages("zelk::other"), std::vector<std::string>{"from a thread"});
    }
    EXPECT_FALSE(diag::enabled(diag::Level::Error));
}

}  // namespace
}  // namespace zelk
