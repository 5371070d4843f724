/*
 * Reads the host's CPU, memory, network and disk figures from /proc and statvfs.
 * SystemInfo::refresh reads each text whole and hands it to a parser, which cuts lines and then
 * fields from the front and touches no files itself. Lines without the expected shape are skipped
 * rather than reported. The CPU counters are cumulative, so refresh keeps the last ones and turns
 * the difference into a percentage.
 */
#include "observability/system_info.hpp"

#include <sys/statvfs.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace zelk {

namespace {

// Reads to the end of the stream because /proc files report a size of 0. A file that cannot be
// opened gives an empty text, hence empty or zero results.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits off the next line of `text`.
bool next_line(std::string_view& text, std::string_view& line) {
    if (text.empty()) return false;
    auto nl = text.find('\n');
    line = text.substr(0, nl);
    // The newline is dropped, so text ending in one yields no extra empty line at the end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return true;
}

// Splits off the next blank-separated field.
bool next_field(std::string_view& text, std::string_view& field) {
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    auto end = text.find_first_of(" \t");
    field = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    return true;
}

// "key: rest" lines of /proc/meminfo and /proc/net/dev; false for others.
bool split_at_colon(std::string_view line, std::string_view& key, std::string_view& rest) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    key = line.substr(0, colon);
    rest = line.substr(colon + 1);
    return true;
}

// Reads the leading digits only. No digits, or a number too large for 64 bits, leaves v at 0.
std::uint64_t to_u64(std::string_view s) {
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

bool is_virtual_fs(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kVirtual = {
        "tmpfs", "devtmpfs", "squashfs", "overlay", "proc", "sysfs", "iso9660", "ramfs"};
    for (auto v : kVirtual)
        if (type == v) return true;
    return false;
}

// /proc/mounts writes blanks in paths as "\040" and the like.
std::string unescape_mount_path(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Example: total 1000 to 1200 and idle 800 to 900 give (200 - 100) / 200, or 50 percent. Idle is
// clamped to 0..total, because the iowait part can step back and the difference would otherwise
// wrap.
float usage_between(const CpuTimes& before, const CpuTimes& now) {
    if (now.total <= before.total) return 0.0f;
    std::uint64_t total = now.total - before.total;
    std::uint64_t idle = now.idle >= before.idle ? now.idle - before.idle : 0;
    if (idle > total) idle = total;
    return static_cast<float>(static_cast<double>(total - idle) / static_cast<double>(total) * 100.0);
}

}  // namespace

std::vector<CpuTimes> parse_proc_stat(std::string_view text) {
    std::vector<CpuTimes> out;
    std::string_view line;
    while (next_line(text, line)) {
        if (!line.starts_with("cpu")) continue;
        std::string_view rest = line, field;
        next_field(rest, field);  // the label
        CpuTimes t;
        // user nice system idle iowait irq softirq steal (guest time is in user already)
        for (int i = 0; i < 8 && next_field(rest, field); ++i) {
            std::uint64_t v = to_u64(field);
            t.total += v;
            if (i == 3 || i == 4) t.idle += v;
        }
        out.push_back(t);
    }
    return out;
}

MemoryInfo parse_meminfo(std::string_view text) {
    MemoryInfo m;
    std::string_view line;
    while (next_line(text, line)) {
        std::string_view key, rest, field;
        if (!split_at_colon(line, key, rest) || !next_field(rest, field)) continue;
        // Saturate rather than wrap on a size that does not fit once in bytes.
        const std::uint64_t kb = to_u64(field);
        const std::uint64_t bytes = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
        if (key == "MemTotal") m.total = bytes;
        else if (key == "MemAvailable") m.available = bytes;
        else if (key == "MemFree") m.free = bytes;
        else if (key == "SwapTotal") m.swap_total = bytes;
        else if (key == "SwapFree") m.swap_free = bytes;
    }
    return m;
}

NetworkTotals parse_net_dev(std::string_view text) {
    NetworkTotals n;
    std::string_view line;
    while (next_line(text, line)) {
        std::string_view name, rest, field;
        if (!split_at_colon(line, name, rest)) continue;  // the two header lines
        // Eight receive columns come before the transmit ones, so transmitted bytes and packets
        // are at 8 and 9; a shorter line is ignored.
        std::array<std::uint64_t, 10> v{};
        std::size_t count = 0;
        while (count < v.size() && next_field(rest, field)) v[count++] = to_u64(field);
        if (count < v.size()) continue;
        n.received_bytes += v[0];
        n.received_packets += v[1];
        n.transmitted_bytes += v[8];
        n.transmitted_packets += v[9];
    }
    return n;
}

std::vector<std::string> parse_disk_mounts(std::string_view text) {
    std::vector<std::string> out;
    std::string_view line;
    while (next_line(text, line)) {
        std::string_view rest = line, device, mount_point, type;
        if (!next_field(rest, device) || !next_field(rest, mount_point) || !next_field(rest, type)) continue;
        // The type is checked besides the device name, since squashfs or iso9660 images can be
        // mounted from a /dev/loop device.
        if (!device.starts_with("/dev/") || is_virtual_fs(type)) continue;
        out.push_back(unescape_mount_path(mount_point));
    }
    return out;
}

void SystemInfo::refresh() {
    std::vector<CpuTimes> cpu = parse_proc_stat(read_file("/proc/stat"));
    // An unreadable /proc/stat keeps the previous usage and counters, so the next good reading is
    // measured from the last good one.
    if (!cpu.empty()) {
        global_usage_ = last_cpu_.empty() ? 0.0f : usage_between(last_cpu_[0], cpu[0]);
        // Entry 0 is the aggregate line, so core i - 1 is entry i. A core that was missing last
        // time has no baseline and reads 0.
        core_usage_.assign(cpu.size() - 1, 0.0f);
        for (std::size_t i = 1; i < cpu.size(); ++i)
            if (i < last_cpu_.size()) core_usage_[i - 1] = usage_between(last_cpu_[i], cpu[i]);
        last_cpu_ = std::move(cpu);
    }
    memory_ = parse_meminfo(read_file("/proc/meminfo"));
    network_ = parse_net_dev(read_file("/proc/net/dev"));
    disks_.clear();
    for (auto& mount_point : parse_disk_mounts(read_file("/proc/self/mounts"))) {
        struct statvfs st {};
        // Mounts that statvfs cannot read, or that report no blocks, are left out.
        if (::statvfs(mount_point.c_str(), &st) != 0 || st.f_blocks == 0) continue;
        // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
        std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        disks_.push_back(DiskSpace{std::move(mount_point), static_cast<std::uint64_t>(st.f_blocks) * unit,
                                   static_cast<std::uint64_t>(st.f_bavail) * unit});
    }
}

}  // namespace zelk
