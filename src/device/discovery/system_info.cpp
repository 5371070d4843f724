#include "device/discovery/system_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/number_parse.hpp"
#include "core/saturate.hpp"
#include "core/text.hpp"
#include "fs/posix_io.hpp"
#include "observability/system_info.hpp"

namespace zelk::device {

namespace {

// The files read here are a few bytes long; a larger one is not what it claims.
constexpr std::size_t kMaxRead = 1 << 20;

// Only a regular file is read, as every file of /proc and /sys is one. A
// root given by the caller may hold anything else under these names: a FIFO
// without a writer would block the open for ever (hence O_NONBLOCK), a
// device or a FIFO the reads. Anything else counts as absent.
std::string read_small_file(const std::filesystem::path& path) {
    auto fd = fs_io::open_file(path.native(), O_RDONLY | O_NONBLOCK);
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string out(kMaxRead, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    return std::string(text::trim(text::lossy_utf8(read_small_file(path))));
}

}  // namespace

std::uint64_t count_cpu_list(std::string_view list) noexcept {
    list = text::trim(list);
    if (list.empty()) return 0;
    std::uint64_t total = 0;
    while (true) {
        const auto comma = list.find(',');
        const std::string_view part = list.substr(0, comma);
        const auto dash = part.find('-');
        auto first = parse_u64(part.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parse_u64(part.substr(dash + 1));
        if (!first || !last || *last < *first) return 0;
        total = saturating_add<std::uint64_t>(total, saturating_add<std::uint64_t>(*last - *first, 1));
        if (comma == std::string_view::npos) return total;
        list.remove_prefix(comma + 1);
    }
}

std::uint64_t count_stat_cpus(std::string_view stat) noexcept {
    std::uint64_t n = 0;
    while (!stat.empty()) {
        const auto nl = stat.find('\n');
        const std::string_view line = stat.substr(0, nl);
        if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++n;
        stat = nl == std::string_view::npos ? std::string_view{} : stat.substr(nl + 1);
    }
    return n;
}

SystemInfo read_system_info(const std::filesystem::path& root) {
    SystemInfo info;
    info.cpu_cores = count_cpu_list(read_small_file(root / "sys/devices/system/cpu/online"));
    if (info.cpu_cores == 0) info.cpu_cores = count_stat_cpus(read_small_file(root / "proc/stat"));
    info.total_memory_bytes = parse_meminfo(read_small_file(root / "proc/meminfo")).total;
    info.os_type = read_text(root / "proc/sys/kernel/ostype");
    info.os_release = read_text(root / "proc/sys/kernel/osrelease");
    info.hostname = read_text(root / "proc/sys/kernel/hostname");
    return info;
}

}  // namespace zelk::device
