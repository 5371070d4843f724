/*
 * Fills in a new instance record; the clock is read once, so registration time and last heartbeat
 * start out exactly equal.
 */
#include "service_mesh/service_discovery.hpp"

#include <utility>

namespace zelk {

ZELKServiceInstance::ZELKServiceInstance(std::string id_, std::string service_name_, std::string host_,
                                         std::uint16_t port_)
    : id(std::move(id_)),
      service_name(std::move(service_name_)),
      host(std::move(host_)),
      port(port_),
      registered_at(clock::now()),
      last_heartbeat(registered_at) {}

}  // namespace zelk
