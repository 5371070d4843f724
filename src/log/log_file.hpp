// The log file: one batch appended per flush, after a size check that may
// rotate the file out of the way first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "fs/file_system.hpp"

namespace zelk {

struct LogFileSettings {
    std::string file_name;
    std::string rotate_when;
    std::uint64_t max_bytes;
};

// The file under the data root's "logs" directory (created when missing);
// an absolute `file_name` stands for itself.
std::filesystem::path log_file_path(const ZELKFileSystem& fs, std::string_view file_name);

// Renames the file to "<name>.<unix ms>" beside it when rotation is by
// "size" (any ASCII case), `max_bytes` is not 0 and the file holds at least
// `max_bytes` bytes. An existing file is never replaced: when that name is
// taken (another logger rotated the same file in the same millisecond) the
// file becomes "<name>.<unix ms>.1", ".2", ... A missing file or a failed
// rename is not an error: the batch then goes into the file that kept its
// name.
Result<void> rotate_if_full(const std::filesystem::path& path, std::string_view rotate_when,
                            std::uint64_t max_bytes);

// Rotation check, then `content` appended with one write.
Result<void> append_log_batch(const ZELKFileSystem& fs, const LogFileSettings& settings,
                              std::string_view content);

}  // namespace zelk
