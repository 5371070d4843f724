#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/uuid.hpp"

namespace zelk {
namespace {

TEST(ClockTest, FakeClockDrivesBothReadings) {
    using namespace std::chrono;
    {
        clock::FakeClock fake(clock::SystemTime(seconds(1000)));
        EXPECT_EQ(clock::unix_millis(), 1'000'000);
        auto s0 = clock::steady_now();
        fake.advance(milliseconds(1500));
        EXPECT_EQ(clock::unix_micros(), 1'001'500'000);
        EXPECT_EQ(clock::steady_now() - s0, milliseconds(1500));
    }
    EXPECT_GT(clock::unix_millis(), 1'700'000'000'000);
}

TEST(UuidTest, VersionFourLowerCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// Ids are drawn from per-thread blocks of secure random bytes: a forked child
// must not repeat the ids its parent hands out next.
TEST(UuidTest, ForkedChildDoesNotRepeatTheParentsIds) {
    (void)uuid_v4();  // the parent holds a partly used block
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string u = uuid_v4();
        const bool ok = ::write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    const std::string parent = uuid_v4();
    char buf[36];
    ASSERT_EQ(::read(fds[0], buf, sizeof buf), 36);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string(buf, sizeof buf), parent);
}

TEST(DiagnosticsTest, SilentUntilASinkListens) {
    EXPECT_FALSE(diag::enabled(diag::Level::Error));
    diag::log(diag::Level::Info, "zelk::test", "dropped {}", 1);
    {
        diag::CaptureSink sink;
        diag::log(diag::Level::Info, "zelk::test", "value={}", 42);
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
