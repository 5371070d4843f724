#include "queue/queue_module.hpp"

#include <utility>

namespace zelk {

ZELKQueueConfig ZELKQueueModule::module_config() {
    ZELKQueueConfig c;
    c.producer_timeout_ms = 30000;
    return c;
}

Result<ZELKQueueModule> ZELKQueueModule::create(ZELKQueueConfig config) {
    // Building a manager contacts nothing, so nothing can fail yet; the
    // result leaves room for backends whose set-up can.
    return ZELKQueueModule(std::make_shared<ZELKQueueManager>(std::move(config)));
}

}  // namespace zelk
