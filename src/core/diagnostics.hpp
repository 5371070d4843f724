// The process-wide diagnostics facade. The library's areas write records
// here under module-path targets ("zelk::cache::manager"); nothing is written
// anywhere unless the host connects a sink. Records are cheap to skip: check
// `enabled()` (one atomic load) before building a message, or use `log()`
// with fmt-style arguments, which formats only when a sink listens.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::diag {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Connects a sink (replacing any other); an empty function disconnects.
void set_sink(Sink sink);
// Lowest level a sink receives (default Trace).
void set_min_level(Level level) noexcept;

bool enabled(Level level) noexcept;
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level)) return;
    write(level, target, fmt::format(f, std::forward<A>(args)...));
}

// Collects records while it lives (tests). Not nestable with another sink.
class CaptureSink {
public:
    struct Entry {
        Level level;
        std::string target;
        std::string message;
    };
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Entry> entries() const;
    // Messages of the records under `target` (all targets when empty).
    std::vector<std::string> messages(std::string_view target = {}) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelk::diag
