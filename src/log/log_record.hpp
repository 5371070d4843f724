// What the caller's thread captures for one record. Everything else (the
// timestamp text, the quoted message, the field map, the line) is derived on
// the writer thread, so the caller pays for copies and nothing more.
#pragma once

#include <string>

#include "core/clock.hpp"
#include "log/log_context.hpp"
#include "log/log_level.hpp"

namespace zelk {

struct LogRecord {
    ZELKLogLevel level;
    std::string target;
    std::string message;  // as given; quoted when rendered
    clock::SystemTime time;
    ZELKLogContext::Snapshot context;  // null when the thread's map was empty
};

}  // namespace zelk
