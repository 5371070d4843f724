/*
 * Counts hook events in memory and writes the totals as JSON at shutdown. When analytics is
 * enabled, init registers handlers that update one shared state under its write lock.
 * after_shutdown renders that state under the read lock and writes the file after releasing it. An
 * event arriving after the rendering is still counted but is missing from the file.
 */
#include "runtime/log_analytics.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/clock.hpp"
#include "core/json_error.hpp"
#include "runtime/service_context.hpp"

namespace zelk {

namespace {

ZELKError poisoned() { return ZELKError::other("analytics state poisoned"); }

// Stops at the 64-bit maximum, so a full counter stays there instead of wrapping to 0.
void bump(std::uint64_t& v) {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

}  // namespace

ZELKLogAnalyticsModule::ZELKLogAnalyticsModule() : state_(std::make_shared<RwLock<AnalyticsState>>()) {}

Result<void> ZELKLogAnalyticsModule::init(ZELKServiceContext& ctx) {
    ZELKConfig config = ctx.config->config();
    // Only an explicit false disables counting: an empty optional compares unequal to false, so an
    // absent setting leaves it on.
    enabled_ = config.get_bool("analytics.enabled") != std::optional<bool>(false);
    if (enabled_) register_handlers(ctx);
    return {};
}

void ZELKLogAnalyticsModule::register_handlers(ZELKServiceContext& ctx) {
    if (!registered_.first_time(*ctx.hooks)) return;
    for (int k = 0; k < kHookKindCount; ++k) {
        auto kind = static_cast<ZELKHookKind>(k);
        std::string id = "zel.analytics." + std::string(kind_name(kind));
        // The handler holds its own shared_ptr to the state rather than this, so the counts stay
        // alive for as long as the bus keeps the handler.
        ctx.hooks->register_handler(
            kind, std::move(id), [state = state_](const ZELKServiceContext&, const ZELKHookEvent& e) -> Result<void> {
                auto guard = write_safe(*state, "analytics state");
                if (!guard) return std::unexpected(poisoned());
                AnalyticsState& s = **guard;
                bump(s.total_events);
                bump(s.per_kind[std::string(kind_name(e.kind))]);
                // Phase and module are optional, so the sums of those two maps can be lower than
                // total_events.
                if (e.phase) bump(s.per_phase[std::string(phase_text(*e.phase))]);
                if (e.module) bump(s.per_module[*e.module]);
                return {};
            });
    }
}

std::string ZELKLogAnalyticsModule::summary_json(const AnalyticsState& s, std::int64_t unix_seconds) {
    nlohmann::json doc = nlohmann::json::object();
    doc["per_kind"] = nlohmann::json::object();
    for (const auto& [k, v] : s.per_kind) doc["per_kind"][k] = v;
    doc["per_module"] = nlohmann::json::object();
    for (const auto& [k, v] : s.per_module) doc["per_module"][k] = v;
    doc["per_phase"] = nlohmann::json::object();
    for (const auto& [k, v] : s.per_phase) doc["per_phase"][k] = v;
    doc["timestamp"] = unix_seconds < 0 ? 0 : unix_seconds;
    doc["total_events"] = s.total_events;
    return doc.dump(2);
}

Result<void> ZELKLogAnalyticsModule::after_shutdown(ZELKServiceContext& ctx) {
    if (!enabled_) return {};
    std::string text;
    {
        auto guard = read_safe(*state_, "analytics state");
        if (!guard) return std::unexpected(poisoned());
        std::int64_t seconds = clock::unix_millis() / 1000;
        // dump throws when a string, such as a module name, is not valid UTF-8; the catch turns
        // that into an error result.
        try {
            text = summary_json(**guard, seconds);
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(ZELKError::other("json serialize failed: " + json_error_text(e)));
        }
    }
    std::filesystem::path path = ctx.fs->category_dir("observability") / "lifecycle_analytics.json";
    if (auto r = ctx.fs->atomic_write_text(path, text); !r) return r;
    (void)ctx.logger->log_message(ZELKLogLevel::Info, "ZELK.LogAnalytics", "summary_path=" + path.string());
    return {};
}

}  // namespace zelk
