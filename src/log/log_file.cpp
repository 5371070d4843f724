#include "log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "fs/path_rules.hpp"

namespace zelk {

namespace {

// Moves `from` to `to`, or to "<to>.1", "<to>.2", ... when a name is taken.
// Two loggers on one file may rotate it in the same millisecond: a plain
// rename would replace the first rotated file with the second and lose it.
bool rename_without_replacing(const std::string& from, const std::string& to) {
    constexpr int kMaxSuffix = 10000;
    for (int i = 0; i <= kMaxSuffix; ++i) {
        std::string target = i == 0 ? to : to + '.' + std::to_string(i);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        int err = errno;
        if (err == EEXIST) continue;
        if (err != EINVAL && err != ENOSYS) return false;
        // A file system without RENAME_NOREPLACE: link refuses a taken name
        // just as well.
        if (::link(from.c_str(), target.c_str()) == 0) {
            (void)::unlink(from.c_str());
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

std::filesystem::path log_file_path(const ZELKFileSystem& fs, std::string_view file_name) {
    return std::filesystem::path(fs_path::join(fs->category_dir("logs").native(), file_name));
}

Result<void> rotate_if_full(const std::filesystem::path& path, std::string_view rotate_when,
                            std::uint64_t max_bytes) {
    if (!text::ascii_iequals(rotate_when, "size") || max_bytes == 0) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    if (static_cast<std::uint64_t>(st.st_size) < max_bytes) return {};

    auto since_epoch = clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return std::unexpected(ZELKError::other("timestamp error: the clock reads earlier than the Unix epoch"));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    std::string_view native = path.native();
    auto name = fs_path::file_name(native);
    std::string rotated_name = name && text::is_utf8(*name) ? std::string(*name) : std::string("zel.log");
    rotated_name += '.';
    rotated_name += std::to_string(ms);
    auto dir = fs_path::parent(native);
    std::string rotated = fs_path::join(dir.value_or(""), rotated_name);
    (void)rename_without_replacing(path.native(), rotated);
    return {};
}

Result<void> append_log_batch(const ZELKFileSystem& fs, const LogFileSettings& settings,
                              std::string_view content) {
    auto path = log_file_path(fs, settings.file_name);
    if (auto r = rotate_if_full(path, settings.rotate_when, settings.max_bytes); !r) return r;
    return fs->append_text(path, content);
}

}  // namespace zelk
