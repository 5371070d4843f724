/*
 * Checks the logger from queued record to written file, including rotation, flushing, process exit
 * and fork. log_message hands records to a writer thread, which passes them in batches to the
 * console facade, the log file or both. Batches go out when enough records wait, when enough time
 * has passed, when the last handle is released, or on an explicit sync or stop. Many tests fix the
 * wall clock, so that timestamps and the names of rotated files are known beforehand. Others call
 * write_batch, append_log_batch or rotate_if_full directly, to see errors that the logger does not
 * hand back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "fs/file_system.hpp"
#include "log/log_file.hpp"
#include "log/log_writer.hpp"
#include "log/logger.hpp"
#include "malloc_in_use.hpp"
#include "child_wait.hpp"

namespace zelk {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;

// Gives a test its own directory and removes the whole tree afterwards. Declare it before any
// logger: locals are destroyed in reverse order, so the logger's final flush then still finds the
// directory.
struct TempDir {
    stdfs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string rather than
        // a literal.
        std::string tmpl = (stdfs::temp_directory_path() / "zelk-log-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { stdfs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a wrong line
// count in the caller.
std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Polls until `pred` holds (the writer works on its own thread).
template <class F>
bool eventually(F pred, milliseconds limit = milliseconds(3000)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return pred();
}

ZELKLogConfig file_config(bool console = false) {
    // Level debug lets every record through, so tests that count lines need not think about
    // filtering.
    auto c = ZELKLogConfig::create("debug", console, true, "app.log", false, 10485760, false);
    return c;
}

ZELKLogger make_logger(const ZELKLogConfig& c, const ZELKFileSystem& fs) {
    auto r = ZELKLogger::create(c, fs);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(LoggerTest, ReleasingTheLastHandleFlushesAndEndsTheThread) {
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    auto cfg = file_config();
    cfg.level = ZELKLogLevel::Info;
    {
        auto logger = make_logger(cfg, fs);
        // Both handles share one writer. Dropping the first must leave it running for the second,
        // and only the end of the scope releases the last one.
        auto copy = logger;
        ASSERT_TRUE(logger.log_message(ZELKLogLevel::Info, "worker", "one"));
        // A record below the level is not a failure: the call succeeds and the line is simply
        // absent from the file.
        ASSERT_TRUE(logger.log_message(ZELKLogLevel::Debug, "worker", "filtered"));
        { auto drop = std::move(logger); }
        ASSERT_TRUE(copy.log_message(ZELKLogLevel::Error, "worker", "two"));
    }
    // No waiting: the final flush has happened by the time the handle is gone.
    auto lines = lines_of(read_file(dir.path / ".zel" / "logs" / "app.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("| INFO  | worker | event=worker | \"one\" | event=\"worker\""), std::string::npos);
    EXPECT_NE(lines[1].find("| ERROR | worker |"), std::string::npos);
}

TEST(LoggerTest, FlushTriggers) {
    clock::FakeClock fake;
    diag::CaptureSink sink;
    TempDir dir;
    auto cfg = ZELKLogConfig::create("info", true, false, "app.log", false, 10485760, false);
    auto logger = make_logger(cfg, ZELKFileSystem::from_roots(dir.path, dir.path / ".zel"));
    // One record short of the 1000 that trigger a flush by count.
    for (int i = 0; i < 999; ++i) logger.log_message(ZELKLogLevel::Info, "t", std::to_string(i));
    // The wall clock stands still, so only the threshold can start a flush.
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_TRUE(sink.entries().empty());
    // The 1000th record reaches the threshold, and all of them are expected to come out although
    // no fake time has passed.
    logger.log_message(ZELKLogLevel::Info, "t", "999");
    ASSERT_TRUE(eventually([&] { return sink.entries().size() == 1000; }));

    logger.log_message(ZELKLogLevel::Error, "t", "late");
    // The time trigger lies at 500 ms of fake time: nothing may come out at 499, and the single
    // millisecond added later sets it off. The real sleep in between gives the writer thread a
    // chance to flush too early.
    fake.advance(milliseconds(499));
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(sink.entries().size(), 1000u);
    fake.advance(milliseconds(1));
    ASSERT_TRUE(eventually([&] { return sink.entries().size() == 1001; }));
    auto last = sink.entries().back();
    // Console lines go to the facade at information level whatever the record's level.
    EXPECT_EQ(last.level, diag::Level::Info);
    EXPECT_EQ(last.target, "zelk::log");
    // The time is that of the log_message call, not of the flush: the clock has moved 500 ms
    // since, yet the line still says .000.
    EXPECT_EQ(last.message, "1700000000.000Z | ERROR | t | event=t | \"late\" | event=\"t\"");
    // The file output was off: the logger made no directories.
    EXPECT_FALSE(stdfs::exists(dir.path / ".zel"));
}

TEST(LoggerTest, ConsoleLinesOnlyWhileTheFacadeAdmitsInfo) {
    diag::CaptureSink sink;
    diag::set_min_level(diag::Level::Warn);
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    // The first three flags after the file settings switch JSON format, console output and file
    // output.
    auto settings = WriterSettings{fs, {"app.log", "size", 0}, true, true, false, false};
    std::vector<LogRecord> batch;
    batch.push_back(LogRecord{ZELKLogLevel::Error, "t", "m", clock::now(), nullptr});
    // The record is an Error and is still left out, because the facade judges the console line,
    // which is sent at information level. Leaving it out counts as success.
    EXPECT_TRUE(write_batch(settings, batch));
    EXPECT_TRUE(sink.entries().empty());
    diag::set_min_level(diag::Level::Trace);
    EXPECT_TRUE(write_batch(settings, batch));
    ASSERT_EQ(sink.entries().size(), 1u);
    EXPECT_EQ(sink.entries()[0].message.front(), '{');
}

TEST(LoggerTest, FileErrorsAreReportedToTheWriterOnly) {
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    // A directory now sits where the log file "sub" should be, so opening that path for appending
    // fails.
    stdfs::create_directories(dir.path / ".zel" / "logs" / "sub");
    std::vector<LogRecord> batch{LogRecord{ZELKLogLevel::Info, "t", "m", clock::now(), nullptr}};
    auto r = write_batch(WriterSettings{fs, {"sub", "size", 0}, false, false, true, false}, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "append_text open failed: Is a directory (os error 21)");

    // A data root that cannot hold directories loses batches, yet recording succeeds.
    std::ofstream(dir.path / "blocker") << "x";
    // The data root is a plain file, so no logs directory can be created beneath it.
    auto blocked = ZELKFileSystem::from_roots(dir.path, dir.path / "blocker");
    r = write_batch(WriterSettings{blocked, {"app.log", "size", 0}, false, false, true, false}, batch);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("safe_mkdir failed: ")) << r.error().display();
    auto logger = make_logger(file_config(), blocked);
    // Success only means that the record was accepted. The write fails later on the writer's
    // thread, and the caller is not told.
    EXPECT_TRUE(logger.log_message(ZELKLogLevel::Error, "t", "lost"));
}

TEST(LogFileTest, RotationRules) {
    clock::FakeClock fake(clock::SystemTime(milliseconds(1'700'000'000'123)));
    struct Case {
        std::size_t size;
        const char* rotate_when;
        std::uint64_t max_bytes;
        bool rotated;
    };
    // Rotation happens once the size reaches the limit, so 10 bytes at limit 10 rotate and 9 do
    // not. The word "size" is matched in any case. Any other rule, or a limit of 0, leaves the
    // file alone.
    const Case cases[] = {
        {10, "size", 10, true}, {9, "size", 10, false}, {10, "SIZE", 10, true},
        {10, "daily", 10, false}, {10, "size", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rotate_when) + " " + std::to_string(c.size));
        // The clock stands still, so every row would produce the same rotated name. A directory
        // per row keeps one row's file from being seen by another.
        TempDir dir;
        auto file = dir.path / "zelk.log";
        std::ofstream(file) << std::string(c.size, 'x');
        ASSERT_TRUE(rotate_if_full(file, c.rotate_when, c.max_bytes));
        EXPECT_EQ(stdfs::exists(dir.path / "zelk.log.1700000000123"), c.rotated);
        EXPECT_EQ(stdfs::exists(file), !c.rotated);
    }
    TempDir dir;
    // A missing file counts as nothing to rotate, which is the normal state before the first
    // write.
    EXPECT_TRUE(rotate_if_full(dir.path / "missing.log", "size", 1));
    // A clock before the epoch fails the flush before anything is written.
    std::ofstream(dir.path / "full.log") << "xx";
    // The rotated name is built from milliseconds since the epoch, and a negative time yields an
    // error instead of a name.
    fake.set(clock::SystemTime(milliseconds(-5)));
    auto r = rotate_if_full(dir.path / "full.log", "size", 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("timestamp error: "));
}

TEST(LogFileTest, RotationNeverReplacesARotatedFile) {
    // Two loggers on one file rotating in the same millisecond: the second
    // rotated file takes the next free suffix instead of replacing the first.
    clock::FakeClock fake(clock::SystemTime(milliseconds(1'700'000'000'123)));
    TempDir dir;
    auto file = dir.path / "zelk.log";
    std::ofstream(dir.path / "zelk.log.1700000000123") << "first";
    std::ofstream(dir.path / "zelk.log.1700000000123.1") << "second";
    std::ofstream(file) << "third";
    // The plain name and suffix .1 are both taken, so the file has to move to .2.
    ASSERT_TRUE(rotate_if_full(file, "size", 1));
    EXPECT_FALSE(stdfs::exists(file));
    auto read = [&](const char* name) {
        std::ifstream in(dir.path / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read("zelk.log.1700000000123"), "first");
    EXPECT_EQ(read("zelk.log.1700000000123.1"), "second");
    EXPECT_EQ(read("zelk.log.1700000000123.2"), "third");
}

TEST(LogFileTest, TwoLoggersOnOneFileLoseNoLine) {
    // Every rotation lands in the same millisecond under the fake clock, the
    // case where rotated files used to replace each other.
    clock::FakeClock fake(clock::SystemTime(milliseconds(1'700'000'000'500)));
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path);
    constexpr int kBatches = 200;
    // With a limit of 1 byte any earlier batch already fills the file, so the two threads rotate
    // it almost constantly and compete for the same names.
    auto writer = [&](char tag) {
        for (int i = 0; i < kBatches; ++i)
            ASSERT_TRUE(append_log_batch(fs, LogFileSettings{"shared.log", "size", 1},
                                         std::string(1, tag) + std::to_string(i) + "\n"));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // Which file a batch ends up in depends on how the threads interleave, so lines are counted
    // across the live file and all rotated ones. Two writers with 200 batches each must leave 400.
    std::size_t lines = 0;
    for (const auto& e : stdfs::directory_iterator(dir.path / "logs")) {
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) ++lines;
    }
    EXPECT_EQ(lines, 2u * kBatches);
}

TEST(LogFileTest, BatchesGrowPastTheLimitThenRotate) {
    clock::FakeClock fake(clock::SystemTime(milliseconds(1'700'000'000'042)));
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    // A single line is longer than the 10-byte limit, but the size is checked before a batch, not
    // between its lines. The first pair therefore stays together, and the second batch moves it
    // aside.
    auto cfg = ZELKLogConfig::create("info", false, true, "sub/app.log", true, 10, false);
    // A new logger per round makes each pair a batch of its own: the clock stands still and two
    // records are far below the count threshold, so only releasing the handle flushes them.
    for (const char* m : {"first", "second"}) {
        auto logger = make_logger(cfg, fs);
        logger.log_message(ZELKLogLevel::Info, "t", m);
        logger.log_message(ZELKLogLevel::Info, "t", m);
    }
    auto logs = dir.path / ".zel" / "logs" / "sub";
    auto rotated = lines_of(read_file(logs / "app.log.1700000000042"));
    auto current = lines_of(read_file(logs / "app.log"));
    ASSERT_EQ(rotated.size(), 2u);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(rotated[0], R"({"event":"t","level":"INFO","message":"\"first\"","target":"t","timestamp":"1700000000.042Z"})");
    EXPECT_NE(current[1].find("second"), std::string::npos);
}

TEST(LoggerTest, ExitFlushReachesLiveLoggers) {
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    auto logger = make_logger(file_config(), fs);
    auto file = dir.path / ".zel" / "logs" / "app.log";
    logger.log_message(ZELKLogLevel::Info, "t", "synced");
    // Returns once the queued record is in the file, so the file can be read at once while the
    // logger is still alive.
    sync_all_log_writers();
    EXPECT_EQ(lines_of(read_file(file)).size(), 1u);
    logger.log_message(ZELKLogLevel::Info, "t", "stopped");
    stop_all_log_writers();
    EXPECT_EQ(lines_of(read_file(file)).size(), 2u);
    // After the exit flush recording still succeeds; nothing waits on the ended thread.
    EXPECT_TRUE(logger.log_message(ZELKLogLevel::Info, "t", "after"));
    // The writer's thread has ended by now, so this call must return instead of waiting for an
    // answer from it.
    sync_all_log_writers();
}

TEST(LoggerTest, ExitStopDoesNotHangOnAStuckWriter) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    // Holds the writer's thread inside the sink until the promise is fulfilled, as an output that
    // never returns would. The future is captured by copy and the flag by reference, so the sink
    // must be gone before the flag is.
    diag::set_sink([&, released](const diag::Record&) {
        entered = true;
        released.wait();
    });
    TempDir dir;
    auto settings = WriterSettings{ZELKFileSystem::from_roots(dir.path, dir.path / ".zel"), {"a.log", "size", 0},
                                   false, true, false, false};
    auto writer = LogWriter::start(settings);
    ASSERT_TRUE(writer);
    (*writer)->push(LogRecord{ZELKLogLevel::Info, "t", "m", clock::now(), nullptr});
    auto start = steady_clock::now();
    (*writer)->stop(milliseconds(200));
    // stop was given 200 ms; the wider bound leaves room for a busy machine.
    EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
    // Proves that the writer really was stuck. Otherwise a quick stop could just mean that it
    // never reached the sink.
    EXPECT_TRUE(entered);
    // The thread is let go first, then the writer is released, and only then is the sink that
    // refers to these locals removed.
    release.set_value();
    writer->reset();
    diag::set_sink({});
}

// A child made by fork inherits the loggers but not their writer's thread:
// its own records are written, the parent's unflushed ones only by the
// parent, and neither the exit's sync nor its stop waits for the parent's
// thread. Another thread logs while the process forks.
TEST(LoggerTest, AForkedChildWritesItsOwnRecordsAndEndsAtOnce) {
    // The parent's writer thread may be allocating at the fork whatever the
    // test does, which leaves that sanitizer's allocator locked in the child.
    if (!testing::kForkWhileAllocating) GTEST_SKIP() << "a sanitizer's allocator is not fork-safe";
    TempDir dir;
    auto fs = ZELKFileSystem::from_roots(dir.path, dir.path / ".zel");
    auto logger = make_logger(file_config(), fs);
    auto file = dir.path / ".zel" / "logs" / "app.log";
    std::atomic<bool> done{false};
    std::thread busy([&] {
        for (int i = 0; i < 20000 && !done; ++i) logger.log_message(ZELKLogLevel::Info, "t", "busy");
    });
    // A shared_ptr runs its deleter even for a null pointer, so this works as a scope guard. If an
    // ASSERT leaves the test early, the busy thread is still stopped and joined; destroying it
    // unjoined would end the process.
    std::shared_ptr<void> join_busy(nullptr, [&](void*) {
        done = true;
        busy.join();
    });
    struct Case {
        const char* what;
        const char* before;  // recorded by the parent just before the fork
        bool logs;           // the child records a line of its own
    };
    const Case cases[] = {{"a child that logs", "parent one", true}, {"a child that logs nothing", "parent two", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        logger.log_message(ZELKLogLevel::Info, "t", k.before);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Only the forking thread exists in the child. It leaves through _exit, which skips
        // destructors: running them would delete the directory the parent still uses and join a
        // busy thread that is not there. Exit code 3 reports that leaving took 2 seconds or more.
        if (pid == 0) {
            const auto t0 = steady_clock::now();
            if (k.logs) logger.log_message(ZELKLogLevel::Info, "t", "from the child");
            sync_all_log_writers();  // what the interpreter's exit runs, then the process's
            stop_all_log_writers();
            ::_exit(steady_clock::now() - t0 < milliseconds(2000) ? 0 : 3);
        }
        const auto status = testing::wait_for_child(pid, seconds(10), "the child");
        ASSERT_TRUE(status);
        EXPECT_TRUE(testing::exited_cleanly(status)) << *status;
    }
    // The busy thread has to end before the sync, so that nothing is added to the file while lines
    // are counted.
    join_busy.reset();
    sync_all_log_writers();
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (const auto& line : lines_of(read_file(file)))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(count("from the child"), 1u);
    // Exactly one: a child that also wrote the records it inherited would give two, and a record
    // lost around the fork would give none.
    for (const Case& k : cases) EXPECT_EQ(count(k.before), 1u) << k.before;
}

}  // namespace
}  // namespace zelk
