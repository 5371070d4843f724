/*
 * Keeps services in a map keyed by the name each one reports, under a reader-writer lock, so
 * lookups and listings can run side by side and only a registration excludes them.
 */
#include "grpc/service_registry.hpp"

#include <mutex>

namespace zelk {

struct ZELKGrpcServiceRegistry::Table {
    mutable std::shared_mutex m;
    std::unordered_map<std::string, std::shared_ptr<ZELKGrpcService>> services;
};

ZELKGrpcServiceRegistry::ZELKGrpcServiceRegistry() : table_(std::make_shared<Table>()) {}

void ZELKGrpcServiceRegistry::register_service(std::shared_ptr<ZELKGrpcService> service) {
    // `service` must not be null. Its name is asked for before locking, so that virtual call does
    // not run under the table's lock.
    std::string name = service->service_name();
    std::shared_ptr<ZELKGrpcService> replaced;  // released after the lock
    std::unique_lock lock(table_->m);
    auto& slot = table_->services[std::move(name)];
    replaced = std::exchange(slot, std::move(service));
}

std::shared_ptr<ZELKGrpcService> ZELKGrpcServiceRegistry::find(std::string_view service_name) const {
    std::shared_lock lock(table_->m);
    auto it = table_->services.find(std::string(service_name));
    // The returned pointer shares ownership, so a service replaced while a caller uses it lives
    // until that caller lets go.
    return it == table_->services.end() ? nullptr : it->second;
}

std::vector<std::string> ZELKGrpcServiceRegistry::list_services() const {
    std::shared_lock lock(table_->m);
    std::vector<std::string> out;
    out.reserve(table_->services.size());
    for (const auto& [name, s] : table_->services) out.push_back(name);
    return out;
}

}  // namespace zelk
