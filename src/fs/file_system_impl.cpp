/*
 * Carries out file operations by passing the native bytes of each path to the lexical rules in
 * fs_path and the system calls behind fs_io. An OsFailure from below becomes a ZELKError here,
 * with the operation's prefix in front. The methods that build paths drop directory-creation
 * failures, whereas those that write create the parent first and report them. All of them only
 * read the two roots.
 */
#include "fs/file_system_impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/text.hpp"
#include "fs/atomic_write.hpp"
#include "fs/json_text.hpp"
#include "fs/path_rules.hpp"
#include "fs/posix_io.hpp"

namespace zelk {

namespace {

using std::filesystem::path;

std::string_view bytes_of(const path& p) noexcept { return p.native(); }

path join(const path& base, std::string_view tail) { return path(fs_path::join(bytes_of(base), tail)); }

// The prefix is shared, so append_text or copy_file also reports "safe_mkdir failed: " when the
// parent cannot be created.
Result<void> mkdir_all(const path& p) {
    if (auto r = fs_io::create_dir_all(p.native()); !r) return std::unexpected(r.error().error("safe_mkdir failed: "));
    return {};
}

}  // namespace

bool FileSystemImpl::is_category(std::string_view name) noexcept {
    return std::ranges::find(kCategories, name) != std::end(kCategories);
}

Result<path> FileSystemImpl::safe_mkdir(const path& p) const {
    if (auto r = mkdir_all(p); !r) return std::unexpected(r.error());
    return p;
}

path FileSystemImpl::app_dir() const {
    (void)fs_io::create_dir_all(app_data_root_.native());
    return app_data_root_;
}

path FileSystemImpl::category_dir(std::string_view category) const {
    path dir = join(app_dir(), category);
    (void)fs_io::create_dir_all(dir.native());
    return dir;
}

namespace {

path under_base(const path& base, std::string_view tail) {
    path joined = join(base, tail);
    // For base "/d/logs" and tail "a/b.txt" this creates "/d/logs/a" and returns
    // "/d/logs/a/b.txt". The parent is absent only when the joined path has no component below the
    // root; the base is created then.
    auto parent = fs_path::parent(bytes_of(joined));
    (void)fs_io::create_dir_all(parent ? std::string(*parent) : base.native());
    return joined;
}

}  // namespace

path FileSystemImpl::ensure_category_path(std::string_view category, const path& path_or_name) const {
    return under_base(is_category(category) ? category_dir(category) : app_dir(), bytes_of(path_or_name));
}

path FileSystemImpl::normalize_under_category(std::string_view category, const path& path_or_name) const {
    auto name = fs_path::file_name(bytes_of(path_or_name));
    // Directories in the input are dropped, so "../../x.txt" becomes "x.txt". An input without a
    // plain final name, such as "..", joins as "" and yields the directory itself with a trailing
    // separator.
    return under_base(is_category(category) ? category_dir(category) : app_dir(), name.value_or(""));
}

Result<path> FileSystemImpl::ensure_parent_dir(const path& p) const {
    auto parent = fs_path::parent(bytes_of(p));
    // Also absent for ""; the project root is returned without being created. A bare name has the
    // empty parent, for which mkdir_all does nothing and an empty path comes back.
    if (!parent) return project_root_;
    path dir{std::string(*parent)};
    if (auto r = mkdir_all(dir); !r) return std::unexpected(r.error());
    return dir;
}

bool FileSystemImpl::exists(const path& p) const noexcept { return fs_io::exists(p.native()); }

Result<void> FileSystemImpl::atomic_write_text(const path& p, std::string_view text) const {
    return fs_io::atomic_write(p.native(), text, "atomic_write_text");
}

Result<void> FileSystemImpl::atomic_write_bytes(const path& p, std::span<const std::uint8_t> data) const {
    return fs_io::atomic_write(p.native(), {reinterpret_cast<const char*>(data.data()), data.size()},
                               "atomic_write_bytes");
}

Result<void> FileSystemImpl::append_text(const path& p, std::string_view text) const {
    if (auto parent = fs_path::parent(bytes_of(p))) {
        if (auto r = mkdir_all(path(std::string(*parent))); !r) return r;
    }
    // O_APPEND puts each write at the current end of the file. Nothing is synced, and a failure
    // midway leaves the bytes already written in place.
    auto fd = fs_io::open_file(p.native(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!fd) return std::unexpected(fd.error().error("append_text open failed: "));
    if (auto r = fs_io::write_all(fd->get(), text.data(), text.size()); !r)
        return std::unexpected(r.error().error("append_text write failed: "));
    return {};
}

Result<std::string> FileSystemImpl::read_text(const path& p) const {
    auto fd = fs_io::open_file(p.native(), O_RDONLY);
    if (!fd) return std::unexpected(fd.error().error("read_text open failed: "));
    auto content = fs_io::read_all(fd->get());
    if (!content) return std::unexpected(content.error().error("read_text read failed: "));
    if (!text::is_utf8(*content))
        return std::unexpected(ZELKError::other("read_text read failed: " + std::string(ZELKError::kInvalidUtf8Text)));
    // The error type of content is OsFailure, so its string is moved into a new Result.
    return std::move(*content);
}

Result<nlohmann::json> FileSystemImpl::read_json(const path& p) const {
    auto content = read_text(p);
    if (!content) return std::unexpected(content.error());
    auto value = json_text::parse(*content);
    if (!value) return std::unexpected(ZELKError::other("json read failed: " + value.error().display()));
    return value;
}

Result<void> FileSystemImpl::write_json(const path& p, const nlohmann::json& value) const {
    // Serialized in full before the file is touched, so a value that cannot be dumped leaves the
    // old contents intact.
    auto text = json_text::pretty(value);
    if (!text) return std::unexpected(text.error());
    return atomic_write_text(p, *text);
}

Result<void> FileSystemImpl::copy_file(const path& from, const path& to) const {
    if (auto parent = fs_path::parent(bytes_of(to))) {
        if (auto r = mkdir_all(path(std::string(*parent))); !r) return r;
    }
    if (auto r = fs_io::copy_file(from.native(), to.native()); !r)
        return std::unexpected(r.error().error("copy_file failed: "));
    return {};
}

Result<void> FileSystemImpl::remove_file(const path& p) const {
    auto c = fs_io::c_path(p.native());
    if (!c) return std::unexpected(c.error().error("remove_file failed: "));
    if (::unlink(*c) != 0 && errno != ENOENT) return std::unexpected(fs_io::OsFailure{errno}.error("remove_file failed: "));
    return {};
}

Result<void> FileSystemImpl::remove_dir_all(const path& p) const {
    // A plain file at p is an error, because remove_tree opens p as a directory.
    if (auto r = fs_io::remove_tree(p.native()); !r && r.error().err != ENOENT)
        return std::unexpected(r.error().error("remove_dir_all failed: "));
    return {};
}

}  // namespace zelk
