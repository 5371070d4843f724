// The entry cache of a logger and the thread that drains it. Callers append
// records; the thread flushes them in batches every 500 ms, or at once when
// 1000 wait, waking at least every 100 ms. The thread ends with a final
// flush when `stop` is called: by the last logger handle, or at process exit
// for writers still alive then.
//
// A child made by fork inherits the writers but not their threads: there a
// writer drops the records the parent had not flushed yet (the parent writes
// them), starts a thread of the child's with the child's first record, and a
// stop or sync never waits for the parent's.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "fs/file_system.hpp"
#include "log/log_file.hpp"
#include "log/log_record.hpp"

namespace zelk {

struct WriterSettings {
    ZELKFileSystem fs;
    LogFileSettings file;
    bool json_format;
    bool console_enabled;
    bool file_enabled;
    bool color_blocks;
};

class LogWriter {
public:
    static constexpr std::size_t kBatchThreshold = 1000;
    static constexpr std::chrono::milliseconds kFlushInterval{500};
    static constexpr std::chrono::milliseconds kWakeInterval{100};
    // The longest anything waits for the thread: the release of the last
    // handle, and each writer at exit.
    static constexpr std::chrono::milliseconds kStopWait{5000};

    // Starts the thread; "failed to spawn thread" when the system refuses.
    static Result<std::shared_ptr<LogWriter>> start(WriterSettings settings);

    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
    ~LogWriter();

    // The caller's path: one short lock, no I/O.
    void push(LogRecord&& record);

    // Waits until every record pushed before the call has been flushed (or
    // the thread has ended), at most `limit`.
    void sync(std::chrono::milliseconds limit);

    // Final flush, then the thread ends and is joined, waiting at most
    // `limit` (kStopWait without one); a thread that does not end in time
    // (a write that blocks, a console sink that never returns) is left
    // detached. Idempotent; later records stay in memory unwritten.
    void stop(std::chrono::milliseconds limit);
    void stop();

    struct Shared;

private:
    explicit LogWriter(std::shared_ptr<Shared> shared);
    void request_stop();
    // In a forked child: a thread of this process for the writer, unless it
    // has one or was stopped.
    void revive();
    static void prepare_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    std::shared_ptr<Shared> shared_;
    std::mutex join_mu_;
    std::thread thread_;
};

// Renders and writes one batch the way the writer thread does (console lines
// to the diagnostics facade first, then the file); the thread discards the
// result.
Result<void> write_batch(const WriterSettings& settings, const std::vector<LogRecord>& batch);

// Every writer still running: flush and wait (an interpreter shutting down
// in a host that goes on), or stop (the process is exiting). Each writer gets
// a few seconds, so a stuck one cannot hang the exit.
void sync_all_log_writers();
void stop_all_log_writers();

}  // namespace zelk
