// What the request server calls, and the name-to-service table it calls
// through. Copies of a registry share one table.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace zelk {

class ZELKGrpcService {
public:
    virtual ~ZELKGrpcService() = default;
    // One request: a plain call on the server thread that serves the
    // connection, which it occupies until it returns. Called from several
    // threads at once.
    virtual Result<std::vector<std::uint8_t>> handle_request(std::string_view method,
                                                             std::span<const std::uint8_t> data) = 0;
    virtual std::string service_name() const = 0;
};

class ZELKGrpcServiceRegistry {
public:
    ZELKGrpcServiceRegistry();

    // Files the service under its name, replacing an earlier one.
    void register_service(std::shared_ptr<ZELKGrpcService> service);
    std::shared_ptr<ZELKGrpcService> find(std::string_view service_name) const;
    std::vector<std::string> list_services() const;

private:
    struct Table;
    std::shared_ptr<Table> table_;
};

}  // namespace zelk
