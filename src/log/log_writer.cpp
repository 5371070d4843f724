#include "log/log_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/diagnostics.hpp"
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
    std::uint64_t sync_requested = 0;
    std::uint64_t sync_done = 0;

    void run();
    void flush(std::vector<LogRecord>& batch);
};

namespace {

// Writers alive in the process. Leaked on purpose: it is used from the exit
// handler, after which static destruction may still release loggers.
struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<LogWriter>> writers;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::vector<std::shared_ptr<LogWriter>> live_writers() {
    auto& r = registry();
    std::vector<std::shared_ptr<LogWriter>> out;
    std::lock_guard lock(r.mu);
    for (auto& w : r.writers)
        if (auto p = w.lock()) out.push_back(std::move(p));
    return out;
}

void register_writer(const std::shared_ptr<LogWriter>& w) {
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(&stop_all_log_writers); });
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.writers, [](const std::weak_ptr<LogWriter>& p) { return p.expired(); });
    r.writers.push_back(w);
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
    register_writer(w);
    return w;
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::push(LogRecord&& record) {
    bool signal = false;
    {
        std::lock_guard lock(shared_->mu);
        shared_->pending.push_back(std::move(record));
        if (shared_->pending.size() >= kBatchThreshold && !shared_->wake) signal = shared_->wake = true;
    }
    if (signal) shared_->wake_cv.notify_one();
}

void LogWriter::sync(std::chrono::milliseconds limit) {
    auto& s = *shared_;
    std::unique_lock lock(s.mu);
    if (s.ended) return;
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
    for (auto& w : live_writers()) w->sync(LogWriter::kStopWait);
}

void stop_all_log_writers() {
    for (auto& w : live_writers()) w->stop(LogWriter::kStopWait);
}

}  // namespace zelk
