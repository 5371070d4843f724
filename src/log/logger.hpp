// ZELKLogger: the application logger. Recording filters by level, samples by
// target, captures the record and appends it to the entry cache; the writer
// thread started with the logger renders and writes it. Copies share the
// cache and the thread; the thread makes a final flush and ends when the
// last copy goes (and at process exit).
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "log/log_config.hpp"
#include "log/log_level.hpp"

namespace zelk {

class ZELKFileSystem;

class ZELKLogger {
public:
    // Copies both and starts the writer thread ("failed to spawn thread"
    // when the system refuses one).
    static Result<ZELKLogger> create(const ZELKLogConfig& config, const ZELKFileSystem& fs);

    // Always succeeds and never waits on I/O. The message is stored in its
    // quoted form, so one record is always one line.
    Result<void> log_message(ZELKLogLevel level, std::string_view target, std::string_view message) const;

    struct Impl;

private:
    explicit ZELKLogger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    std::shared_ptr<const Impl> impl_;
};

}  // namespace zelk
