/*
 * Filters log calls and hands the remaining records to a background writer. Creating a logger
 * starts its writer; each call then checks the level, applies sampling and queues a record,
 * leaving rendering and output to the writer's thread.
 */
#include "log/logger.hpp"

#include "core/clock.hpp"
#include "fs/file_system.hpp"
#include "log/log_context.hpp"
#include "log/log_writer.hpp"
#include "log/sampling.hpp"

namespace zelk {

struct ZELKLogger::Impl {
    ZELKLogLevel level;
    float sampling_default;
    std::shared_ptr<LogWriter> writer;
};

Result<ZELKLogger> ZELKLogger::create(const ZELKLogConfig& config, const ZELKFileSystem& fs) {
    auto writer = LogWriter::start(WriterSettings{
        .fs = fs,
        .file = LogFileSettings{.file_name = config.file_name,
                                .rotate_when = config.rotate_when,
                                .max_bytes = config.max_bytes},
        .json_format = config.json_format,
        .console_enabled = config.console_enabled,
        .file_enabled = config.file_enabled,
        .color_blocks = config.color_blocks,
    });
    if (!writer) return std::unexpected(writer.error());
    return ZELKLogger(std::make_shared<const Impl>(Impl{config.level, config.sampling_default, std::move(*writer)}));
}

Result<void> ZELKLogger::log_message(ZELKLogLevel level, std::string_view target, std::string_view message) const {
    // Dropped messages still count as success. With threshold Warn (2), Info (1) stops here and
    // Warn goes on to sampling.
    if (!impl_ || level < impl_->level) return {};
    if (!should_log_event(target, impl_->sampling_default)) return {};
    // The text is copied and the context captured now, because the writer's thread renders later
    // and has a context map of its own.
    impl_->writer->push(LogRecord{
        .level = level,
        .target = std::string(target),
        .message = std::string(message),
        .time = clock::now(),
        .context = ZELKLogContext::snapshot(),
    });
    return {};
}

}  // namespace zelk
