#include "log/log_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
#include "core/fork_held.hpp"
#include "log/log_format.hpp"

namespace zelk {

struct LogWriter::Shared {
    explicit Shared(WriterSettings s) : settings(std::move(s)) { pending.reserve(2 * LogWriter::kBatchThreshold); }

    const WriterSettings settings;

    std::mutex mu;
    std::condition_variable wake_cv;
    std::condition_variable synced_cv;
    std::vector<LogRecord> pending;
    bool wake = false;          // a reason to run a turn now (threshold, stop, sync)
    bool shutdown = false;
    bool ended = false;
    // In a forked child: the thread that ran this writer is the parent's, and
    // none of this process's runs it yet.
    bool thread_absent = false;
    // In a forked child: how many records at the head of `pending` are the
    // parent's (the parent writes them), dropped before this process flushes.
    std::size_t inherited = 0;
    std::uint64_t sync_requested = 0;
    std::uint64_t sync_done = 0;

    void run();
    void flush(std::vector<LogRecord>& batch);
};

namespace {

// Writers alive in the process. Leaked on purpose: it is used from the exit
// handler, after which static destruction may still release loggers.
ForkHeldSet<LogWriter>& registry() {
    static auto* r = new ForkHeldSet<LogWriter>;
    return *r;
}

}  // namespace

// Every writer's locks, so that the child finds none of them held by a
// thread it does not have. Each is held only briefly by its users.
void LogWriter::prepare_fork() noexcept {
    registry().before_fork([](LogWriter& w) {
        w.join_mu_.lock();
        w.shared_->mu.lock();
    });
}

void LogWriter::after_fork_in_parent() noexcept {
    registry().after_fork_in_parent([](LogWriter& w) {
        w.shared_->mu.unlock();
        w.join_mu_.unlock();
    });
}

// Allocates and frees nothing (core/fork_held.hpp says why).
void LogWriter::after_fork_in_child() noexcept {
    registry().after_fork_in_child([](LogWriter& w) {
        Shared& s = *w.shared_;
        // The parent's writer thread may have been waiting on them: their
        // state counts a waiter this process does not have, and the first
        // signal here would wait for it for ever. Made anew, over the old
        // ones (whose release would wait for that waiter too).
        new (&s.wake_cv) std::condition_variable;
        new (&s.synced_cv) std::condition_variable;
        // The parent writes what it had not flushed yet; this process drops
        // those records before its first flush (destroying them here would
        // free memory).
        s.inherited = s.pending.size();
        s.wake = false;
        s.sync_done = s.sync_requested;
        if (!s.ended) s.thread_absent = true;
        // It names a thread of the parent, which may be neither joined nor
        // detached here (the parent's thread descriptors are recycled for
        // the child's new threads), and destroying it while it is joinable
        // ends the process: overwritten, never destroyed.
        new (&w.thread_) std::thread;
        s.mu.unlock();
        w.join_mu_.unlock();
    });
}

namespace {

void register_writer(const std::shared_ptr<LogWriter>& w, void (*prepare)(), void (*parent)(), void (*child)()) {
    static std::once_flag hooks;
    std::call_once(hooks, [&] {
        std::atexit(&stop_all_log_writers);
        pthread_atfork(prepare, parent, child);
    });
    registry().add(w);
}

}  // namespace

Result<void> write_batch(const WriterSettings& s, const std::vector<LogRecord>& batch) {
    if (batch.empty() || (!s.console_enabled && !s.file_enabled)) return {};
    std::vector<std::string> console;
    std::string content;
    bool any_file_line = false;
    for (const LogRecord& record : batch) {
        LogEntry entry = make_entry(record);
        std::string line = s.json_format ? json_line(entry) : text_line(entry, s.color_blocks);
        if (s.file_enabled && !line.empty()) {
            if (any_file_line) content += '\n';
            content += line;
            any_file_line = true;
        }
        if (s.console_enabled) console.push_back(std::move(line));
    }
    for (const auto& line : console) {
        if (diag::enabled(diag::Level::Info)) diag::write(diag::Level::Info, "zelk::log", line);
    }
    if (!any_file_line) return {};
    content += '\n';
    return append_log_batch(s.fs, s.file, content);
}

void LogWriter::Shared::flush(std::vector<LogRecord>& batch) {
    {
        std::lock_guard lock(mu);
        if (inherited > 0) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(inherited));
            inherited = 0;
        }
        if (pending.empty()) return;
        batch.swap(pending);  // the caller side keeps the batch's old capacity
    }
    try {
        (void)write_batch(settings, batch);
    } catch (...) {
        // Out of memory while rendering: the batch is lost like any other
        // failed batch, and the thread lives on.
    }
    batch.clear();
}

void LogWriter::Shared::run() {
    // The two vectors trade places at each flush, so once both have grown to
    // a batch the caller's appends stop reallocating.
    std::vector<LogRecord> batch;
    batch.reserve(2 * LogWriter::kBatchThreshold);
    std::uint64_t served = 0;
    clock::SystemTime last_flush = clock::now();
    for (;;) {
        {
            std::unique_lock lock(mu);
            if (shutdown) {
                lock.unlock();
                flush(batch);
                lock.lock();
                ended = true;
                sync_done = sync_requested;
                synced_cv.notify_all();
                return;
            }
        }
        clock::SystemTime now = clock::now();
        auto elapsed = now > last_flush ? now - last_flush : clock::SystemTime::duration::zero();
        std::size_t waiting;
        std::uint64_t requested;
        {
            std::lock_guard lock(mu);
            waiting = pending.size();
            requested = sync_requested;
        }
        if (elapsed >= kFlushInterval || waiting >= kBatchThreshold) {
            flush(batch);
            last_flush = now;
        } else if (requested > served) {
            flush(batch);
        }
        std::unique_lock lock(mu);
        if (requested > served) {
            served = requested;
            sync_done = requested;
            synced_cv.notify_all();
        }
        wake_cv.wait_for(lock, kWakeInterval, [this] { return wake; });
        wake = false;
    }
}

LogWriter::LogWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::shared_ptr<LogWriter>> LogWriter::start(WriterSettings settings) {
    std::shared_ptr<LogWriter> w(new LogWriter(std::make_shared<Shared>(std::move(settings))));
    try {
        // The thread holds the shared state, never the LogWriter, so the last
        // handle can always stop and join it.
        w->thread_ = std::thread([shared = w->shared_] { shared->run(); });
    } catch (const std::system_error&) {
        return std::unexpected(ZELKError::other("failed to spawn thread"));
    }
    register_writer(w, &prepare_fork, &after_fork_in_parent, &after_fork_in_child);
    return w;
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::push(LogRecord&& record) {
    bool signal = false;
    bool absent;
    {
        std::lock_guard lock(shared_->mu);
        shared_->pending.push_back(std::move(record));
        absent = shared_->thread_absent;
        if (shared_->pending.size() >= kBatchThreshold && !shared_->wake) signal = shared_->wake = true;
    }
    if (absent) revive();
    if (signal) shared_->wake_cv.notify_one();
}

void LogWriter::revive() {
    std::lock_guard join_lock(join_mu_);
    {
        std::lock_guard lock(shared_->mu);
        if (!shared_->thread_absent || shared_->shutdown) return;
        shared_->thread_absent = false;
    }
    try {
        thread_ = std::thread([shared = shared_] { shared->run(); });
    } catch (const std::system_error&) {
        // Tried again with the next record; a stop writes what waits.
        std::lock_guard lock(shared_->mu);
        shared_->thread_absent = true;
    }
}

void LogWriter::sync(std::chrono::milliseconds limit) {
    auto& s = *shared_;
    std::unique_lock lock(s.mu);
    // No thread of this process: nothing was recorded here since the fork,
    // or no thread could be made (the stop writes what waits).
    if (s.ended || s.thread_absent) return;
    std::uint64_t ticket = ++s.sync_requested;
    s.wake = true;
    s.wake_cv.notify_one();
    s.synced_cv.wait_for(lock, limit, [&] { return s.ended || s.sync_done >= ticket; });
}

void LogWriter::request_stop() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->shutdown = true;
        shared_->wake = true;
    }
    shared_->wake_cv.notify_one();
}

void LogWriter::stop(std::chrono::milliseconds limit) {
    request_stop();
    {
        std::lock_guard join_lock(join_mu_);
        bool absent;
        {
            std::lock_guard lock(shared_->mu);
            absent = std::exchange(shared_->thread_absent, false);
        }
        if (absent) {
            // A forked child's writer that never had a thread here: its
            // final flush runs on this thread.
            std::vector<LogRecord> batch;
            shared_->flush(batch);
            {
                std::lock_guard lock(shared_->mu);
                shared_->ended = true;
                shared_->sync_done = shared_->sync_requested;
            }
            shared_->synced_cv.notify_all();
            return;
        }
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // released from inside its own flush (a console sink)
            return;
        }
    }
    bool ended;
    {
        std::unique_lock lock(shared_->mu);
        ended = shared_->synced_cv.wait_for(lock, limit, [&] { return shared_->ended; });
    }
    std::lock_guard join_lock(join_mu_);
    if (!thread_.joinable()) return;
    // A thread still inside a write (a FIFO nobody reads, a hung mount) is let
    // go: it holds only the shared state, never this object.
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void LogWriter::stop() { stop(kStopWait); }


void sync_all_log_writers() {
    for (auto& w : registry().live()) w->sync(LogWriter::kStopWait);
}

void stop_all_log_writers() {
    for (auto& w : registry().live()) w->stop(LogWriter::kStopWait);
}

}  // namespace zelk
