/*
 * Turns statuses, check results and reports into text, and folds many results into one report. The
 * status value serves as an index into the tables below, and the rank table decides which status
 * wins both in the plain merge and in the report. A report is built in one pass that updates the
 * counters, the map of names and the overall status together.
 */
#include "runtime/health.hpp"

#include <array>

#include "core/debug_quote.hpp"

namespace zelk {

namespace {
// The entries follow the enumerator values and lookups are not range-checked, so a new status
// needs an entry in all three tables.
constexpr std::array<std::string_view, 4> kTexts = {"healthy", "degraded", "unhealthy", "unknown"};
constexpr std::array<std::string_view, 4> kNames = {"Healthy", "Degraded", "Unhealthy", "Unknown"};
// Merge precedence: a higher rank wins.
constexpr std::array<int, 4> kRank = {0, 2, 3, 1};
}  // namespace

std::string_view health_text(ZELKHealthStatus s) noexcept { return kTexts[static_cast<std::size_t>(s)]; }
std::string_view health_name(ZELKHealthStatus s) noexcept { return kNames[static_cast<std::size_t>(s)]; }

ZELKHealthStatus merge_statuses(const std::vector<ZELKHealthStatus>& statuses) noexcept {
    if (statuses.empty()) return ZELKHealthStatus::Unknown;
    ZELKHealthStatus out = ZELKHealthStatus::Healthy;
    // Only a strictly higher rank replaces the current status: Healthy with Unknown gives Unknown
    // (1 > 0), and adding Degraded gives Degraded (2 > 1).
    for (ZELKHealthStatus s : statuses)
        if (kRank[static_cast<std::size_t>(s)] > kRank[static_cast<std::size_t>(out)]) out = s;
    return out;
}

std::string ZELKHealthCheckConfig::debug() const {
    // Durations are printed as bare numbers of seconds, so the default interval reads
    // "check_interval: 30".
    return "ZELKHealthCheckConfig { check_interval: " + std::to_string(check_interval.count()) +
           ", timeout: " + std::to_string(timeout.count()) + ", failure_threshold: " +
           std::to_string(failure_threshold) + ", success_threshold: " + std::to_string(success_threshold) +
           ", enabled: " + (enabled ? "true" : "false") + " }";
}

std::string ZELKHealthCheckResult::display() const { return name + ": " + std::string(health_text(status)); }

std::string ZELKHealthCheckResult::debug() const {
    std::string out = "ZELKHealthCheckResult { name: ";
    append_debug_quoted(out, name);
    out += ", status: ";
    out += health_name(status);
    out += " }";
    return out;
}

// Without results the loop never runs and the overall status stays Unknown, as in merge_statuses.
// For "a" Unhealthy and then "a" Healthy the total is 2 with one of each, but the map has one
// entry and the overall status is Healthy.
ZELKHealthReport ZELKHealthReport::from_results(const std::vector<ZELKHealthCheckResult>& results) {
    ZELKHealthReport r;
    // Per status, how many names currently hold it: the overall status is
    // the merge over the map, kept up to date in constant time per result.
    std::array<std::uint64_t, 4> current{};
    for (const auto& res : results) {
        ++r.total_components;
        switch (res.status) {
            case ZELKHealthStatus::Healthy: ++r.healthy_count; break;
            case ZELKHealthStatus::Degraded: ++r.degraded_count; break;
            case ZELKHealthStatus::Unhealthy: ++r.unhealthy_count; break;
            case ZELKHealthStatus::Unknown: ++r.unknown_count; break;
        }
        auto [it, inserted] = r.components.try_emplace(res.name, res);
        if (!inserted) {
            // The old status must leave the tally before the entry is overwritten, or its value
            // would be lost and it would go on weighing on the overall status.
            --current[static_cast<std::size_t>(it->second.status)];
            it->second = res;
        }
        ++current[static_cast<std::size_t>(res.status)];
        // Recomputed from scratch, since a replaced result can improve the status as well as
        // worsen it. At least one tally is above zero here, so Healthy remains only if no name
        // holds anything else.
        ZELKHealthStatus overall = ZELKHealthStatus::Healthy;
        for (std::size_t s = 0; s < 4; ++s)
            if (current[s] && kRank[s] > kRank[static_cast<std::size_t>(overall)])
                overall = static_cast<ZELKHealthStatus>(s);
        r.overall_status = overall;
    }
    return r;
}

std::string ZELKHealthReport::display() const {
    // The figures count results, not distinct names, so a name checked twice adds 2 to the total.
    return "ZELKHealthReport: " + std::string(health_text(overall_status)) + " (" + std::to_string(healthy_count) +
           "/" + std::to_string(total_components) + " healthy, " + std::to_string(degraded_count) + " degraded, " +
           std::to_string(unhealthy_count) + " unhealthy, " + std::to_string(unknown_count) + " unknown)";
}

std::string ZELKHealthReport::debug() const {
    return "ZELKHealthReport { overall_status: " + std::string(health_name(overall_status)) +
           ", total_components: " + std::to_string(total_components) + " }";
}

}  // namespace zelk
