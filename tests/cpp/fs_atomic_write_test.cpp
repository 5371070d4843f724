/*
 * Runs atomic_write against a real scratch directory and checks what it leaves on disk as well as
 * what it returns. Some cases make one step fail (timestamp, parent directory, open or rename) and
 * compare the exact error text; the others let the write succeed and look at the target and the
 * names beside it. A FakeClock fixes the time where a case depends on it, because the temporary
 * file's name begins with the time.
 */
#include "fs/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/clock.hpp"
#include "fs_scratch_dir.hpp"

namespace zelk::fs_io {
namespace {

using namespace std::chrono_literals;

// The temporary names below spell out this time in milliseconds, 1700000000123, so both must
// change together.
const clock::SystemTime kAt{1'700'000'000'123ms};

class AtomicWriteTest : public zelk::testing::ScratchDir {};

TEST_F(AtomicWriteTest, TemporaryNameIsTimeThenNameAndStaysAfterFailedRename) {
    clock::FakeClock fake(kAt);
    // A directory at the target makes the rename fail and keeps the
    // temporary file, complete, where it can be inspected.
    const struct {
        std::string target;
        std::string op;
        std::string tmp;
    } cases[] = {
        {"reports/summary.json", "atomic_write_text", ".tmp_1700000000123_summary.json"},
        {"bytes/b.bin", "atomic_write_bytes", ".tmp_1700000000123_b.bin"},
        {"raw/\xff\xfe", "atomic_write_text", ".tmp_1700000000123_tmp"},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(std::filesystem::create_directories(at(c.target)));
        auto r = atomic_write(at(c.target), "payload", c.op);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ZELKError::Kind::Other);
        EXPECT_EQ(r.error().display(), c.op + " rename failed: Is a directory (os error 21)");
        const std::string dir = std::filesystem::path(at(c.target)).parent_path().string();
        // The temporary file is expected beside the target, under the target's parent, where a
        // rename need not cross file systems.
        EXPECT_EQ(slurp(dir + "/" + c.tmp), "payload");
    }
}

TEST_F(AtomicWriteTest, BareNameWritesInCurrentDirectoryAndLeavesNothingElse) {
    enter();
    ASSERT_TRUE(atomic_write("out.txt", "one", "atomic_write_text"));
    ASSERT_TRUE(atomic_write("out.txt", "two", "atomic_write_text"));
    EXPECT_EQ(slurp(at("out.txt")), "two");
    EXPECT_EQ(names(dir_.string()), std::vector<std::string>{"out.txt"});
    struct stat st;
    ASSERT_EQ(::stat(at("out.txt").c_str(), &st), 0);
    // umask() can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(AtomicWriteTest, CreatesParentsOrFailsBeforeWritingAnything) {
    ASSERT_TRUE(atomic_write(at("a/b/c.txt"), "x", "atomic_write_text"));
    EXPECT_EQ(slurp(at("a/b/c.txt")), "x");

    put(at("file"), "keep");
    auto r = atomic_write(at("file/b/c.txt"), "x", "atomic_write_text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "safe_mkdir failed: Not a directory (os error 20)");
    // The listing would also show a temporary file: the failed call must stop at the directory
    // step.
    EXPECT_EQ(names(dir_.string()), (std::vector<std::string>{"a", "file"}));
}

TEST_F(AtomicWriteTest, ForeignFileOrLinkAtTheTemporaryNameIsLeftAlone) {
    clock::FakeClock fake(kAt);
    put(at("victim"), "secret");
    put(at(".tmp_1700000000123_planted.txt"), "foreign");
    ASSERT_EQ(::symlink(at("victim").c_str(), at(".tmp_1700000000123_linked.txt").c_str()), 0);
    // An open that followed this link would create "nowhere", which is why its absence is checked
    // at the end.
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at(".tmp_1700000000123_dangling.txt").c_str()), 0);

    for (const char* target : {"planted.txt", "linked.txt", "dangling.txt"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(atomic_write(at(target), "fresh", "atomic_write_text"));
        EXPECT_EQ(slurp(at(target)), "fresh");
        // symlink_status does not follow links, so a link renamed into place would fail here even
        // if its text read back correctly.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at(target))));
    }
    EXPECT_EQ(slurp(at("victim")), "secret");
    EXPECT_EQ(slurp(at(".tmp_1700000000123_planted.txt")), "foreign");
    EXPECT_FALSE(std::filesystem::exists(at("nowhere")));
}

TEST_F(AtomicWriteTest, WritersInTheSameMillisecondDoNotShareATemporaryFile) {
    clock::FakeClock fake(kAt);
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<std::string> contents;
    // Each writer has its own letter and length, from 4096 to 32768 bytes, so a file mixed from
    // two writers, or cut short, equals none of the contents.
    for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(4096 * (t + 1), static_cast<char>('a' + t)));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
                if (!atomic_write(at("out.txt"), contents[t], "atomic_write_text")) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_text = slurp(at("out.txt"));
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
    EXPECT_EQ(names(dir_.string()), std::vector<std::string>{"out.txt"});
}

TEST_F(AtomicWriteTest, ClockBefore1970IsATimestampError) {
    clock::FakeClock fake(clock::SystemTime(-5s));
    auto r = atomic_write(at("x"), "x", "atomic_write_bytes");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "timestamp error: second time provided was later than self");
    EXPECT_FALSE(std::filesystem::exists(at("x")));
}

TEST_F(AtomicWriteTest, OpenFailureNamesTheOperation) {
    std::string p = dir_.string() + "/bad";
    // Added as a character because a literal converted to std::string would end at the NUL.
    p.push_back('\0');
    p += "name";
    auto r = atomic_write(p, "x", "atomic_write_text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "atomic_write_text open tmp failed: file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace zelk::fs_io
