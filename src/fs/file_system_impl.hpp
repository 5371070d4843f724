// The two roots of an application's own files and the operations on them.
// Paths are used as given: a relative path resolves against the current
// directory, not the project root. Every failure is a ZELKError of variant
// Other whose text names the operation that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zelk {

class FileSystemImpl {
public:
    // The five category names; `category_dir` accepts any name, the
    // category-path methods fall back to the data root for others.
    static constexpr std::string_view kCategories[] = {"logs", "cache", "tmp", "reports", "observability"};
    static bool is_category(std::string_view name) noexcept;

    FileSystemImpl(std::filesystem::path project_root, std::filesystem::path app_data_root)
        : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}

    const std::filesystem::path& project_root() const noexcept { return project_root_; }
    const std::filesystem::path& app_data_root() const noexcept { return app_data_root_; }

    // Creates `path` and its missing ancestors; returns `path`.
    Result<std::filesystem::path> safe_mkdir(const std::filesystem::path& path) const;

    // The data root and the directory of a category, created on demand. A
    // failure to create them is not reported here: the path is returned and
    // the first write into it fails with its own message.
    std::filesystem::path app_dir() const;
    std::filesystem::path category_dir(std::string_view category) const;

    // Category directory (or the data root for an unknown category) joined
    // with the whole `path_or_name`, its parent created. An absolute path or
    // ".." components escape the base: use normalize_under_category for
    // names that come from outside.
    std::filesystem::path ensure_category_path(std::string_view category, const std::filesystem::path& path_or_name) const;
    // The same, joined with only the final name of `path_or_name`.
    std::filesystem::path normalize_under_category(std::string_view category,
                                                   const std::filesystem::path& path_or_name) const;

    // Creates the parent of `path` and returns it; the project root when
    // `path` has no parent ("/").
    Result<std::filesystem::path> ensure_parent_dir(const std::filesystem::path& path) const;

    bool exists(const std::filesystem::path& path) const noexcept;

    Result<void> atomic_write_text(const std::filesystem::path& path, std::string_view text) const;
    Result<void> atomic_write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> data) const;
    Result<void> append_text(const std::filesystem::path& path, std::string_view text) const;
    // The whole file, which must be valid UTF-8.
    Result<std::string> read_text(const std::filesystem::path& path) const;

    // The parsed JSON document of a file (objects ordered by key).
    Result<nlohmann::json> read_json(const std::filesystem::path& path) const;
    // The document pretty-printed and written atomically.
    Result<void> write_json(const std::filesystem::path& path, const nlohmann::json& value) const;

    // Copies contents and permission bits of `from` onto `to`, creating the
    // parent of `to`.
    Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Removal; a missing target is success.
    Result<void> remove_file(const std::filesystem::path& path) const;
    Result<void> remove_dir_all(const std::filesystem::path& path) const;

private:
    std::filesystem::path project_root_;
    std::filesystem::path app_data_root_;
};

}  // namespace zelk
