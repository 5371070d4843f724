#include "fs/posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A fresh listing of the open directory `fd` (which stays open and owned by
// the caller's Fd only when `fd` is not consumed; here the stream owns it).
OsResult<DirStream> open_listing(Fd fd) {
    DIR* d = ::fdopendir(fd.get());
    if (!d) return os_fail(errno);
    fd.release();
    return DirStream(d);
}

// One directory on the way down from the tree's top. Only the first
// kKeepOpen levels keep their listing open; deeper ones are listed afresh when
// the walk comes back to them, so open descriptors stay bounded however deep
// the tree is.
struct Level {
    std::string name;  // in its parent; empty for the top
    dev_t dev;
    ino_t ino;
    DirStream listing;  // null while the walk is below and the level was let go
};

constexpr std::size_t kKeepOpen = 32;

// An entry of the current listing: the name, and whether it is a directory
// (decided without following a link).
OsResult<bool> is_subdir(int dfd, const dirent* e, bool& gone) {
    gone = false;
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            gone = true;
            return false;
        }
        return os_fail(errno);
    }
    return S_ISDIR(st.st_mode);
}

// Removes everything inside the open directory `top` (consumed), with an
// explicit stack instead of recursion. Entries that vanish meanwhile are not
// failures: someone else removed them for us.
OsResult<void> remove_contents(Fd top) {
    struct stat st;
    if (::fstat(top.get(), &st) != 0) return os_fail(errno);
    auto listing = open_listing(std::move(top));
    if (!listing) return std::unexpected(listing.error());
    std::vector<Level> stack;
    stack.push_back(Level{{}, st.st_dev, st.st_ino, std::move(*listing)});

    while (!stack.empty()) {
        Level& here = stack.back();
        DIR* d = here.listing.get();
        const int dfd = ::dirfd(d);
        errno = 0;
        dirent* e = ::readdir(d);
        if (e) {
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            bool gone;
            auto sub = is_subdir(dfd, e, gone);
            if (!sub) return std::unexpected(sub.error());
            if (gone) continue;
            if (*sub) {
                // O_NOFOLLOW: a directory swapped for a link meanwhile is
                // removed as a link below, never entered.
                int cfd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (cfd >= 0) {
                    Fd child(cfd);
                    if (::fstat(child.get(), &st) != 0) return os_fail(errno);
                    std::string child_name(name);
                    auto child_listing = open_listing(std::move(child));
                    if (!child_listing) return std::unexpected(child_listing.error());
                    if (stack.size() > kKeepOpen) here.listing.reset();
                    stack.push_back(Level{std::move(child_name), st.st_dev, st.st_ino, std::move(*child_listing)});
                    continue;
                }
                if (errno == ENOENT) continue;
                if (errno != ENOTDIR && errno != ELOOP) return os_fail(errno);
            }
            if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return os_fail(errno);
            continue;
        }
        if (errno != 0) return os_fail(errno);

        // `here` is empty: remove it from its parent and go back up.
        if (stack.size() == 1) return {};
        Level& parent = stack[stack.size() - 2];
        if (!parent.listing) {
            // Reopened through "..", and only if it is still the directory
            // the walk came down from: a tree moved meanwhile is not followed
            // somewhere else.
            int pfd = ::openat(dfd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (pfd < 0) return os_fail(errno);
            Fd up(pfd);
            if (::fstat(up.get(), &st) != 0) return os_fail(errno);
            if (st.st_dev != parent.dev || st.st_ino != parent.ino)
                return std::unexpected(OsFailure{ENOENT, "directory tree changed during removal"});
            auto reopened = open_listing(std::move(up));
            if (!reopened) return std::unexpected(reopened.error());
            parent.listing = std::move(*reopened);
        }
        std::string name = std::move(here.name);
        stack.pop_back();
        Level& back = stack.back();
        if (::unlinkat(::dirfd(back.listing.get()), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return os_fail(errno);
    }
    return {};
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
