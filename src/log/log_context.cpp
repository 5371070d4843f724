/*
 * Holds each thread's fields behind a shared pointer to a map that is never changed in place:
 * setting a field copies the map, changes the copy and swaps it in.
 */
#include "log/log_context.hpp"

namespace zelk {

namespace {

thread_local ZELKLogContext::Snapshot t_context;

}  // namespace

std::optional<std::string> ZELKLogContext::get(std::string_view key) {
    if (!t_context) return std::nullopt;
    auto it = t_context->find(key);
    if (it == t_context->end()) return std::nullopt;
    return it->second;
}

void ZELKLogContext::set(std::string key, std::string value) {
    auto next = t_context ? std::make_shared<Map>(*t_context) : std::make_shared<Map>();
    (*next)[std::move(key)] = std::move(value);
    t_context = std::move(next);
}

// Drops this thread's reference only; snapshots taken earlier keep the old map alive.
void ZELKLogContext::clear() noexcept { t_context.reset(); }

ZELKLogContext::Snapshot ZELKLogContext::snapshot() noexcept { return t_context; }

}  // namespace zelk
