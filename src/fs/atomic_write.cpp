#include "fs/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "fs/path_rules.hpp"
#include "fs/posix_io.hpp"

namespace zelk::fs_io {

namespace {

// Attempts with a suffixed name after the plain one is taken. Any clash is
// someone else's file (a concurrent writer, a leftover, a planted link); a
// few random suffixes get past all of them that are not deliberate.
constexpr int kSuffixAttempts = 16;

std::string random_suffix() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return fmt::format(".{:016x}", gen());
}

ZELKError failed(std::string_view op, std::string_view step, const OsFailure& f) {
    return ZELKError::other(fmt::format("{} {} failed: {}", op, step, f.text()));
}

// O_EXCL: the file is ours alone, never a file or link someone put there.
// O_NOFOLLOW adds nothing to O_EXCL for the last component but states the
// intent where the flags are read.
OsResult<Fd> create_exclusive(const std::string& path) {
    return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

OsResult<void> sync_dir(const std::string& dir) {
    auto fd = open_file(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    if (::fsync(fd->get()) != 0) return os_fail(errno);
    return {};
}

}  // namespace

Result<void> atomic_write(const std::string& path, std::string_view bytes, std::string_view op) {
    const auto parent = fs_path::parent(path);
    if (parent) {
        if (auto r = create_dir_all(std::string(*parent)); !r)
            return std::unexpected(r.error().error("safe_mkdir failed: "));
    }
    const std::string dir = parent ? std::string(*parent) : std::string(".");

    const auto since_epoch = clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return std::unexpected(ZELKError::other("timestamp error: second time provided was later than self"));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    const auto name = fs_path::file_name(path);
    const std::string_view name_part = name && text::is_utf8(*name) ? *name : std::string_view("tmp");
    const std::string tmp_base = fs_path::join(dir, fmt::format(".tmp_{}_{}", millis, name_part));

    std::string tmp = tmp_base;
    auto fd = create_exclusive(tmp);
    for (int i = 0; !fd && fd.error().err == EEXIST && i < kSuffixAttempts; ++i) {
        tmp = tmp_base + random_suffix();
        fd = create_exclusive(tmp);
    }
    if (!fd) return std::unexpected(failed(op, "open tmp", fd.error()));

    if (auto r = write_all(fd->get(), bytes.data(), bytes.size()); !r)
        return std::unexpected(failed(op, "write", r.error()));
    if (::fsync(fd->get()) != 0) return std::unexpected(failed(op, "sync", OsFailure{errno}));
    *fd = Fd();

    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(failed(op, "rename", OsFailure{errno}));
    // The rename is durable only once the directory entry is.
    if (auto r = sync_dir(dir); !r) return std::unexpected(failed(op, "sync", r.error()));
    return {};
}

}  // namespace zelk::fs_io
