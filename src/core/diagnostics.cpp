/*
 * Routes records from any thread to the one connected sink. The sink's handle is guarded by a
 * mutex, while two atomics let enabled() turn records away without taking it. CaptureSink is a
 * sink that stores copies of what it receives.
 */
#include "core/diagnostics.hpp"

#include <pthread.h>

#include <atomic>

namespace zelk::diag {

namespace {

struct Global {
    std::mutex mu;
    std::shared_ptr<const Sink> sink;
};

Global& global() {
    // Outlives static destruction: logging may run late.
    static Global* g = [] {
        auto* made = new Global;
        // A child made by fork must not find the lock held by a thread it
        // does not have; it is held only to copy the sink's handle.
        pthread_atfork([] { global().mu.lock(); }, [] { global().mu.unlock(); }, [] { global().mu.unlock(); });
        return made;
    }();
    return *g;
}

std::atomic<bool> g_connected{false};
std::atomic<int> g_min_level{0};

}  // namespace

void set_sink(Sink sink) {
    auto& g = global();
    std::lock_guard lock(g.mu);
    if (sink) {
        g.sink = std::make_shared<const Sink>(std::move(sink));
        g_connected.store(true, std::memory_order_release);
    } else {
        g.sink.reset();
        g_connected.store(false, std::memory_order_release);
    }
}

void set_min_level(Level level) noexcept { g_min_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool enabled(Level level) noexcept {
    // Only a quick filter: the sink may change right after, so write looks at the handle again.
    return g_connected.load(std::memory_order_acquire) &&
           static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    // The handle is copied under the lock and called outside it, so a sink may itself write or
    // call set_sink without deadlock. The copy keeps a replaced sink alive until its call returns,
    // so a sink can still get a record after set_sink has replaced it.
    std::shared_ptr<const Sink> sink;
    {
        auto& g = global();
        std::lock_guard lock(g.mu);
        sink = g.sink;
    }
    // Null when the sink was disconnected after the check above.
    if (sink) (*sink)(Record{level, target, message});
}

struct CaptureSink::State {
    mutable std::mutex mu;
    std::vector<Entry> entries;
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
    // The sink holds the state rather than the object, so a write still under way when the
    // CaptureSink is destroyed has valid entries to append to.
    auto state = state_;
    set_sink([state](const Record& r) {
        std::lock_guard lock(state->mu);
        // The record only views its texts, so they are copied to outlast the call.
        state->entries.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
}

// Disconnects whatever sink is set by then, even one connected later.
CaptureSink::~CaptureSink() { set_sink({}); }

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
    std::lock_guard lock(state_->mu);
    return state_->entries;
}

// Targets match whole, not by prefix: "zelk::cache" does not select "zelk::cache::manager".
std::vector<std::string> CaptureSink::messages(std::string_view target) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& e : state_->entries)
        if (target.empty() || e.target == target) out.push_back(e.message);
    return out;
}

}  // namespace zelk::diag
