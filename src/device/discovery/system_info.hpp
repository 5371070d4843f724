// Facts about the host that discovery hands to every provider and plugin.
// (zelk::SystemInfo is the observability snapshot; this record is discovery's.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::device {

struct SystemInfo {
    std::uint64_t cpu_cores = 0;
    std::uint64_t total_memory_bytes = 0;
    std::string os_type;     // /proc/sys/kernel/ostype ("Linux")
    std::string os_release;  // /proc/sys/kernel/osrelease
    std::string hostname;    // /proc/sys/kernel/hostname
};

// Reads the facts below `root` ("/" for the host, a fixture tree in tests).
// Nothing read is trusted: a missing, empty or malformed file gives 0 or an
// empty text, and counts saturate instead of wrapping.
SystemInfo read_system_info(const std::filesystem::path& root = "/");

// The number of CPUs in a list such as "0-3,8-11"; 0 when malformed.
std::uint64_t count_cpu_list(std::string_view list) noexcept;
// The number of "cpuN" lines of a /proc/stat text.
std::uint64_t count_stat_cpus(std::string_view stat) noexcept;

}  // namespace zelk::device
