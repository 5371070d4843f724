// A gateway route: method, path pattern, handler and middlewares, with the
// request and response records a handler works on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/middleware.hpp"
#include "runtime/async_op.hpp"

namespace zelk {

struct ZELKGatewayRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct ZELKGatewayResponse {
    std::uint16_t status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
};

using ZELKRouteHandler = std::function<ZELKAsyncOp<ZELKGatewayResponse>(const ZELKGatewayRequest&)>;

// The handler of every route made from Python: 200, no headers,
// "Hello from ZELK Python!". One instance, shared by all those routes.
const std::shared_ptr<const ZELKRouteHandler>& default_route_handler();

struct ZELKRoute {
    // A route with the default handler and no middlewares.
    ZELKRoute(std::string method, std::string path);
    ZELKRoute(std::string method, std::string path, std::shared_ptr<const ZELKRouteHandler> handler,
              std::vector<std::shared_ptr<ZELKMiddleware>> middlewares);

    std::string method;  // compared byte for byte: "get" is not "GET"
    std::string path;
    std::shared_ptr<const ZELKRouteHandler> handler;
    std::vector<std::shared_ptr<ZELKMiddleware>> middlewares;
};

}  // namespace zelk
