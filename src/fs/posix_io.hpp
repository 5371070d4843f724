// Thin, exception-free wrappers over the POSIX calls the file-system helper
// makes. Paths are native byte strings passed to the system unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fs/os_failure.hpp"

namespace zelk::fs_io {

// An owned file descriptor.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int release() noexcept;

private:
    int fd_ = -1;
};

// The path as a C string; refuses an embedded NUL, which the system would
// silently cut the path at.
OsResult<const char*> c_path(const std::string& path);

OsResult<Fd> open_file(const std::string& path, int flags, unsigned mode = 0);

// Creates `path` and every missing ancestor (mode 0o777 before the umask).
// An existing directory and the empty path are success.
OsResult<void> create_dir_all(const std::string& path);

// Writes every byte, retrying short and interrupted writes.
OsResult<void> write_all(int fd, const void* data, std::size_t size);

// Reads the rest of the file.
OsResult<std::string> read_all(int fd);

// Whether `path` names something whose metadata can be read (links followed).
bool exists(const std::string& path) noexcept;

// Removes a directory tree without following symbolic links inside it; a link
// given as `path` is removed itself. A plain file fails with ENOTDIR.
OsResult<void> remove_tree(const std::string& path);

// Copies the contents and permission bits of a regular file onto `to`,
// replacing it.
OsResult<void> copy_file(const std::string& from, const std::string& to);

}  // namespace zelk::fs_io
