/*
 * Picks the stored builder by backend type and hands its result straight back.
 */
#include "queue/backend_factory.hpp"

#include <fmt/format.h>

namespace zelk {

Result<std::shared_ptr<ZELKQueue>> QueueBackends::build(ZELKQueueBackendType kind,
                                                        const QueueBuildRequest& request) const {
    const auto& builder = slots_[static_cast<std::size_t>(kind)];
    // Calling an empty std::function would throw std::bad_function_call, so an unset slot becomes
    // a returned error here.
    if (!builder)
        return Unexpected(ZELKError::queue(
            fmt::format("the {} queue backend is not available in this build", queue_backend_name(kind))));
    return builder(request);
}

}  // namespace zelk
