#include "log/log_file.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "fs/path_rules.hpp"

namespace zelk {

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
    (void)::rename(path.c_str(), rotated.c_str());
    return {};
}

Result<void> append_log_batch(const ZELKFileSystem& fs, const LogFileSettings& settings,
                              std::string_view content) {
    auto path = log_file_path(fs, settings.file_name);
    if (auto r = rotate_if_full(path, settings.rotate_when, settings.max_bytes); !r) return r;
    return fs->append_text(path, content);
}

}  // namespace zelk
