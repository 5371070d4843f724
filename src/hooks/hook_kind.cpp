/*
 * Turns hook kinds and module phases into fixed text by using the enum value as an index into
 * constant tables.
 */
#include "hooks/hook_kind.hpp"

#include <array>

namespace zelk {

namespace {

// Entries must keep the order of the enum's values: BeforeModulesInit is 2, so it picks the third.
// Leaving one out would still compile, shift the later names and leave the last one empty.
constexpr std::array<std::string_view, kHookKindCount> kKindNames = {
    "Startup",          "Shutdown",          "BeforeModulesInit",     "AfterModulesInit",     "BeforeModulesStart",
    "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload",
};

// Same rule for phases: AsyncInit is 7, so it picks the eighth entry, "async_init".
constexpr std::array<std::string_view, kModulePhaseCount> kPhaseTexts = {
    "init",          "before_start",       "start",       "after_start",       "before_shutdown",
    "shutdown",      "after_shutdown",     "async_init",  "async_before_start", "async_start",
    "async_after_start", "async_before_shutdown", "async_shutdown", "async_after_shutdown",
};

constexpr std::array<std::string_view, kModulePhaseCount> kPhaseNames = {
    "Init",          "BeforeStart",      "Start",      "AfterStart",       "BeforeShutdown",
    "Shutdown",      "AfterShutdown",    "AsyncInit",  "AsyncBeforeStart", "AsyncStart",
    "AsyncAfterStart", "AsyncBeforeShutdown", "AsyncShutdown", "AsyncAfterShutdown",
};

}  // namespace

// The index is not range-checked, so the argument must be one of the declared enumerators.
std::string_view kind_name(ZELKHookKind k) noexcept { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view phase_text(ZELKModulePhase p) noexcept { return kPhaseTexts[static_cast<std::size_t>(p)]; }
std::string_view phase_name(ZELKModulePhase p) noexcept { return kPhaseNames[static_cast<std::size_t>(p)]; }

}  // namespace zelk
