// ZELKFileSystem: the project root and the application data root below it
// (by default "<project root>/.zel"), with category directories ("logs",
// "cache", "tmp", "reports", "observability") created on demand. Nothing is
// created or checked at construction. The operations live in the
// FileSystemImpl it holds: `fs->category_dir("logs")`.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "fs/file_system_impl.hpp"

namespace zelk {

class ZELKFileSystem {
public:
    // The data root of a project root: the root joined with ".zel".
    static std::filesystem::path default_app_data_root(const std::filesystem::path& project_root);

    // The current directory as the system reports it; failure is Other with
    // "detect project root failed: " and the error.
    static Result<std::filesystem::path> detect_project_root();

    // Rooted at the current directory (no search upwards for markers).
    static Result<ZELKFileSystem> new_auto_root();
    // Both roots exactly as given.
    static ZELKFileSystem from_roots(std::filesystem::path project_root, std::filesystem::path app_data_root);
    // `project_root` unchanged (empty and relative are allowed) and its
    // default data root.
    explicit ZELKFileSystem(std::filesystem::path project_root);

    const FileSystemImpl& impl() const noexcept { return impl_; }
    const FileSystemImpl* operator->() const noexcept { return &impl_; }

    Result<std::string> read_text(const std::filesystem::path& path) const { return impl_.read_text(path); }

private:
    explicit ZELKFileSystem(FileSystemImpl impl) : impl_(std::move(impl)) {}

    FileSystemImpl impl_;
};

}  // namespace zelk
