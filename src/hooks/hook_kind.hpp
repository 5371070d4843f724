// The hook vocabulary: what is announced (kind) and which module step (phase).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

enum class ZELKHookKind : std::uint8_t {
    Startup = 0,
    Shutdown = 1,
    BeforeModulesInit = 2,
    AfterModulesInit = 3,
    BeforeModulesStart = 4,
    AfterModulesStart = 5,
    BeforeModulesShutdown = 6,
    AfterModulesShutdown = 7,
    ConfigReload = 8,
};
inline constexpr int kHookKindCount = 9;

enum class ZELKModulePhase : std::uint8_t {
    Init = 0,
    BeforeStart = 1,
    Start = 2,
    AfterStart = 3,
    BeforeShutdown = 4,
    Shutdown = 5,
    AfterShutdown = 6,
    AsyncInit = 7,
    AsyncBeforeStart = 8,
    AsyncStart = 9,
    AsyncAfterStart = 10,
    AsyncBeforeShutdown = 11,
    AsyncShutdown = 12,
    AsyncAfterShutdown = 13,
};
inline constexpr int kModulePhaseCount = 14;

// "BeforeModulesStart": the variant name as written.
std::string_view kind_name(ZELKHookKind k) noexcept;
// "before_start", "async_after_shutdown": lower case with underscores.
std::string_view phase_text(ZELKModulePhase p) noexcept;
// The variant name ("AsyncAfterShutdown").
std::string_view phase_name(ZELKModulePhase p) noexcept;

// One announcement, lent to each handler.
struct ZELKHookEvent {
    ZELKHookKind kind;
    std::optional<std::string> module;
    std::optional<ZELKModulePhase> phase;
};

}  // namespace zelk
