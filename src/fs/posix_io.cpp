#include "fs/posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "fs/path_rules.hpp"

namespace zelk::fs_io {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

OsResult<const char*> c_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::unexpected(OsFailure{EINVAL, "file name contained an unexpected NUL byte"});
    return path.c_str();
}

OsResult<Fd> open_file(const std::string& path, int flags, unsigned mode) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    int fd;
    do {
        fd = ::open(*p, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno);
    return Fd(fd);
}

namespace {

bool is_dir(const char* path) noexcept {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OsResult<void> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    if (::mkdir(*p, 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        if (is_dir(*p)) return {};
        return os_fail(err);
    }
    // Only a missing ancestor is worth climbing for.
    auto up = fs_path::parent(path);
    if (!up) return os_fail(err);
    if (auto r = create_dir_all(std::string(*up)); !r) return r;
    if (::mkdir(*p, 0777) == 0) return {};
    err = errno;
    if (is_dir(*p)) return {};
    return os_fail(err);
}

OsResult<void> write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return os_fail(EIO);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

OsResult<std::string> read_all(int fd) {
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool exists(const std::string& path) noexcept {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Removes everything inside the open directory `dir` (consumed). Entries that
// vanish meanwhile are not failures: someone else removed them for us.
OsResult<void> remove_contents(Fd dir) {
    DIR* d = ::fdopendir(dir.get());
    if (!d) return os_fail(errno);
    const int dfd = dir.release();
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};

    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return os_fail(errno);
            return {};
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool sub = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return os_fail(errno);
            }
            sub = S_ISDIR(st.st_mode);
        }
        if (sub) {
            // O_NOFOLLOW: a directory swapped for a link meanwhile is removed
            // as a link below, never entered.
            int cfd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd >= 0) {
                if (auto r = remove_contents(Fd(cfd)); !r) return r;
                if (::unlinkat(dfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return os_fail(errno);
                continue;
            }
            if (errno == ENOENT) continue;
            if (errno != ENOTDIR && errno != ELOOP) return os_fail(errno);
        }
        if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return os_fail(errno);
    }
}

}  // namespace

OsResult<void> remove_tree(const std::string& path) {
    auto p = c_path(path);
    if (!p) return std::unexpected(p.error());
    struct stat st;
    if (::lstat(*p, &st) != 0) return os_fail(errno);
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(*p) != 0) return os_fail(errno);
        return {};
    }
    auto dir = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return std::unexpected(dir.error());
    if (auto r = remove_contents(std::move(*dir)); !r) return r;
    if (::rmdir(*p) != 0) return os_fail(errno);
    return {};
}

OsResult<void> copy_file(const std::string& from, const std::string& to) {
    auto src = open_file(from, O_RDONLY);
    if (!src) return std::unexpected(src.error());
    struct stat st;
    if (::fstat(src->get(), &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            OsFailure{EINVAL, "the source path is neither a regular file nor a symlink to a regular file"});
    const mode_t perm = st.st_mode & 07777;

    // Opened without truncation: when `to` is `from` under another name,
    // truncating first would destroy the only copy of the data.
    auto dst = open_file(to, O_WRONLY | O_CREAT, perm);
    if (!dst) return std::unexpected(dst.error());
    struct stat dst_st;
    if (::fstat(dst->get(), &dst_st) != 0) return os_fail(errno);
    if (dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino) return {};
    if (S_ISREG(dst_st.st_mode)) {
        if (::ftruncate(dst->get(), 0) != 0) return os_fail(errno);
        if (::fchmod(dst->get(), perm) != 0) return os_fail(errno);
    }

    char buf[131072];
    for (;;) {
        ssize_t n = ::read(src->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return {};
        if (auto r = write_all(dst->get(), buf, static_cast<std::size_t>(n)); !r) return r;
    }
}

}  // namespace zelk::fs_io
