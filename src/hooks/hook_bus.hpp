// ZELKHookBus: handlers per hook kind, called in registration order; the
// first handler error ends an emission. Copies share one registration table.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "hooks/hook_kind.hpp"

namespace zelk {

class ZELKServiceContext;

using ZELKHookHandler = std::function<Result<void>(const ZELKServiceContext&, const ZELKHookEvent&)>;

class ZELKHookBus {
public:
    ZELKHookBus();

    // Appends a registration for `kind`. Ids are labels only: duplicates are
    // kept and both called.
    void register_handler(ZELKHookKind kind, std::string id, ZELKHookHandler handler);

    // Calls the handlers of `kind` in registration order with a new event;
    // returns the first error unchanged. Handlers run without the bus's lock
    // held, on a snapshot of the list, so a handler may register or emit; a
    // handler registered during an emission is called from the next one on.
    Result<void> emit_with(ZELKHookKind kind, const ZELKServiceContext& context,
                           std::optional<std::string_view> module = std::nullopt,
                           std::optional<ZELKModulePhase> phase = std::nullopt) const;

    // Identifies the registration table this bus shares with its copies,
    // without keeping it alive.
    std::weak_ptr<const void> identity() const { return table_; }

    // Ids registered for `kind`, in order (for inspection and tests).
    std::vector<std::string> handler_ids(ZELKHookKind kind) const;

private:
    struct Registration {
        std::string id;
        std::shared_ptr<const ZELKHookHandler> handler;
    };
    using List = std::vector<Registration>;
    struct Table {
        mutable std::mutex mu;
        // Copy-on-write lists: an emission keeps the list it started with.
        std::array<std::shared_ptr<const List>, kHookKindCount> lists;
    };
    std::shared_ptr<Table> table_;
};

// The buses a module has registered its handlers on, so that running the
// same runtime again does not register them a second time.
class BusRegistrations {
public:
    // True the first time it is asked about a bus (or any of its copies).
    bool first_time(const ZELKHookBus& bus);

private:
    std::vector<std::weak_ptr<const void>> seen_;
};

}  // namespace zelk
