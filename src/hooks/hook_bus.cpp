/*
 * Registering replaces a kind's list with a longer copy under the table's mutex; emitting takes
 * that mutex only to pick up the current list, then walks it unlocked. The registration tracker at
 * the end remembers tables by weak pointer, so it does not prolong their lives.
 */
#include "hooks/hook_bus.hpp"

namespace zelk {

ZELKHookBus::ZELKHookBus() : table_(std::make_shared<Table>()) {}

void ZELKHookBus::register_handler(ZELKHookKind kind, std::string id, ZELKHookHandler handler) {
    // Held by shared pointer, so copying the list for a later registration does not copy the
    // handlers themselves.
    auto reg = Registration{std::move(id), std::make_shared<const ZELKHookHandler>(std::move(handler))};
    std::lock_guard lock(table_->mu);
    auto& slot = table_->lists[static_cast<std::size_t>(kind)];
    auto next = slot ? std::make_shared<List>(*slot) : std::make_shared<List>();
    next->push_back(std::move(reg));
    slot = std::move(next);
}

Result<void> ZELKHookBus::emit_with(ZELKHookKind kind, const ZELKServiceContext& context,
                                    std::optional<std::string_view> module,
                                    std::optional<ZELKModulePhase> phase) const {
    std::shared_ptr<const List> list;
    {
        std::lock_guard lock(table_->mu);
        list = table_->lists[static_cast<std::size_t>(kind)];
    }
    ZELKHookEvent event{kind, module ? std::optional<std::string>(std::string(*module)) : std::nullopt, phase};
    if (!list) return {};
    for (const Registration& r : *list) {
        if (auto res = (*r.handler)(context, event); !res) return res;
    }
    return {};
}

std::vector<std::string> ZELKHookBus::handler_ids(ZELKHookKind kind) const {
    std::lock_guard lock(table_->mu);
    std::vector<std::string> ids;
    if (auto& list = table_->lists[static_cast<std::size_t>(kind)])
        for (const auto& r : *list) ids.push_back(r.id);
    return ids;
}

bool BusRegistrations::first_time(const ZELKHookBus& bus) {
    std::weak_ptr<const void> id = bus.identity();
    // Drops tables that are gone, so the list does not grow with each bus met.
    std::erase_if(seen_, [](const auto& w) { return w.expired(); });
    // Neither ordering before the other means the same control block, so a copy of a known bus is
    // recognised.
    for (const auto& w : seen_)
        if (!w.owner_before(id) && !id.owner_before(w)) return false;
    seen_.push_back(std::move(id));
    return true;
}

}  // namespace zelk
