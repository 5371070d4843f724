/*
 * Works out the two roots and hands them to the FileSystemImpl that does the file work.
 * new_auto_root feeds the detected directory to the one-argument constructor, which derives the
 * data root, while from_roots skips that derivation.
 */
#include "fs/file_system.hpp"

#include <system_error>

#include "fs/path_rules.hpp"

namespace zelk {

std::filesystem::path ZELKFileSystem::default_app_data_root(const std::filesystem::path& project_root) {
    return fs_path::join(project_root.native(), ".zel");
}

Result<std::filesystem::path> ZELKFileSystem::detect_project_root() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ZELKError::other("detect project root failed: " + os_error_text(ec.value())));
    return cwd;
}

Result<ZELKFileSystem> ZELKFileSystem::new_auto_root() {
    auto root = detect_project_root();
    if (!root) return std::unexpected(root.error());
    return ZELKFileSystem(std::move(*root));
}

ZELKFileSystem ZELKFileSystem::from_roots(std::filesystem::path project_root, std::filesystem::path app_data_root) {
    return ZELKFileSystem(FileSystemImpl(std::move(project_root), std::move(app_data_root)));
}

// Passed on as a copy, not moved: default_app_data_root reads the same parameter, and the
// evaluation order of the two arguments is unspecified.
ZELKFileSystem::ZELKFileSystem(std::filesystem::path project_root)
    : impl_(project_root, default_app_data_root(project_root)) {}

}  // namespace zelk
