/*
 * Builds routes and supplies the one handler that the two-argument constructor passes on to the
 * full constructor.
 */
#include "gateway/route.hpp"

#include <utility>

namespace zelk {

const std::shared_ptr<const ZELKRouteHandler>& default_route_handler() {
    // Made on the first call, and only once even when threads race for it; it answers without
    // looking at the request.
    static const auto handler = std::make_shared<const ZELKRouteHandler>([](const ZELKGatewayRequest&) {
        return ZELKAsyncOp<ZELKGatewayResponse>::ready(ZELKGatewayResponse{200, {}, "Hello from ZELK Python!"});
    });
    return handler;
}

ZELKRoute::ZELKRoute(std::string m, std::string p) : ZELKRoute(std::move(m), std::move(p), default_route_handler(), {}) {}

ZELKRoute::ZELKRoute(std::string m, std::string p, std::shared_ptr<const ZELKRouteHandler> h,
                     std::vector<std::shared_ptr<ZELKMiddleware>> mw)
    : method(std::move(m)), path(std::move(p)), handler(std::move(h)), middlewares(std::move(mw)) {}

}  // namespace zelk
