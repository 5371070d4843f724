/*
 * Keeps named queues in a map behind a reader-writer lock and hands out shared pointers to them.
 * Creation takes the write side, looks the name up and, if it is absent, has the backend table
 * build the queue from the name, the configuration and the pool; lookup and listing take the read
 * side. Deletion removes the name before the backend is asked to delete.
 */
#include "queue/manager.hpp"

#include <utility>

namespace zelk {

ZELKQueueManager::ZELKQueueManager(ZELKQueueConfig config)
    : ZELKQueueManager(std::move(config), QueueBackends::builtin(), QueueConnectionOpeners::builtin()) {}

ZELKQueueManager::ZELKQueueManager(ZELKQueueConfig config, QueueBackends backends, QueueConnectionOpeners openers)
    : config_(std::move(config)), backends_(std::move(backends)) {
    // On Memory the pool stays null, and that null is what build requests then carry. The test
    // reads config_ because the parameter has been moved from.
    if (config_.backend_type != ZELKQueueBackendType::Memory) {
        pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, kPoolSize,
                                                      openers.get(config_.backend_type));
    }
}

Result<std::shared_ptr<ZELKQueue>> ZELKQueueManager::create_queue(std::string_view name) {
    // The write lock covers both lookup and insertion, so two callers asking for one new name
    // cannot both build it.
    auto queues = queues_.write();
    if (auto it = queues->find(name); it != queues->end()) return it->second;
    auto queue = create_backend_queue(name);
    if (!queue) return queue;
    queues->emplace(std::string(name), *queue);
    return queue;
}

std::shared_ptr<ZELKQueue> ZELKQueueManager::get_queue(std::string_view name) const {
    auto queues = queues_.read();
    auto it = queues->find(name);
    return it == queues->end() ? nullptr : it->second;
}

std::vector<std::string> ZELKQueueManager::list_queues() const {
    auto queues = queues_.read();
    std::vector<std::string> names;
    names.reserve(queues->size());
    for (const auto& [name, queue] : *queues) names.push_back(name);
    return names;
}

Result<void> ZELKQueueManager::delete_queue(std::string_view name) {
    std::shared_ptr<ZELKQueue> removed;  // released after the lock
    auto queues = queues_.write();
    auto it = queues->find(name);
    if (it == queues->end()) return {};
    removed = std::move(it->second);
    queues->erase(it);
    return removed->delete_queue();
}

Result<std::shared_ptr<ZELKQueue>> ZELKQueueManager::create_backend_queue(std::string_view name) {
    return backends_.build(config_.backend_type, QueueBuildRequest{name, config_, pool_.get()});
}

}  // namespace zelk
